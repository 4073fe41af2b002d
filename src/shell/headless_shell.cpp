// JSON Lines shell: requests {"id","cmd","args","window"} in, replies
// {"id","ok"|"error"}, events and channel messages out. End of input runs the
// program's stop, waits for every answer still owed, then ends the loop with
// status 0.
#include "shell/headless_shell.h"

#include "core/json_top_level.h"
#include "shell/request_envelope.h"
#include "shell/start_failure.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace bm::shell {

namespace {

// Turns each channel message of a call into one line, {"channel":…,"message":…}. handle_line
// builds one per request around write_line, so channel messages go out under the same lock as
// replies and events.
class LineChannelSink : public ChannelSink {
 public:
  explicit LineChannelSink(std::function<void(const Json&)> write) : write_(std::move(write)) {}
  void send(int64_t channel_id, const Json& message) override {
    Json line = Json::object();
    line["channel"] = channel_id;
    line["message"] = message;
    write_(line);
  }

 private:
  std::function<void(const Json&)> write_;
};

// Reads one line, keeping at most `max` + 1 bytes of it so an endless line
// cannot exhaust memory; the rest of an over-long line is consumed and dropped.
bool read_bounded_line(std::istream& in, std::string& line, size_t max) {
  line.clear();
  // Reading the buffer directly skips the stream's own state handling, so the end of input has to
  // be marked by hand below.
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      // A last line without a newline still counts: "abc" then end of input returns true, and the
      // next call, having read nothing, returns false.
      return any;
    }
    any = true;
    if (c == '\n') return true;
    // The one byte past the limit is how a caller tells a cut line from one that just fits: with
    // max 4, "abcdefg" is kept as "abcde", and size 5 > 4 shows the cut.
    if (line.size() <= max) line.push_back(static_cast<char>(c));
  }
}

}  // namespace

// The streams are held, not owned, so both must outlive the shell.
HeadlessShell::HeadlessShell(std::istream& in, std::ostream& out) : in_(in), out_(out) {
  // The window "main" exists from the start, hidden, as the configuration declares it.
  windows_.emplace("main", false);
}

void HeadlessShell::write_line(const Json& line, const std::optional<std::string>& id_literal) {
  std::string text = reply_text(line, id_literal);
  // Replies, events and channel messages may come from different threads; writing text, newline
  // and flush under one lock keeps each line whole. The flush lets a reader on a pipe see the line
  // at once.
  std::lock_guard lock(mu_);
  out_ << text << '\n';
  out_.flush();
}

Status HeadlessShell::emit(std::string_view event, const std::optional<std::string>& target,
                           const Json& payload) {
  Json line = Json::object();
  line["event"] = std::string(event);
  // The key is present even without a target, as null.
  line["target"] = target ? Json(*target) : Json(nullptr);
  line["payload"] = payload;
  write_line(line);
  return {};
}

Status HeadlessShell::open_window(const WindowRequest& request) {
  if (request.url.starts_with("https://") || request.url.starts_with("http://"))
    return fail(AppError::msg("the headless program shows no web pages"));
  std::lock_guard lock(mu_);
  // A label that already exists keeps its single entry, which is set to shown.
  windows_[request.label] = true;
  return {};
}

Status HeadlessShell::close_window(std::string_view label) {
  std::lock_guard lock(mu_);
  // Closing an unknown label succeeds, whereas showing or hiding one fails.
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  return {};
}

Status HeadlessShell::set_visible(std::string_view label, bool visible) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(AppError::msg(fmt::format("no window {}", label)));
  it->second = visible;
  return {};
}

Status HeadlessShell::hide_window(std::string_view label) { return set_visible(label, false); }

Status HeadlessShell::show_window(std::string_view label) { return set_visible(label, true); }

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.count(label) > 0;
}

bool HeadlessShell::window_visible(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  // False means either hidden or unknown; has_window tells the two apart.
  return it != windows_.end() && it->second;
}

