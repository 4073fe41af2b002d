// On-device answering against helper programs the test writes (normal, an
// error line, exit 1, junk, silence for ever), the real helper with its
// scripted model, and the real helper as Debian builds it; after every call
// the helper process is gone (killed where needed, and reaped).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ask/providers.h"
#include "core/json.h"
#include "tests/store/store_test_util.h"

namespace bm::ask {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class OnDevice : public ::testing::Test {
 protected:
  // A helper that saves its arguments, its stdin and its process id, then
  // runs `body` (sh).
  fs::path script(const std::string& body) {
    fs::path p = tmp_ / ("helper-" + std::to_string(++scripts_));
    std::ofstream(p) << "#!/bin/sh\n"
                     << "echo $$ > '" << pid_file().string() << "'\n"
                     << "echo \"$@\" > '" << (tmp_ / "args").string() << "'\n"
                     << "cat > '" << (tmp_ / "stdin").string() << "'\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  fs::path pid_file() const { return tmp_ / "pid"; }
  std::string slurp(const fs::path& p) const {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The helper's process is gone: not running and not a zombie either.
  void expect_helper_gone() const {
    pid_t pid = std::stoi(slurp(pid_file()));
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "helper " << pid << " is still there";
    EXPECT_EQ(errno, ESRCH);
  }
  Result<AnswerOutput> run(const OnDeviceProvider& p, std::vector<std::string>* pieces = nullptr,
                           const CancelFlag& cancel = CancelFlag()) {
    return p.answer_with_cancel("SYS", "USER", cancel, [pieces](std::string_view s) {
      if (pieces) pieces->emplace_back(s);
    });
  }

  store::testing::TempDir tmp_;
  int scripts_ = 0;
};

TEST_F(OnDevice, DeltaLinesMakeTheAnswerAndEverythingElseIsSkipped) {
  OnDeviceProvider p(script(R"(printf '%s\n' 'starting up' '{"type":"delta","text":"Hel"}' '[1,2]' \
  '{"type":"delta"}' '{"type":"delta","text":""}' '{"type":"delta","text":"lo"}' '{"type":"note","text":"x"}' \
  '{"type":7}' '{"type":"done"}'
printf '{"type":"delta","text":"!"}\r\n'
exit 0)"));
  std::vector<std::string> pieces;
  auto out = run(p, &pieces);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, "Hello!");
  EXPECT_EQ(out->usage, std::nullopt);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "", "lo", "!"}));  // empty deltas too
  EXPECT_EQ(slurp(tmp_ / "args"), "answer\n");
  EXPECT_EQ(slurp(tmp_ / "stdin"), R"({"maxTokens":900,"system":"SYS","user":"USER"})");
  expect_helper_gone();
}

TEST_F(OnDevice, FailuresAndTheirTexts) {
  struct Case {
    std::string body;
    std::string expect;
  };
  const Case cases[] = {
      // An error line ends the answer at once, whatever would follow.
      {"echo '{\"type\":\"delta\",\"text\":\"part\"}'; echo '{\"type\":\"error\",\"message\":\"boom\"}'; sleep 30; "
       "echo '{\"type\":\"delta\",\"text\":\"late\"}'",
       "on-device model: boom"},
      {"echo '{\"type\":\"error\",\"message\":7}'", "on-device model: unknown"},
      {"echo '{\"type\":\"delta\",\"text\":\"part\"}'; exit 1", "On-device answer process did not finish successfully."},
      {"printf '{\"type\":\"delta\",\"text\":\"\\377\"}\\n'", "io: stream did not contain valid UTF-8"},
      // Stdout closed, the process lingers, then fails.
      {"exec >&-; sleep 0.3; exit 3", "On-device answer process did not finish successfully."},
  };
  for (const auto& c : cases) {
    OnDeviceProvider p(script(c.body));
    auto started = std::chrono::steady_clock::now();
    auto out = run(p);
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().message(), c.expect) << c.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.body;
    expect_helper_gone();
  }
}

TEST_F(OnDevice, MissingHelperIsAnIoError) {
  OnDeviceProvider p(tmp_ / "no-such-helper");
  auto out = run(p);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Io);
}

TEST_F(OnDevice, CancelAndSilenceKillAThinkingHelper) {
  OnDeviceProvider p(script("echo '{\"type\":\"delta\",\"text\":\"thinking\"}'; sleep 60"));
  CancelFlag cancel;
  std::vector<std::string> pieces;
  std::thread canceller([&] {
    while (!fs::exists(tmp_ / "stdin")) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    cancel.set();
  });
  auto out = run(p, &pieces, cancel);
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(pieces, std::vector<std::string>{"thinking"});  // not taken back
  expect_helper_gone();

  // Nobody cancels a summary: the silence limit ends it instead.
  fs::remove(tmp_ / "stdin");
  OnDeviceProvider silent(script("sleep 60"));
  silent.set_silence_limit(300ms);
  auto started = std::chrono::steady_clock::now();
  out = run(silent);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "on-device model: it sent nothing for 1 minute, so Brindlemoor stopped waiting.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  expect_helper_gone();

  // A flag set before the call starts nothing.
  fs::remove(pid_file());
  CancelFlag set;
  set.set();
  EXPECT_EQ(run(p, nullptr, set).error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(OnDevice, OversizeLineStopsTheAnswer) {
  OnDeviceProvider p(script("head -c 2097152 /dev/zero | tr '\\0' 'x'; echo"));
  auto out = run(p);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "on-device model: it sent more than 1 MB, so the answer was stopped.");
  expect_helper_gone();
}

// The real helper program, with its scripted model in place of the platform's.
TEST_F(OnDevice, RealHelperWithScriptedModelStreamsItsSnapshots) {
  fs::path model = tmp_ / "model.json";
  fs::path log = tmp_ / "model-log.json";
  std::ofstream(model) << R"({"snapshots":["The ferry","The ferry budget","The ferry budget was cut."]})";
  fs::path wrapper = tmp_ / "helper";
  std::ofstream(wrapper) << "#!/bin/sh\nBRINDLEMOOR_TEST_MODEL_SCRIPT='" << model.string()
                         << "' BRINDLEMOOR_TEST_MODEL_LOG='" << log.string() << "' exec '" << BM_BIN_DIR
                         << "/brindlemoor-helper-scripted' \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
  OnDeviceProvider p(wrapper);
  std::vector<std::string> pieces;
  auto out = run(p, &pieces);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, "The ferry budget was cut.");
  EXPECT_EQ(pieces, (std::vector<std::string>{"The ferry", " budget", " was cut."}));
  Json seen = Json::parse(slurp(log));
  EXPECT_EQ(seen["instructions"], "SYS");
  EXPECT_EQ(seen["prompt"], "USER");
  EXPECT_EQ(seen["maxTokens"], 900);
}

// Debian has no on-device model: the default back end says so.
TEST_F(OnDevice, RealHelperReportsTheModelUnavailable) {
  OnDeviceProvider p(fs::path(BM_BIN_DIR) / "brindlemoor-helper");
  auto out = run(p);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "on-device model: the on-device model is unavailable: deviceNotEligible");
}

}  // namespace
}  // namespace bm::ask
