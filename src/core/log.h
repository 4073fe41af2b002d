// The process-wide logger: one spdlog logger per target ("brindlemoor.store",
// ...), all writing through one sink, each filtered by the directives of the
// BRINDLEMOOR_LOG variable.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace bm::log {

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
  bool operator==(const Directive&) const = default;
};

// The directives in force; a record passes when the most specific directive
// matching its target allows its level, and no match means it does not pass.
class LogFilter {
 public:
  static LogFilter default_filter();  // "brindlemoor=info,warn"
  // From the variable's value: unset -> default, empty -> nothing passes, any
  // bad directive -> default.
  static LogFilter from_env_value(const std::optional<std::string>& value);
  // Parses a directive list; nullopt when any piece is bad.
  static std::optional<LogFilter> parse(std::string_view text);

  spdlog::level::level_enum level_for(std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

struct LogOptions {
  std::optional<std::string> filter;    // the value of BRINDLEMOOR_LOG
  std::optional<std::string> no_color;  // the value of NO_COLOR
  FILE* out = stdout;
};

// Reads BRINDLEMOOR_LOG and NO_COLOR and installs the logger writing to `out`.
void init_logging(FILE* out = stdout);
// Installs with explicit options (tests, headless mode). Calling again replaces
// the previous installation.
void init_logging(const LogOptions& options);

// Colour is for a person at a terminal: never into a file or a pipe (a log
// file, the journal, a CI log), and never when NO_COLOR holds any text.
bool colour_wanted(const std::optional<std::string>& no_color, bool out_is_terminal);

// The logger of one target; before init_logging, records go nowhere.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// How often a long pass says how far it is: due() is true at most once every
// `every`, the first time one `every` after the pace was made.
class ProgressPace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressPace(Clock::duration every) : every_(every), last_(Clock::now()) {}
  bool due() {
    const auto now = Clock::now();
    if (now - last_ < every_) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::duration every_;
  Clock::time_point last_;
};

}  // namespace bm::log
