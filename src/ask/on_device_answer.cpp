// The on-device back end's exchange: the helper program's "answer" started as
// a child per answer, the request on its stdin, delta lines read back from its
// stdout while the cancel flag (and, where set, the silence limit) is watched
// every 25 ms; every way out other than success kills and reaps the child.
#include <csignal>

#include <chrono>

#include "ask/chat_stream.h"
#include "ask/providers.h"
#include "core/child_process.h"
#include "core/json.h"
#include "core/utf8.h"

namespace bm::ask {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLook{25};
constexpr int64_t kOnDeviceMaxTokens = 900;

std::string on_device_request(std::string_view system, std::string_view user) {
  // Members in byte-wise order, compact, no newline after it.
  Json request = Json::object();
  request["maxTokens"] = kOnDeviceMaxTokens;
  request["system"] = std::string(system);
  request["user"] = std::string(user);
  return json_text(request);
}

class HelperExchange {
 public:
  HelperExchange(ChildProcess& child, const CancelFlag& cancel, const DeltaSink& sink,
                 std::optional<std::chrono::milliseconds> silence)
      : child_(child), cancel_(cancel), sink_(sink), silence_(silence) {}

  Result<AnswerOutput> run(std::string_view request) {
    // A helper that stops reading (it failed early) ends with its own exit
    // status or error line; the failed write only speaks when it exited well.
    Status written = write(request);
    if (!written && written.error().kind() == ErrorKind::Cancelled) return fail(std::move(written).error());
    if (!written && is_silence_) return fail(std::move(written).error());
    child_.close_stdin();
    BM_TRY_STATUS(read_lines());
    BM_TRY(ChildExit exit, wait_for_exit());
    if (!exit.success()) return fail(AppError::msg("On-device answer process did not finish successfully."));
    BM_TRY_STATUS(written);
    return AnswerOutput{std::move(text_), std::nullopt};
  }

 private:
  // Cancelled, or the silence text once the helper has said nothing too long.
  Status look() {
    if (cancel_.is_set()) return fail(AppError::cancelled());
    if (silence_ && Clock::now() - last_heard_ > *silence_) {
      is_silence_ = true;
      return fail(silence_error(kOnDevicePeer, *silence_));
    }
    return {};
  }

  Status write(std::string_view request) {
    while (!request.empty()) {
      BM_TRY_STATUS(look());
      BM_TRY(size_t n, child_.write_stdin_some(request, kLook));
      request.remove_prefix(n);
    }
    return {};
  }

  Status read_lines() {
    for (;;) {
      BM_TRY_STATUS(look());
      auto got = child_.wait_for_line(kLook, kMaxAnswerLineBytes);
      if (!got) return fail(oversize_error(kOnDevicePeer, kMaxAnswerLineBytes));
      if (got->ended) return {};
      if (!got->line) continue;
      last_heard_ = Clock::now();
      BM_TRY_STATUS(look());
      BM_TRY_STATUS(handle(*got->line));
    }
  }

  Status handle(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8_valid(line)) return fail(AppError::io("stream did not contain valid UTF-8"));
    Json v = Json::parse(line.begin(), line.end(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return {};
    auto type = v.find("type");
    if (type == v.end() || !type->is_string() || type->get_ref<const std::string&>().size() != 5) return {};
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "delta") {
      auto text = v.find("text");
      if (text == v.end() || !text->is_string()) return {};
      const std::string& piece = text->get_ref<const std::string&>();
      if (text_.size() + piece.size() > kMaxAnswerBytes) return fail(oversize_error(kOnDevicePeer, kMaxAnswerBytes));
      text_ += piece;
      if (sink_) sink_(piece);
    } else if (t == "error") {
      auto message = v.find("message");
      std::string said = message != v.end() && message->is_string() ? message->get<std::string>() : "unknown";
      return fail(AppError::msg(fmt::format("{}: {}", kOnDevicePeer, said)));
    }
    return {};
  }

  Result<ChildExit> wait_for_exit() {
    for (;;) {
      BM_TRY_STATUS(look());
      if (auto exit = child_.wait_without_kill(kLook)) return *exit;
    }
  }

  ChildProcess& child_;
  const CancelFlag& cancel_;
  const DeltaSink& sink_;
  std::optional<std::chrono::milliseconds> silence_;
  Clock::time_point last_heard_ = Clock::now();
  bool is_silence_ = false;
  std::string text_;
};

}  // namespace

Result<AnswerOutput> OnDeviceProvider::answer_with_cancel(std::string_view system, std::string_view user,
                                                          const CancelFlag& cancel, const DeltaSink& sink) const {
  if (cancel.is_set()) return fail(AppError::cancelled());
  ChildSpec spec;
  spec.program = helper_.string();
  spec.args = {"answer"};
  spec.stderr_mode = ChildStream::Null;
  auto child = ChildProcess::spawn(spec);
  if (!child) return fail(child.error().kind() == ErrorKind::Io ? child.error() : AppError::io(child.error().text()));
  HelperExchange exchange(*child, cancel, sink, silence_limit());
  auto out = exchange.run(on_device_request(system, user));
  if (!out) {
    // No helper outlives a failed or cancelled answer, and none is left a zombie.
    child->kill(SIGKILL);
    (void)child->wait(std::chrono::seconds(5));
  }
  return out;
}

}  // namespace bm::ask