Status HeadlessShell::allow_asset_root(const std::filesystem::path& root) {
  std::lock_guard lock(mu_);
  roots_.push_back(root);
  return {};
}

std::vector<std::filesystem::path> HeadlessShell::asset_roots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

namespace {

// Whether the environment says another program holds these keys (compared
// in GTK's form, so "Ctrl+Shift+Space" and "CommandOrControl+Shift+Space" match).
bool shortcut_taken(const std::string& keystring) {
  const char* taken = std::getenv("BRINDLEMOOR_TAKEN_SHORTCUTS");
  if (!taken) return false;
  // Walks a list separated by ';'. For "Ctrl+A;Ctrl+B", end is 6, the piece is "Ctrl+A", and
  // dropping 7 characters leaves "Ctrl+B"; with no further ';' the whole rest is taken and the
  // loop ends.
  std::string_view rest = taken;
  while (!rest.empty()) {
    size_t end = rest.find(';');
    auto held = gtk_accelerator(rest.substr(0, end));
    // An entry that gtk_accelerator rejects is passed over and does not end the search.
    if (held && *held == keystring) return true;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return false;
}

}  // namespace

Status HeadlessShell::register_global_shortcut(const std::string& accelerator, std::function<void()> on_press) {
  BM_TRY(std::string keystring, gtk_accelerator(accelerator));
  std::lock_guard lock(mu_);
  if (shortcuts_.count(accelerator)) return fail(AppError::msg("it is already registered"));
  if (shortcut_taken(keystring)) return fail(AppError::msg("the keys are taken"));
  // The key is the accelerator as the caller spelled it, not the GTK form, so unregistering and
  // pressing must use the same spelling.
  shortcuts_[accelerator] = std::move(on_press);
  return {};
}

Status HeadlessShell::unregister_global_shortcut(const std::string& accelerator) {
  std::lock_guard lock(mu_);
  if (!shortcuts_.erase(accelerator)) return fail(AppError::msg(fmt::format("{} is not registered", shown_accelerator(accelerator))));
  return {};
}

bool HeadlessShell::press_shortcut(const std::string& accelerator) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    auto it = shortcuts_.find(accelerator);
    if (it == shortcuts_.end()) return false;
    // The handler is copied so it can run after the lock is released; it may then emit or change
    // shortcuts, which take mu_ themselves.
    handler = it->second;
  }
  if (handler) handler();
  return true;
}

Status HeadlessShell::write_clipboard_text(const std::string&) {
  return fail(AppError::msg("there is no clipboard in headless mode"));
}

Status HeadlessShell::print_window(std::string_view) { return fail(AppError::msg("there is no window to print")); }

void HeadlessShell::answer(const Json& id, const std::optional<std::string>& id_literal, bool ok,
                           const Json& payload) {
  Json line = Json::object();
  line["id"] = id;
  line[ok ? "ok" : "error"] = payload;
  write_line(line, id_literal);
}

namespace {

// A value's type for an envelope error; a text is not repeated back.
std::string type_of(const Json& v) {
  return v.is_string() ? std::string("a string") : json_type_phrase(v);
}

// The envelope's fault, or nothing when the request may run.
std::optional<std::string> envelope_fault(const RequestEnvelope& request) {
  // Checks run in order and the first fault wins. A null `id` counts as missing and a null `args`
  // is allowed, but a null `window` is a fault. handle_line relies on a pass here when it reads
  // `cmd` and `window` as text.
  const Json& req = request.value;
  if (request.envelope_fault) return "bad request: " + *request.envelope_fault;
  auto id = req.find("id");
  if (id == req.end() || id->is_null()) return std::string("bad request: missing field `id`");
  auto cmd = req.find("cmd");
  if (cmd == req.end()) return std::string("bad request: missing field `cmd`");
  if (!cmd->is_string()) return "bad request: `cmd` is " + type_of(*cmd) + ", expected text";
  auto window = req.find("window");
  if (window != req.end() && !window->is_string())
    return "bad request: `window` is " + type_of(*window) + ", expected text";
  auto args = req.find("args");
  if (args != req.end() && !args->is_null() && !args->is_object())
    return "bad request: `args` is " + type_of(*args) + ", expected an object";
  return std::nullopt;
}

}  // namespace

