/*
 * Checks the archive-changed notifier against a recording emitter: two calls must give two
 * separate, untargeted events with null payloads, and a failed emission must leave only a warning
 * in the log, which is captured in a temporary file.
 */
#include "app/archive_changed.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"

namespace bm::app {
namespace {

struct Emitter : EventEmitter {
  bool fail_next = false;
  std::vector<std::tuple<std::string, std::optional<std::string>, Json>> sent;
  Status emit(std::string_view event, const std::optional<std::string>& target,
              const Json& payload) override {
    // A failed emission is not recorded, so sent counts successes only; the flag is not reset
    // here.
    if (fail_next) return fail(AppError::msg("no web view"));
    sent.emplace_back(std::string(event), target, payload);
    return {};
  }
};

TEST(ArchiveChanged, EveryWindowNullPayloadAndFailuresOnlyLogged) {
  FILE* out = std::tmpfile();
  log::init_logging(log::LogOptions{std::nullopt, "1", out});
  auto shell = std::make_shared<Emitter>();
  ArchiveChangedNotifier notify(shell);
  notify();
  notify();
  ASSERT_EQ(shell->sent.size(), 2u) << "two emissions are two events";
  EXPECT_EQ(std::get<0>(shell->sent[0]), "archive-changed");
  EXPECT_FALSE(std::get<1>(shell->sent[0]).has_value());
  EXPECT_TRUE(std::get<2>(shell->sent[0]).is_null());

  shell->fail_next = true;
  notify();
  // The log was written through this same stream, so it must be flushed and rewound before
  // reading.
  std::fflush(out);
  std::rewind(out);
  char buf[4096] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  // Logging must leave the closed stream before anything else logs.
  log::init_logging(log::LogOptions{std::string(), std::nullopt, stderr});
  std::string text(buf, n);
  EXPECT_NE(text.find("WARN brindlemoor.app: sync completion notification failed error=no web view"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace bm::app
