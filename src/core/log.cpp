// Filter directives, the line format (UTC RFC 3339 with microseconds, level,
// target, message) and the per-target logger registry.
#include "core/log.h"

#include <map>
#include <mutex>

#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "core/text.h"
#include "core/utf8.h"

namespace bm::log {

namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "error") return spdlog::level::err;
  if (l == "warn") return spdlog::level::warn;
  if (l == "info") return spdlog::level::info;
  if (l == "debug") return spdlog::level::debug;
  if (l == "trace") return spdlog::level::trace;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
              c == ':';
    if (!ok) return false;
  }
  return true;
}

// Appends `text` with its control characters, its bidirectional controls and
// every byte that is not part of well-formed UTF-8 escaped, and its
// backslashes doubled so an escape always reads as one.
void escape_log_text(std::string_view text, spdlog::memory_buf_t& dest) {
  auto put = [&dest](std::string_view piece) { dest.append(piece.data(), piece.data() + piece.size()); };
  size_t plain = 0;  // start of the run not yet written
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t len = utf8_char_bytes(text, i);
    // A stray byte (0x9b alone is a terminal's CSI) is shown as that byte.
    const bool stray = b >= 0x80 && len == 1;
    char32_t cp = b;
    if (len > 1) utf8_decode_at(text, i, len, cp);
    std::string escaped;
    if (stray) {
      escaped = fmt::format("\\x{:02x}", b);
    } else if (cp < 0x20 || cp == 0x7f) {
      switch (cp) {
        case '\n': escaped = "\\n"; break;
        case '\r': escaped = "\\r"; break;
        case '\t': escaped = "\\t"; break;
        default: escaped = fmt::format("\\x{:02x}", b);
      }
    } else if (cp == '\\') {
      escaped = "\\\\";
    } else if ((cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) {
      escaped = fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    }
    if (!escaped.empty()) {
      put(text.substr(plain, i - plain));
      put(escaped);
      plain = i + len;
    }
    i += len;
  }
  put(text.substr(plain));
}

}  // namespace

LogFilter LogFilter::default_filter() { return *parse("brindlemoor=info,warn"); }

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        trim_ascii_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        // A lone word is a level when it names one, otherwise a target at
        // every level.
        if (auto lvl = parse_level(piece)) {
          f.directives_.push_back({"", *lvl});
        } else if (valid_target(piece)) {
          f.directives_.push_back({std::string(piece), spdlog::level::trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim_ascii_space(piece.substr(0, eq));
        auto lvl = parse_level(trim_ascii_space(piece.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}

LogFilter LogFilter::from_env_value(const std::optional<std::string>& value) {
  if (!value) return default_filter();
  auto parsed = parse(*value);
  return parsed ? *parsed : default_filter();
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool matches = d.target.empty() || target.substr(0, d.target.size()) == d.target;
    if (!matches) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

namespace {

// Upper-case level names in a fixed width, as the line format wants them.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static const char* const names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", ""};
    const char* n = names[msg.level];
    dest.append(n, n + std::char_traits<char>::length(n));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// The message with every control character written as an escape (\n, \r, \t,
// \x1b, \u009b, a stray byte as \x9b), the bidirectional controls too and
// backslashes doubled, so a value from outside (a path a page asked for, a
// blocked address) can neither start a forged record on a new line, nor drive
// or reorder the terminal it is read on, nor pass for an escape.
class EscapedMessageFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    escape_log_text(std::string_view(msg.payload.data(), msg.payload.size()), dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessageFlag>();
  }
};

struct Registry {
  std::mutex mu;
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  LogFilter filter = LogFilter::from_env_value(std::string());  // nothing passes yet
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

void init_logging(FILE* out) {
  LogOptions o;
  o.filter = env("BRINDLEMOOR_LOG");
  o.no_color = env("NO_COLOR");
  o.out = out;
  init_logging(o);
}

bool colour_wanted(const std::optional<std::string>& no_color, bool out_is_terminal) {
  return out_is_terminal && (!no_color || no_color->empty());
}

void init_logging(const LogOptions& options) {
  const bool terminal = options.out != nullptr && ::isatty(::fileno(options.out)) == 1;
  const bool colour = colour_wanted(options.no_color, terminal);
  auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
      options.out, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('L');
  formatter->add_flag<EscapedMessageFlag>('V');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%L%$ %n: %V");
  sink->set_formatter(std::move(formatter));

  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sink = sink;
  r.filter = LogFilter::from_env_value(options.filter);
  for (auto& [name, logger] : r.loggers) {
    logger->sinks().assign({sink});
    logger->set_level(r.filter.level_for(name));
  }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(r.filter.level_for(target));
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace bm::log