void HeadlessShell::handle_line(const std::string& line, const CommandSink& commands) {
  // Blank lines, including the lone "\r" of a CRLF ending, get no reply.
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  // The digits of an id too wide for 64 bits, which reads as the nearest float.
  const bool cut = line.size() > kMaxRequestBytes;
  auto literal_of = [&](const Json& id) {
    return id.is_number_float() ? top_level_wide_id(line, cut) : std::nullopt;
  };
  auto request = read_request_envelope(line);
  if (!request) {
    // Even an unreadable request is answered with whatever id can be recovered, so the sender can
    // match the error to its call.
    Json id = unreadable_request_id(line);
    answer(id, literal_of(id), false, Json(request.error().message()));
    return;
  }
  const Json& req = request->value;
  // The id is taken before the envelope is checked so that a fault reply can carry it.
  Json id = req.contains("id") ? req["id"] : Json(nullptr);
  std::optional<std::string> id_literal = literal_of(id);
  if (auto fault = envelope_fault(*request)) {
    answer(id, id_literal, false, Json(*fault));
    return;
  }
  std::string window = req.contains("window") ? req["window"].get<std::string>() : "main";
  Json args = req.contains("args") && !req["args"].is_null() ? req["args"] : Json::object();
  std::string name = req["cmd"].get<std::string>();

  {
    std::lock_guard lock(pending_mu_);
    // Counted before the command is handed over, because the responder may run on another thread
    // before commands() returns.
    ++pending_;
  }
  // The answer is owed until the responder runs, from whichever thread.
  auto owed = std::make_shared<std::atomic<bool>>(true);
  auto settle = [this, owed] {
    // Only the first settle of a call counts. With calls A and B owed, A answering twice would
    // otherwise take pending_ from 2 to 0 and end run() while B is still owed.
    if (owed->exchange(false)) {
      std::lock_guard lock(pending_mu_);
      // Notifying under the lock keeps run() from waking and returning while the condition
      // variable is still in use here.
      if (--pending_ == 0) pending_cv_.notify_all();
    }
  };
  Responder responder = [this, id, id_literal, settle](bool ok, const Json& payload) {
    // The line is written before the call is settled, so run() cannot return with the reply
    // unwritten. The id is captured by value because the responder may outlive handle_line.
    answer(id, id_literal, ok, payload);
    settle();
  };
  auto sink = std::make_shared<LineChannelSink>([this](const Json& l) { write_line(l); });
  IncomingCall call{name, std::move(args), window, responder, sink,
                    std::move(request->argument_faults)};
  // False means no command has this name; the error is then written here and the count released,
  // so run() does not wait for it.
  if (!commands(std::move(call))) {
    answer(id, id_literal, false, Json(fmt::format("Command {} not found", name)));
    settle();
  }
}

int HeadlessShell::run(SetupHook setup, CommandSink commands) {
  if (setup) {
    // A failed setup ends the run before any input is read.
    Status s = setup();
    if (!s) return start_failure(fmt::format("Failed to setup app: {}", s.error().message()));
  }
  std::string line;
  while (read_bounded_line(in_, line, kMaxRequestBytes)) handle_line(line, commands);
  // Runs before the wait and without pending_mu_ held, so calls that finish during the stop can
  // still settle.
  if (input_end_) input_end_();
  std::unique_lock lock(pending_mu_);
  // The predicate is checked first, so with nothing owed this returns at once instead of waiting
  // for a notice that has already passed.
  pending_cv_.wait(lock, [this] { return pending_ == 0; });
  return 0;
}

}  // namespace bm::shell
