// One answer from question to closing event: the events on the answer's
// channel and the sink that sends them (dropping what follows a cancel and
// leaving a ledger entry on each note whose text goes to a model), passage
// retrieval, and run_ask with its budget cut, streamed text and checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ask/answer_provider.h"
#include "core/json.h"
#include "search/passages.h"
#include "store/archive_db.h"
#include "store/library_filter.h"

namespace bm::ask {

struct AskEvent {
  enum class Type { Cancelled, Sources, Nothing, Delta, Done, Error };
  Type type = Type::Nothing;
  std::vector<search::Passage> citations;  // sources
  int64_t dropped = 0;                     // sources
  std::string text;                        // delta text, error message
  std::vector<int64_t> cited_chunk_ids;    // done
  std::vector<std::string> dropped_ids;    // done
  int64_t elapsed_ms = 0;                  // done
  bool unverified = false;                 // done

  static AskEvent cancelled() { return {Type::Cancelled}; }
  static AskEvent nothing() { return {Type::Nothing}; }
  static AskEvent delta(std::string text);
  static AskEvent error(std::string message);
  bool terminal() const { return type != Type::Sources && type != Type::Delta; }
};

// The front end's form of a passage (also citation_resolve's answer).
Json excerpt_to_json(const search::Passage& passage);
Json ask_event_to_json(const AskEvent& event);

// Hands one message to the answer's channel; a closed channel is ignored.
using AskChannel = std::function<void(const Json&)>;
void send_ask_event(const AskChannel& channel, const AskEvent& event);

class AskEventSink {
 public:
  // vendor_label: the back end's, when it sends text off this machine.
  AskEventSink(AskChannel channel, CancelFlag cancel, std::optional<std::string> vendor_label,
               std::string model_label, store::ArchiveDb* archive)
      : channel_(std::move(channel)),
        cancel_(std::move(cancel)),
        vendor_label_(std::move(vendor_label)),
        model_label_(std::move(model_label)),
        archive_(archive) {}

  void send(const AskEvent& event);
  bool terminal_sent() const { return terminal_sent_; }

 private:
  AskChannel channel_;
  CancelFlag cancel_;
  std::optional<std::string> vendor_label_;
  std::string model_label_;
  store::ArchiveDb* archive_;
  bool terminal_sent_ = false;
};

struct RetrievalScope {
  std::optional<std::string> only_doc;
  std::optional<std::string> focus_doc;
};

class PassageRetriever {
 public:
  virtual ~PassageRetriever() = default;
  virtual Result<std::vector<search::Passage>> retrieve(std::string_view question, const store::LibraryFilter& filter,
                                                        const RetrievalScope& scope) const = 0;
};

inline constexpr uint64_t kQuestionPassageLimit = 12;

// The hybrid search with whatever embedder search holds at the moment.
class ArchivePassageRetriever : public PassageRetriever {
 public:
  ArchivePassageRetriever(store::ArchiveDb& archive, uint64_t limit) : archive_(archive), limit_(limit) {}
  Result<std::vector<search::Passage>> retrieve(std::string_view question, const store::LibraryFilter& filter,
                                                const RetrievalScope& scope) const override;

 private:
  store::ArchiveDb& archive_;
  uint64_t limit_;
};

// What one question searches: one note, or the archive under a filter with
// an optional note to favour.
struct AskScope {
  std::optional<std::string> note;  // set: only this note
  store::LibraryFilter filter;
  std::optional<std::string> focus;
};

// The answer's steps; events go through the sink. An error is returned for
// the worker to close the channel with (unless the sink already closed it).
Status run_ask(std::string_view question, const AskScope& scope, const PassageRetriever& retriever,
               const AnswerProvider& provider, AskEventSink& sink, const CancelFlag& cancel,
               store::ArchiveDb* archive);

// Each note's share of the reported tokens, by the bytes of its excerpts: in
// order of first appearance, the last note taking the remainder.
std::vector<std::pair<std::string, uint64_t>> token_shares(const std::vector<search::Passage>& kept,
                                                           uint64_t total_tokens);
// Settles the "answer" entries of a cloud vendor with the shares; failures
// are ignored.
void record_answer_tokens(store::ArchiveDb& archive, const AnswerProvider& provider,
                          const std::vector<search::Passage>& kept, const TokenUsage& usage);

}  // namespace bm::ask
