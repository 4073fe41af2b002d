// "record": the permission and device replies, option reading, and the
// threads around a running recording (control reader, signal watcher).
#include "helper/record_command.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/unique_fd.h"
#include "helper/pulse_connection.h"
#include "helper/record_session.h"
#include "helper/record_system_source.h"

namespace bm::helper {
namespace {

constexpr std::string_view kRecordUsage =
    "usage: record <permissions|request-microphone|devices|start>";
constexpr std::string_view kStartUsage =
    "usage: record start --out <path.wav> [--input mic|system|both] [--device <uid>]";

// Linux has no consent prompt: the microphone is "authorized" whenever the
// sound server answers, and system audio is available when the default sink
// has a monitor to record.
Json permissions_line() {
  auto connection = PulseConnection::connect(kPulseAnswerTimeout);
  bool screen = connection && default_sink_monitor(**connection).has_value();
  return Json{{"type", "record-permissions"},
              {"microphone", connection ? "authorized" : "unknown"},
              {"screenRecording", screen}};
}

// Without a sound server there is no list to give: an empty one would read
// as "no microphone plugged in", so the caller hears what is wrong instead.
Result<Json> devices_line() {
  auto connection = PulseConnection::connect(kPulseAnswerTimeout);
  if (!connection) return fail(AppError::msg(std::string(kNoSoundServerText)));
  Json devices = Json::array();
  auto server = (*connection)->server_info();
  std::string default_source = server ? server->default_source : std::string();
  if (auto sources = (*connection)->sources()) {
    for (const PulseSource& s : *sources) {
      if (s.is_monitor) continue;
      devices.push_back(
          Json{{"uid", s.name}, {"name", s.description}, {"default", s.name == default_source}});
    }
  }
  return Json{{"type", "record-devices"}, {"devices", devices}};
}

std::string_view trim_spaces_tabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Watches SIGINT, SIGTERM and SIGHUP through a signalfd (they are blocked in
// every thread) and stops the recording on each; a second one finds it
// stopped and does nothing.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::shared_ptr<RecordSession> session) : session_(std::move(session)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    // Blocked before any recording thread exists, so every thread inherits it.
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~SignalWatcher() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
    // A signal still on its way after the recording ended must not kill the
    // process before it exits normally: from here on they are ignored.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

  void start() {
    signals_.reset(::signalfd(-1, &set_, SFD_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!signals_ || !wake_) return;
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents) return;
        signalfd_siginfo info;
        if (::read(signals_.get(), &info, sizeof info) == sizeof info) session_->stop();
      }
    });
  }

 private:
  std::shared_ptr<RecordSession> session_;
  sigset_t set_{};
  sigset_t previous_{};
  UniqueFd signals_;
  UniqueFd wake_;
  std::thread thread_;
};

// Reads control lines until "stop" or end of input, then stops the recording.
// It may still be blocked on input when the recording ends another way; it is
// then left to the end of the process and acts on nothing more.
struct ControlReader {
  std::shared_ptr<RecordSession> session;
  std::atomic<bool> finished{false};
  std::atomic<bool> recording_over{false};
};

void read_controls(std::shared_ptr<ControlReader> reader, std::istream& in, LineOut& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (reader->recording_over) break;
    // A controller that ends its lines with CR LF means the same words.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view word = trim_spaces_tabs(line);
    if (word.empty()) continue;
    if (word == "stop") break;
    if (word == "pause") {
      reader->session->pause();
    } else if (word == "resume") {
      reader->session->resume();
    } else {
      out.print(Json{{"type", "record-warning"},
                     {"message", fmt::format("unknown control command: {}", line)}});
    }
  }
  if (!reader->recording_over) reader->session->stop();
  reader->finished = true;
}

int start_recording(const std::vector<std::string>& args, std::istream& in, LineOut& out) {
  std::optional<std::string> path, device;
  RecordInput input = RecordInput::mic;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    std::optional<std::string> value;
    if (i + 1 < args.size()) value = args[i + 1];
    if (name == "--out") {
      path = value;
    } else if (name == "--input") {
      auto parsed = value ? record_input_from_text(*value) : std::nullopt;
      if (!parsed) return out.fail("--input must be one of mic, system, both");
      input = *parsed;
    } else if (name == "--device") {
      device = value;
    } else {
      return out.fail(fmt::format("unknown option: {}", name));
    }
  }
  if (!path) return out.fail(kStartUsage);

  auto created = RecordSession::create(*path, input, out);
  if (!created) return out.fail(created.error().message());
  std::shared_ptr<RecordSession> session(std::move(*created));

  SignalWatcher signals(session);
  if (auto started = session->start(device); !started) {
    return out.fail(started.error().message());
  }
  signals.start();

  auto reader = std::make_shared<ControlReader>();
  reader->session = session;
  std::thread control(read_controls, reader, std::ref(in), std::ref(out));

  session->wait_completed();
  reader->recording_over = true;
  if (reader->finished) {
    control.join();
  } else {
    control.detach();
  }
  return 0;
}

}  // namespace

int run_record(const std::vector<std::string>& args, std::istream& in, LineOut& out) {
  if (args.empty()) return out.fail(kRecordUsage);
  const std::string& word = args[0];
  if (word == "permissions") {
    out.print(permissions_line());
    return 0;
  }
  if (word == "request-microphone") {
    Json line = permissions_line();
    line["prompted"] = false;
    out.print(line);
    return 0;
  }
  if (word == "devices") {
    auto line = devices_line();
    if (!line) return out.fail(line.error().message());
    out.print(*line);
    return 0;
  }
  if (word == "start") return start_recording({args.begin() + 1, args.end()}, in, out);
  return out.fail(fmt::format("unknown record subcommand: {}", word));
}

int record_subcommand(const Invocation& invocation) {
  // Lives as long as the process: a control reader still blocked on input when
  // the recording ends may outlast this call.
  static LineOut out;
  return run_record(invocation.args, std::cin, out);
}

}  // namespace bm::helper
