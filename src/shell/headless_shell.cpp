// JSON Lines shell: requests {"id","cmd","args","window"} in, replies
// {"id","ok"|"error"}, events and channel messages out. End of input waits for
// every answer still owed, then ends the loop with status 0.
#include "shell/headless_shell.h"

#include <iostream>
#include <memory>

#include <fmt/format.h>

namespace bm::shell {

namespace {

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
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return any;
    }
    any = true;
    if (c == '\n') return true;
    if (line.size() <= max) line.push_back(static_cast<char>(c));
  }
}

}  // namespace

HeadlessShell::HeadlessShell(std::istream& in, std::ostream& out) : in_(in), out_(out) {
  // The window "main" exists from the start, hidden, as the configuration declares it.
  windows_.insert("main");
}

void HeadlessShell::write_line(const Json& line) {
  std::string text = json_text(line);
  std::lock_guard lock(mu_);
  out_ << text << '\n';
  out_.flush();
}

Status HeadlessShell::emit(std::string_view event, const std::optional<std::string>& target,
                           const Json& payload) {
  Json line = Json::object();
  line["event"] = std::string(event);
  line["target"] = target ? Json(*target) : Json(nullptr);
  line["payload"] = payload;
  write_line(line);
  return {};
}

Status HeadlessShell::open_window(const WindowRequest& request) {
  std::lock_guard lock(mu_);
  windows_.insert(request.label);
  return {};
}

Status HeadlessShell::hide_window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (!windows_.count(label)) return fail(AppError::msg(fmt::format("no window {}", label)));
  return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.count(label) > 0;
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

Status HeadlessShell::show_window(std::string_view label) { return hide_window(label); }

void HeadlessShell::answer(const Json& id, bool ok, const Json& payload) {
  Json line = Json::object();
  line["id"] = id;
  line[ok ? "ok" : "error"] = payload;
  write_line(line);
}

void HeadlessShell::handle_line(const std::string& line, const CommandSink& commands) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  if (line.size() > kMaxRequestBytes) {
    answer(nullptr, false,
           Json(fmt::format("request too large: more than {} bytes", kMaxRequestBytes)));
    return;
  }
  auto parsed = parse_json_strict(line);
  if (!parsed) {
    answer(nullptr, false, Json(parsed.error().message()));
    return;
  }
  const Json& req = *parsed;
  Json id = req.is_object() && req.contains("id") ? req["id"] : Json(nullptr);
  if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
    answer(id, false, Json("bad request: expected {\"id\", \"cmd\", \"args\", \"window\"}"));
    return;
  }
  std::string window = "main";
  if (req.contains("window") && req["window"].is_string()) window = req["window"].get<std::string>();
  Json args = req.contains("args") && !req["args"].is_null() ? req["args"] : Json::object();
  std::string name = req["cmd"].get<std::string>();

  {
    std::lock_guard lock(pending_mu_);
    ++pending_;
  }
  // The answer is owed until the responder runs, from whichever thread.
  auto owed = std::make_shared<std::atomic<bool>>(true);
  auto settle = [this, owed] {
    if (owed->exchange(false)) {
      std::lock_guard lock(pending_mu_);
      if (--pending_ == 0) pending_cv_.notify_all();
    }
  };
  Responder responder = [this, id, settle](bool ok, const Json& payload) {
    answer(id, ok, payload);
    settle();
  };
  auto sink = std::make_shared<LineChannelSink>([this](const Json& l) { write_line(l); });
  IncomingCall call{name, std::move(args), window, responder, sink};
  if (!commands(std::move(call))) {
    answer(id, false, Json(fmt::format("Command {} not found", name)));
    settle();
  }
}

int HeadlessShell::run(SetupHook setup, CommandSink commands) {
  if (setup) {
    Status s = setup();
    if (!s) {
      std::cerr << "Failed to setup app: " << s.error().message() << std::endl;
      return 101;
    }
  }
  std::string line;
  while (read_bounded_line(in_, line, kMaxRequestBytes)) handle_line(line, commands);
  std::unique_lock lock(pending_mu_);
  pending_cv_.wait(lock, [this] { return pending_ == 0; });
  return 0;
}

}  // namespace bm::shell
