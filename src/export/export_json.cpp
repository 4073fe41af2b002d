// The export JSON writer.
#include "export/export_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace bm::export_ {

namespace {

// Turns a JSON value into text in one recursive walk. write_export_json starts write_value at
// depth 0, and each nested array or object calls it again one level deeper, all appending to the
// same output string. Strings and object keys pass through write_string, and doubles through
// export_number_text. The depth only sets the indentation, so a caller of write_value must already
// have written the indent and key that stand before the value.
void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, the bytes of UTF-8 text above 0x7F would be negative and fall under
    // the 0x20 test below; as unsigned bytes they pass through unescaped.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  out += '"';
}

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

void write_value(std::string& out, const Json& v, int depth) {
  switch (v.type()) {
    // Discarded and binary values have no JSON text of their own, so they are written as null.
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += fmt::format("{}", v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += fmt::format("{}", v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += export_number_text(v.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < v.size(); ++i) {
        indent(out, depth + 1);
        write_value(out, v[i], depth + 1);
        out += i + 1 < v.size() ? ",\n" : "\n";
      }
      indent(out, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Pointers are sorted instead of copies of the members; they stay valid because v does not
      // change during the walk.
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // std::string compares as unsigned bytes: the byte order the layout wants.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "{\n";
      for (size_t i = 0; i < members.size(); ++i) {
        indent(out, depth + 1);
        write_string(out, *members[i].first);
        out += ": ";
        write_value(out, *members[i].second, depth + 1);
        out += i + 1 < members.size() ? ",\n" : "\n";
      }
      indent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

// Takes the shortest digits and the exponent from to_chars, then sets the decimal point itself.
// For 1234.5 the scientific text is "1.2345e+03", which gives the digits "12345" and the exponent
// 3.
std::string export_number_text(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = negative ? "-" : "";
  double magnitude = std::fabs(v);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      // 1500 has the digits "15" and exponent 3, so it is padded to four places as "1500.0";
      // 1234.5 is split after four digits.
      auto int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      // 0.00025 has the digits "25" and exponent -4: three zeros follow the point.
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // Formatting the parsed number drops the plus sign and the padding zero of to_chars, so "e-07"
  // becomes "e-7".
  out += fmt::format("e{}", exponent);
  return out;
}

std::string write_export_json(const Json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

}  // namespace bm::export_
