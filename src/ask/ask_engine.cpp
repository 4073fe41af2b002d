// run_ask and its pieces: no lock is held while the back end writes, and the
// cancel flag is read between steps, by the hold-back and by the back end.
#include "ask/ask_engine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "ask/citations.h"
#include "ask/prompt.h"
#include "core/clock.h"
#include "core/log.h"
#include "search/embedder.h"
#include "store/documents.h"
#include "store/records.h"
#include "store/text_trim.h"

namespace bm::ask {

namespace {

// Answers one question and reports its progress as events. run_ask retrieves passages, cuts them
// to the back end's budget, announces them as sources, streams the model's text, then checks the
// reply and closes with done or an error. Its events pass through AskEventSink, which writes
// ledger entries on the sources event and falls silent once the cancel flag is set. Sources must
// be sent before the back end is called, so that the ledger entries precede the sending of the
// text. run_ask only returns a cancel as an error; the caller sends its closing event.
std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.ask"); }

// The steady clock keeps the figure right when the system time is changed during an answer.
int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

AskEvent AskEvent::delta(std::string text) {
  AskEvent e{Type::Delta};
  e.text = std::move(text);
  return e;
}

AskEvent AskEvent::error(std::string message) {
  AskEvent e{Type::Error};
  e.text = std::move(message);
  return e;
}

// chunkId carries the same passage ids that a done event lists in citedChunkIds, so a citation can
// be matched to its excerpt.
Json excerpt_to_json(const search::Passage& p) {
  Json o = Json::object();
  o["chunkId"] = p.id;
  o["docId"] = p.doc_id;
  o["title"] = p.title;
  o["sourceKind"] = std::string(store::to_text(p.source_kind));
  o["modality"] = std::string(store::to_text(p.modality));
  o["capturedAt"] = p.captured_at;
  o["text"] = p.text;
  o["speaker"] = json_opt(p.speaker);
  o["tStartMs"] = json_opt(p.t_start_ms);
  o["tEndMs"] = json_opt(p.t_end_ms);
  o["pageLines"] = store::page_lines_to_json(p.page_lines);
  return o;
}

Json ask_event_to_json(const AskEvent& e) {
  Json o = Json::object();
  using T = AskEvent::Type;
  switch (e.type) {
    case T::Cancelled: o["type"] = "cancelled"; break;
    case T::Sources: {
      o["type"] = "sources";
      Json list = Json::array();
      for (const auto& p : e.citations) list.push_back(excerpt_to_json(p));
      o["citations"] = std::move(list);
      o["dropped"] = e.dropped;
      break;
    }
    case T::Nothing: o["type"] = "nothing"; break;
    case T::Delta:
      o["type"] = "delta";
      o["text"] = e.text;
      break;
    case T::Done:
      o["type"] = "done";
      o["citedChunkIds"] = e.cited_chunk_ids;
      o["droppedIds"] = e.dropped_ids;
      o["elapsedMs"] = e.elapsed_ms;
      o["unverified"] = e.unverified;
      break;
    case T::Error:
      o["type"] = "error";
      o["message"] = e.text;
      break;
  }
  return o;
}

void send_ask_event(const AskChannel& channel, const AskEvent& event) {
  if (channel) channel(ask_event_to_json(event));
}

void AskEventSink::send(const AskEvent& event) {
  // This comes before the cancel check, so the ledger is written even when the event itself is
  // then dropped. Without a vendor label the text stays on this machine and nothing is recorded.
  if (event.type == AskEvent::Type::Sources && vendor_label_ && archive_) {
    int64_t at = unix_millis_now();
    auto lock = archive_->lock();
    std::vector<std::string_view> done;
    for (const auto& p : event.citations) {
      // One entry per note, however many of its passages were chosen: passages from notes A, B, A
      // call for two entries.
      if (std::find(done.begin(), done.end(), p.doc_id) != done.end()) continue;
      done.push_back(p.doc_id);
      store::ProcessedBy entry{*vendor_label_, "text", "answer", at, model_label_, std::nullopt, std::nullopt};
      if (!store::append_processed_by(*lock, p.doc_id, entry)) break;
    }
  }
  if (cancel_.is_set()) return;
  // Set only for an event that got past the cancel check, so a dropped done does not count as the
  // channel's closing event.
  if (event.terminal()) terminal_sent_ = true;
  send_ask_event(channel_, event);
}

Result<std::vector<search::Passage>> ArchivePassageRetriever::retrieve(std::string_view question,
                                                                       const store::LibraryFilter& filter,
                                                                       const RetrievalScope& scope) const {
  search::EmbedderHandle embedder = search::installed_embedder();
  search::SearchScope s;
  s.doc_id = scope.only_doc;
  s.focus_doc_id = scope.focus_doc;
  return search::retrieve_passages(archive_, question, filter, s, limit_, embedder);
}

std::vector<std::pair<std::string, uint64_t>> token_shares(const std::vector<search::Passage>& kept,
                                                           uint64_t total_tokens) {
  std::vector<std::pair<std::string, uint64_t>> docs;  // doc id, bytes
  std::unordered_map<std::string, size_t> index;
  unsigned __int128 total_bytes = 0;
  for (const auto& p : kept) {
    auto [it, added] = index.emplace(p.doc_id, docs.size());
    if (added) docs.emplace_back(p.doc_id, 0);
    docs[it->second].second += p.text.size();
    total_bytes += p.text.size();
  }
  // No bytes would mean dividing by zero below; the empty result tells record_answer_tokens that
  // there is nothing to settle.
  if (total_tokens == 0 || total_bytes == 0) return {};
  uint64_t given = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Shares round down and the last note takes what is left, so they add up to the total exactly:
    // 100 tokens over notes of 300, 100 and 200 bytes give 50, 16 and 34. The product is formed in
    // 128 bits because tokens times bytes can exceed 64.
    uint64_t share = i + 1 == docs.size()
                         ? total_tokens - given
                         : static_cast<uint64_t>(static_cast<unsigned __int128>(total_tokens) * docs[i].second /
                                                 total_bytes);
    given += share;
    docs[i].second = share;
  }
  return docs;
}

void record_answer_tokens(store::ArchiveDb& archive, const AnswerProvider& provider,
                          const std::vector<search::Passage>& kept, const TokenUsage& usage) {
  auto vendor = provider.vendor();
  if (!vendor) return;
  uint64_t total = usage.input_tokens + usage.output_tokens;
  // A wrapped sum is pinned to the unsigned maximum; each share is then capped at INT64_MAX before
  // the cast to the signed units.
  if (total < usage.input_tokens) total = UINT64_MAX;
  auto shares = token_shares(kept, total);
  if (shares.empty()) return;
  std::string label = model_label(provider);
  auto lock = archive.lock();
  for (const auto& [doc, share] : shares) {
    int64_t units = share > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(share);
    if (!store::append_processed_by_tx(*lock, doc, store::vendor_id(*vendor), "answer", units, "tokens", label)) break;
  }
}

Status run_ask(std::string_view question, const AskScope& scope, const PassageRetriever& retriever,
               const AnswerProvider& provider, AskEventSink& sink, const CancelFlag& cancel,
               store::ArchiveDb* archive) {
  if (cancel.is_set()) return fail(AppError::cancelled());
  const auto start = std::chrono::steady_clock::now();

  std::string_view trimmed = store::trim_unicode_space(question);
  if (trimmed.empty()) {
    sink.send(AskEvent::nothing());
    return {};
  }

  store::LibraryFilter filter;
  RetrievalScope rscope;
  if (scope.note) {
    // A question tied to one note ignores the request's filter and focus, which stay at their
    // defaults here.
    rscope.only_doc = scope.note;
  } else {
    filter = scope.filter;
    rscope.focus_doc = scope.focus;
  }
  BM_TRY(std::vector<search::Passage> passages, retriever.retrieve(trimmed, filter, rscope));
  if (cancel.is_set()) return fail(AppError::cancelled());
  if (passages.empty()) {
    sink.send(AskEvent::nothing());
    return {};
  }

  size_t kept = count_fitting_excerpts(passages, provider.excerpt_budget());
  AskEvent sources{AskEvent::Type::Sources};
  // Counted before the resize, which keeps the leading passages and cuts the tail: 12 found and 9
  // fitting give dropped 3.
  sources.dropped = static_cast<int64_t>(passages.size() - kept);
  passages.resize(kept);
  // A copy, because the prompt, the list of allowed ids and the token shares still need passages.
  // All of them use the cut list, so they agree with the sources shown.
  sources.citations = passages;
  sink.send(sources);

  std::string user = ask_user_text(trimmed, join_excerpt_blocks(passages));
  std::vector<int64_t> given;
  given.reserve(passages.size());
  for (const auto& p : passages) given.push_back(p.id);

  StreamHoldBack hold(cancel.shared(), [&sink](std::string_view piece) { sink.send(AskEvent::delta(std::string(piece))); });
  auto answered = provider.answer_with_cancel(ASK_SYSTEM_TEXT, user, cancel,
                                              [&hold](std::string_view piece) { hold.push(piece); });
  // Looked at before the result, so that an error from a back end that was stopped midway is
  // treated as a cancel and not shown as a failure.
  if (cancel.is_set()) return fail(AppError::cancelled());
  if (!answered) {
    // This event closes the channel. The error is returned as well, and the caller sees from
    // terminal_sent that no second closing event is due.
    sink.send(AskEvent::error(answered.error().message()));
    return fail(std::move(answered).error());
  }

  const AnswerOutput& out = *answered;
  CitationCheck check = check_citations(out.text, given);
  if (!check.dropped_ids.empty())
    logger()->warn("dropped citation ids the model was not given ids={} provider={}",
                   fmt::format("{}", fmt::join(check.dropped_ids, ",")), provider.id());
  // The tokens were spent whatever the reply said.
  if (out.usage && archive) record_answer_tokens(*archive, provider, passages, *out.usage);
  if (auto said = require_answer_text(provider, check.text); !said) {
    sink.send(AskEvent::error(said.error().message()));
    return said;
  }
  // The text still held back goes out as one last delta, only now that the reply is known to have
  // words. With 120 bytes of text and 110 already emitted, the last 10 are sent.
  if (hold.emitted() < out.text.size()) sink.send(AskEvent::delta(out.text.substr(hold.emitted())));
  bool unverified = provider.marks_uncited_unverified() && check.cited_ids.empty();
  if (unverified) logger()->warn("an answer cited no retrieved passage; shown as unverified provider={}", provider.id());

  AskEvent done{AskEvent::Type::Done};
  done.cited_chunk_ids = std::move(check.cited_ids);
  done.dropped_ids = std::move(check.dropped_ids);
  done.elapsed_ms = elapsed_ms(start);
  done.unverified = unverified;
  sink.send(done);
  return {};
}

}  // namespace bm::ask
