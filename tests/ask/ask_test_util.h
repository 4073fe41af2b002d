// What the ask tests share: settings that answer through the user's own
// model server, and a note's processing ledger as stored.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/archive_db.h"
#include "store/documents.h"
#include "store/records.h"
#include "store/settings.h"

namespace bm::ask::testing {

// answerProvider "own-server" with the one server "srv" (8192 tokens).
inline store::Settings own_server_settings(std::string base_url, std::string model = "llama3.1") {
  store::Settings s;
  s.answer_provider = store::AnswerProviderKind::OwnServer;
  store::ModelEndpoint e;
  e.id = "srv";
  e.base_url = std::move(base_url);
  e.model = std::move(model);
  e.context_tokens = 8192;
  s.model_endpoints.push_back(e);
  s.answer_endpoint_id = "srv";
  return s;
}

inline std::vector<store::ProcessedBy> read_ledger(store::ArchiveDb& db, const std::string& doc) {
  auto lock = db.lock();
  auto st = lock->prepare("SELECT processed_by FROM documents WHERE id = ?1");
  st->bind(1, doc);
  EXPECT_TRUE(*st->step());
  return store::parse_processed_by(st->col_text(0)).value_or(std::vector<store::ProcessedBy>{});
}

// Streamed answers that say nothing, each as its pieces: blanks, citation
// markers that point at no excerpt the model was given (ids far past the
// test archives' chunks, and one with no readable id), markers citing
// `given`, a chunk the model was given, between blanks, and characters that
// show nothing or are punctuation alone (zero-width spaces, byte order
// marks, word joiners, "...").
struct BlankAnswer {
  std::string name;
  std::vector<std::string> pieces;
};
inline std::vector<BlankAnswer> blank_answers(int64_t given) {
  const std::string mark = "[[c:" + std::to_string(given) + "]]";
  return {
      {"spaces", {"   "}},
      {"newlines", {"\n\n"}},
      {"unicode blanks", {"\t\u00a0", "\u3000\n"}},
      {"a dangling marker", {"[[c:99]]"}},
      {"only markers citing nothing", {" [[c:99]] ", "\n[[c: x]]\t[[c:", "-4, 123456]]\n"}},
      {"a marker citing an excerpt, between blanks", {"   " + mark + "   "}},
      {"markers citing excerpts, split over pieces", {"\n[[c:", std::to_string(given) + "]]", "\u00a0" + mark, " \n"}},
      {"zero-width spaces", {"\u200b\u200b\u200b"}},
      {"byte order marks and word joiners", {"\ufeff", "\u2060\ufeff\n", "\u2060"}},
      {"Hangul fillers", {"\u3164\u3164", "\u115f\uffa0"}},
      {"braille blanks", {"\u2800", " \u2800\u2800"}},
      {"a lone combining accent", {"\u0301"}},
      {"mixed spaces, fillers and a variation selector", {"\u2003\u3164", "\u00a0\ufe0f\u2800\u200b"}},
      {"an ellipsis", {"..."}},
      {"punctuation and invisible characters around a marker", {"\u2026 ", mark, " \u2014\u200b", "?!"}},
  };
}

// A settled ledger entry of a note's text sent to a model (the time aside).
inline void expect_settled_text_entry(const store::ProcessedBy& e, const std::string& vendor,
                                      const std::string& purpose, const std::string& model, int64_t tokens) {
  EXPECT_EQ(e.vendor, vendor);
  EXPECT_EQ(e.payload, "text");
  EXPECT_EQ(e.purpose, purpose);
  EXPECT_EQ(e.model, model);
  EXPECT_EQ(e.units, tokens);
  EXPECT_EQ(e.unit_kind, "tokens");
}

}  // namespace bm::ask::testing
