/*
 * Checks which records the logger lets through, how a line looks and how values from outside are
 * escaped. The filter and colour tests send the same six records through write_records into a
 * file, a pipe or a pseudo-terminal and search the text that comes back. The logger is shared by
 * the whole process, so each test that installs one over its own stream puts a silent one on
 * stderr afterwards. LogFilter is also tested directly, without writing anything.
 */
#include "core/log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace bm::log {
namespace {

// Leaves out open for the caller to read or close. The records are flushed and the logger is moved
// to stderr before returning, so nothing is logged to a stream that the caller has closed.
void write_records(FILE* out, const std::optional<std::string>& filter,
                   const std::optional<std::string>& no_color) {
  LogOptions opts;
  opts.filter = filter;
  opts.no_color = no_color;
  opts.out = out;
  init_logging(opts);
  get("brindlemoor.store")->debug("own debug");
  get("brindlemoor.store")->info("own info");
  get("brindlemoor.store")->warn("own warn");
  get("webkit")->info("lib info");
  get("webkit")->warn("lib warn");
  get("webkit")->debug("lib debug");
  std::fflush(out);
  init_logging(LogOptions{std::string(), std::nullopt, stderr});  // quiet again
}

// Installs the logger writing into a temporary file and returns what the
// given records produced.
std::string capture(const std::optional<std::string>& filter,
                    const std::optional<std::string>& no_color) {
  FILE* out = std::tmpfile();
  write_records(out, filter, no_color);
  // A stream must be repositioned between writing and reading; this also goes back to the first
  // record.
  std::rewind(out);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  std::fclose(out);
  return text;
}

// The same records written into a pipe.
std::string capture_pipe(const std::optional<std::string>& no_color) {
  int fds[2];
  // The text given back on failure holds none of the records, so the caller's check for "own info"
  // fails and prints it.
  if (::pipe(fds) != 0) return "pipe failed";
  FILE* out = ::fdopen(fds[1], "w");
  write_records(out, std::nullopt, no_color);
  // Closing the write end is what lets the read loop below see the end of the data. Writing it all
  // before reading any works because a few short lines fit in the pipe's buffer; much more would
  // block here for good.
  std::fclose(out);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return text;
}

// The same records written to a terminal: the far side of a pseudo-terminal,
// read until the last record shown by default has arrived.
std::string capture_terminal(const std::optional<std::string>& no_color) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  // The far side can be opened only after it has been granted and unlocked. O_NOCTTY keeps it from
  // becoming the test's controlling terminal.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pseudo-terminal";
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return "no pseudo-terminal";
  FILE* out = ::fdopen(slave, "w");
  write_records(out, std::nullopt, no_color);
  std::string text;
  char buf[4096];
  // The terminal gives no end of file while its far side is open, so the loop stops on content. It
  // searches all the text so far, since one read may end in the middle of a record.
  while (text.find("lib warn") == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    // Only a guard against hanging: the bytes are already written.
    if (::poll(&p, 1, 30'000) != 1) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::fclose(out);
  ::close(master);
  return text;
}

bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

TEST(Logging, DirectiveTable) {
  struct Case {
    std::optional<std::string> filter;
    std::vector<const char*> shown;
    std::vector<const char*> hidden;
  };
  // An unset filter means the default: own records from info up, others from warn up. An empty
  // one, or one of commas alone, shows nothing. A filter that names only brindlemoor turns webkit
  // off, and store=off silences that logger even beside a general warn.
  const std::vector<Case> cases = {
      {std::nullopt, {"own info", "own warn", "lib warn"}, {"own debug", "lib info"}},
      {std::string(""), {}, {"own info", "own warn", "lib warn"}},
      {std::string(",,,"), {}, {"own info", "own warn", "lib warn"}},
      {std::string("debug"), {"own debug", "own info", "lib debug", "lib info"}, {}},
      {std::string("brindlemoor=debug"), {"own debug", "own info", "own warn"},
       {"lib warn", "lib info"}},
      // One bad directive drops the whole text: the default applies.
      {std::string("debug,brindlemoor=loudest"), {"own info", "lib warn"},
       {"own debug", "lib info"}},
      {std::string("warn,brindlemoor.store=off"), {"lib warn"}, {"own warn", "own info"}},
  };
  for (const auto& c : cases) {
    std::string out = capture(c.filter, "1");
    for (const char* s : c.shown) EXPECT_TRUE(has(out, s)) << c.filter.value_or("<unset>") << " " << s;
    for (const char* s : c.hidden) EXPECT_FALSE(has(out, s)) << c.filter.value_or("<unset>") << " " << s;
  }
}

TEST(Logging, LineFormatAndColour) {
  std::string plain = capture(std::nullopt, "1");
  // The level is padded to the width of ERROR, hence two spaces before INFO. The search finds this
  // line among the others in the text.
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO brindlemoor\.store: own info)");
  EXPECT_TRUE(std::regex_search(plain, line)) << plain;
  EXPECT_FALSE(has(plain, "\x1b["));

  // Colour only on a terminal, and there only while NO_COLOR holds no text.
  struct Case {
    const char* out;
    std::optional<std::string> no_color;
    bool coloured;
  };
  const Case cases[] = {
      {"terminal", std::nullopt, true}, {"terminal", std::string(""), true}, {"terminal", std::string("1"), false},
      {"file", std::nullopt, false},    {"file", std::string(""), false},    {"pipe", std::nullopt, false},
      {"pipe", std::string(""), false},
  };
  for (const Case& c : cases) {
    const std::string where = c.out;
    std::string text = where == "terminal" ? capture_terminal(c.no_color)
                       : where == "pipe"   ? capture_pipe(c.no_color)
                                           : capture(std::nullopt, c.no_color);
    const std::string label = where + " NO_COLOR=" + c.no_color.value_or("<unset>");
    // Must come before the colour check: an empty or failed capture holds no escape byte either
    // and would pass as uncoloured.
    ASSERT_TRUE(has(text, "own info")) << label << ": " << text;
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured) << label << ": " << text;
  }
}

TEST(Logging, OutsideValuesStayOnOneEscapedLine) {
  FILE* out = std::tmpfile();
  init_logging(LogOptions{std::nullopt, "1", out});
  // A value that tries to start a forged record and to drive the terminal.
  const std::string value =
      "/media/a.png\n2026-01-01T00:00:00.000000Z ERROR brindlemoor.shell: forged\r\x1b[2J\x07\x7f"
      "\xc2\x9b\u202Egnp.exe\ttab caf\u00e9 \x9b[2J \xe2\x80 C:\\new\\n";
  get("brindlemoor.shell")->warn("asset refused path={}", value);
  std::fflush(out);
  std::rewind(out);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);
  init_logging(LogOptions{std::string(), std::nullopt, stderr});
  // The one newline is the record's own end; the one inside the value must have become a backslash
  // and an n.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(has(text,
                  "asset refused path=/media/a.png\\n2026-01-01T00:00:00.000000Z ERROR brindlemoor.shell: "
                  "forged\\r\\x1b[2J\\x07\\x7f\\u009b\\u202egnp.exe\\ttab caf\u00e9 \\x9b[2J \\xe2\\x80 "
                  "C:\\\\new\\\\n\n"))
      << text;
  // Leaves out the final newline. The unsigned type matters: as signed chars, the bytes of the
  // accented letter would be negative and count as below 0x20.
  for (unsigned char c : text.substr(0, text.size() - 1)) EXPECT_FALSE(c < 0x20 || c == 0x7f) << int(c);
  EXPECT_TRUE(utf8_valid(text)) << "stray bytes are escaped";
}

TEST(Logging, MostSpecificDirectiveWins) {
  auto f = LogFilter::parse("info,brindlemoor=warn,brindlemoor.jobs=trace").value();
  // brindlemoor.jobs has a directive of its own, brindlemoor.store falls back to its parent's
  // warn, and gtk matches no name and takes the bare info.
  EXPECT_EQ(f.level_for("brindlemoor.jobs"), spdlog::level::trace);
  EXPECT_EQ(f.level_for("brindlemoor.store"), spdlog::level::warn);
  EXPECT_EQ(f.level_for("gtk"), spdlog::level::info);
  // With no bare level in the text, a logger that matches no name is off rather than at some
  // default.
  EXPECT_EQ(LogFilter::parse("brindlemoor=info").value().level_for("gtk"), spdlog::level::off);
  EXPECT_FALSE(LogFilter::parse("a b=info").has_value());
  EXPECT_FALSE(LogFilter::parse("=info").has_value());
}

}  // namespace
}  // namespace bm::log
