// JSON text forms, argument readers and formatters of the tool server.
#include "mcp/mcp_json.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "jobs/queue_recovery.h"
#include "store/text_trim.h"

namespace bm::mcp {

namespace {

// Turns tool arguments into checked values and turns stored values back into the text the tools
// answer with. The readers look a member up with json_member and differ in how they treat an
// unusable one: limit_arg quietly falls back to its default, while the offset, date and
// required-text readers fail with a message that names the key. Dates and minutes are read and
// written in the machine's local time zone. The functions hold no state of their own and can be
// called in any order.
bool is_non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// An empty view passes, so local_midnight fixes the lengths before it asks. Signs and blanks are
// refused here because std::stoi would accept them.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 and 2024 are leap years, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<int64_t> local_midnight(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
  int year = std::stoi(std::string(y)), month = std::stoi(std::string(m)),
      day = std::stoi(std::string(d));
  // mktime would accept 2023-02-29 and roll it over to the first of March, so days that do not
  // exist are refused here.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Minus one lets mktime work out whether daylight saving applies on that day; zero would put
  // summer dates an hour off.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

}  // namespace

std::string json_quoted(std::string_view text) { return json_text(Json(std::string(text))); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Bytes outside A to Z stay as they are, so accented letters match only in the same case.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string compact_text(const McpJson& v) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return v.dump(-1, ' ', false, McpJson::error_handler_t::replace);
}

std::string pretty_text(const McpJson& v) {
  return v.dump(2, ' ', false, McpJson::error_handler_t::replace);
}

Result<std::string> required_text_arg(const Json& args, std::string_view key) {
  const Json* v = json_member(args, key);
  if (v && v->is_string()) {
    auto trimmed = store::trim_unicode_space(v->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fail(AppError::msg(fmt::format("{} is required", key)));
}

uint64_t limit_arg(const Json& args, uint64_t default_limit, uint64_t max_limit) {
  const Json* v = json_member(args, "limit");
  // Text such as "10", a fraction or a negative number gives the default, while 0 is an integer
  // and is raised to 1 below.
  if (!v || !is_non_negative_integer(*v)) return default_limit;
  uint64_t n = v->get<uint64_t>();
  return std::clamp<uint64_t>(n, 1, max_limit);
}

Result<uint64_t> offset_arg(const Json& args) {
  const Json* v = json_member(args, "offset");
  if (!v || v->is_null()) return 0;
  // The sign is checked before the unsigned read, so -1 cannot turn into a huge offset. 5.0 is
  // refused because it is not stored as an integer.
  if (is_non_negative_integer(*v) && v->get<uint64_t>() <= kMaxOffset) return v->get<uint64_t>();
  return fail(AppError::msg(fmt::format("offset must be a whole number from 0 to {}, got {}",
                                        kMaxOffset, json_text(*v))));
}

Result<std::optional<int64_t>> parse_date_arg(const Json& args, std::string_view key) {
  const Json* v = json_member(args, key);
  if (!v || v->is_null()) return std::optional<int64_t>();
  if (!v->is_string())
    return fail(AppError::msg(fmt::format("{} must be YYYY-MM-DD, got {}", key, json_text(*v))));
  auto text = store::trim_unicode_space(v->get_ref<const std::string&>());
  if (text.empty()) return std::optional<int64_t>();
  auto ms = local_midnight(text);
  if (!ms) return fail(AppError::msg(fmt::format("{} must be YYYY-MM-DD, got {}", key, json_quoted(text))));
  return ms;
}

std::string note_link(std::string_view doc_id, std::optional<int64_t> start_ms,
                      std::optional<int64_t> end_ms) {
  std::string out = jobs::note_address(doc_id);
  if (start_ms) {
    out += fmt::format("?start={}", *start_ms);
    if (end_ms) out += fmt::format("&end={}", *end_ms);
  }
  return out;
}

std::string format_clock(int64_t ms) {
  int64_t s = std::max<int64_t>(ms, 0) / 1000;
  // 65,000 ms gives "1:05"; 3,725,000 ms is 3725 s and gives "1:02:05".
  if (ms < 3'600'000) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

std::string format_local_minute(int64_t ms) {
  // Rounds down before the epoch too: -1 ms becomes second -1, where plain division would give 0
  // and show the next minute.
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

}  // namespace bm::mcp
