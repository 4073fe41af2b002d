// Bound values of SQL built at run time: a condition's parameter list and the
// helpers that bind it and keep counts inside SQLite's signed range.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "store/archive_db.h"

namespace bm::store {

using SqlParam = std::variant<std::string, int64_t>;

// Binds the values to ?first, ?first+1 ... in order; returns the next index.
inline int bind_params(Statement& st, const std::vector<SqlParam>& params, int first = 1) {
  int i = first;
  for (const auto& p : params) {
    if (const auto* s = std::get_if<std::string>(&p))
      st.bind(i++, *s);
    else
      st.bind(i++, std::get<int64_t>(p));
  }
  return i;
}

// A LIMIT or OFFSET count: SQLite reads a negative LIMIT as "no limit", so an
// unsigned count past the signed range is clamped rather than wrapped.
inline int64_t sql_count(uint64_t n) {
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(n > max ? max : n);
}

// "?,?,?" for n values.
inline std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

}  // namespace bm::store
