// Reads the schema catalogue and the table/index/foreign-key pragmas into a
// stable text, objects in name order.
#include "store/schema_dump.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace bm::store {

namespace {

// SQL text with runs of white space folded to one space, so indentation in
// the migration scripts does not count as drift.
std::string fold_space(std::string_view sql) {
  std::string out;
  bool space = false;
  for (char c : sql) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    // A pending space is written only before a following character and never at the start, so
    // white space at both ends disappears: "  a \n b " becomes "a b". Runs inside quoted SQL
    // literals are folded too.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// SQLite reports a text default with its quotes, so the string 'NULL' stays distinct from the bare
// NULL printed here.
std::string quote_opt(const std::optional<std::string>& v) { return v ? *v : "NULL"; }

struct Object {
  // "virtual" is not a catalogue type; describe_schema sets it in place of "table".
  std::string type;  // table, virtual, index, trigger
  std::string name;
  std::string table;
  std::optional<std::string> sql;
};

Status describe_table(Connection& conn, const std::string& table, std::string& out) {
  auto cols = conn.prepare(fmt::format("PRAGMA table_info(\"{}\")", table));
  if (!cols) return fail(cols.error());
  while (true) {
    auto row = cols->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // `pk` is the column's place in the primary key, counted from 1, and 0 outside it: PRIMARY KEY
    // (a, b) gives 1 and 2.
    out += fmt::format("  column {} {} type={} notnull={} default={} pk={}\n", cols->col_i64(0),
                       cols->col_text(1), cols->col_text(2), cols->col_i64(3),
                       quote_opt(cols->col_opt_text(4)), cols->col_i64(5));
  }
  // Rows sharing an id belong to one foreign key, and seq numbers its columns. The parent column
  // is null when the constraint names only the table, hence quote_opt below.
  auto fks = conn.prepare(fmt::format("PRAGMA foreign_key_list(\"{}\")", table));
  if (!fks) return fail(fks.error());
  while (true) {
    auto row = fks->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // id, seq, table, from, to, on_update, on_delete, match
    out += fmt::format("  foreign_key {}.{} {} -> {}({}) on_update={} on_delete={}\n",
                       fks->col_i64(0), fks->col_i64(1), fks->col_text(3), fks->col_text(2),
                       quote_opt(fks->col_opt_text(4)), fks->col_text(5), fks->col_text(6));
  }
  return {};
}

Status describe_indexes(Connection& conn, const std::string& table,
                        const std::vector<Object>& objects, std::string& out) {
  auto list = conn.prepare(fmt::format("PRAGMA index_list(\"{}\")", table));
  if (!list) return fail(list.error());
  struct Idx {
    std::string name;
    int64_t unique;
    std::string origin;
    int64_t partial;
  };
  std::vector<Idx> idxs;
  while (true) {
    auto row = list->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    idxs.push_back({list->col_text(1), list->col_i64(2), list->col_text(3), list->col_i64(4)});
  }
  std::sort(idxs.begin(), idxs.end(), [](const Idx& a, const Idx& b) { return a.name < b.name; });
  for (const Idx& idx : idxs) {
    out += fmt::format("  index {} unique={} origin={} partial={}\n", idx.name, idx.unique,
                       idx.origin, idx.partial);
    // index_xinfo, unlike index_info, also gives direction and collation, but adds rows for
    // columns that are not part of the key, such as the rowid.
    auto info = conn.prepare(fmt::format("PRAGMA index_xinfo(\"{}\")", idx.name));
    if (!info) return fail(info.error());
    while (true) {
      auto row = info->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (info->col_i64(5) == 0) continue;  // only the key columns
      // Column number -2 marks an expression, which has no name to print.
      std::string col = info->col_i64(1) == -2 ? "<expression>" : info->col_text(2);
      out += fmt::format("    key {} {} {} collate={}\n", info->col_i64(0), col,
                         info->col_i64(3) ? "desc" : "asc", info->col_text(4));
    }
    for (const Object& o : objects) {
      if (o.type == "index" && o.name == idx.name && o.sql) {
        out += "    sql " + fold_space(*o.sql) + "\n";
      }
    }
  }
  return {};
}

}  // namespace

Result<std::string> describe_schema(Connection& conn) {
  // Which tables are shadow tables of a virtual table, by the catalogue's own
  // account.
  std::vector<std::string> shadows;
  {
    auto tl = conn.prepare("PRAGMA main.table_list");
    if (!tl) return fail(tl.error());
    while (true) {
      auto row = tl->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (tl->col_text(2) == "shadow") shadows.push_back(tl->col_text(1));
    }
  }
  std::vector<Object> objects;
  {
    // An underscore is a LIKE wildcard, so it is escaped to skip only names that begin with
    // "sqlite_", such as sqlite_sequence and the automatic indexes. ORDER BY makes the output
    // independent of creation order.
    auto st = conn.prepare(
        "SELECT type, name, tbl_name, sql FROM sqlite_schema "
        "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
    if (!st) return fail(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      Object o{st->col_text(0), st->col_text(1), st->col_text(2), st->col_opt_text(3)};
      // The catalogue lists virtual tables as plain "table"; rfind from position 0 is a prefix
      // test on their CREATE text.
      if (o.type == "table" && o.sql && o.sql->rfind("CREATE VIRTUAL TABLE", 0) == 0) {
        o.type = "virtual";
      }
      objects.push_back(std::move(o));
    }
  }
  // Shadow tables also by name, for modules that do not declare them.
  std::vector<std::string> virtuals;
  // Collected in full before the output loop, because is_shadow compares each object with all
  // virtual tables.
  for (const Object& o : objects) {
    if (o.type == "virtual") virtuals.push_back(o.name);
  }
  auto is_shadow = [&](const Object& o) {
    if (std::find(shadows.begin(), shadows.end(), o.name) != shadows.end()) return true;
    for (const auto& v : virtuals) {
      // A virtual table "docs" hides "docs_data", and equally any index, trigger or ordinary table
      // whose name starts with "docs_".
      if (o.name != v && o.name.rfind(v + "_", 0) == 0) return true;
    }
    return false;
  };

  std::string out;
  // An object of type "index" matches no branch below: indexes are printed under their table by
  // describe_indexes.
  for (const Object& o : objects) {
    if (is_shadow(o)) continue;
    if (o.type == "virtual") {
      out += fmt::format("virtual {}\n  sql {}\n", o.name, fold_space(o.sql.value_or("")));
    } else if (o.type == "table") {
      out += fmt::format("table {}\n", o.name);
      if (auto ok = describe_table(conn, o.name, out); !ok) return fail(ok.error());
      if (auto ok = describe_indexes(conn, o.name, objects, out); !ok) return fail(ok.error());
    } else if (o.type == "trigger") {
      out += fmt::format("trigger {} on {}\n  sql {}\n", o.name, o.table,
                         fold_space(o.sql.value_or("")));
    } else if (o.type == "view") {
      out += fmt::format("view {}\n  sql {}\n", o.name, fold_space(o.sql.value_or("")));
    }
  }
  return out;
}

}  // namespace bm::store
