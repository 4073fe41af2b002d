// A scripted answering back end behind the real AnswerProvider interface:
// it streams the given pieces to the sink (watching the cancel flag before
// each, as every real back end does), then returns the whole text with the
// scripted usage, or fails with the scripted error. Hooks let a test act
// between pieces; it keeps the user text it was given.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "ask/answer_provider.h"

namespace bm::fakes {

class ScriptedAnswerProvider : public ask::AnswerProvider {
 public:
  std::vector<std::string> pieces;
  std::optional<AppError> fail_with;  // after the pieces
  std::optional<ask::TokenUsage> usage;
  std::optional<store::Vendor> vendor_id;
  std::optional<std::string> label;
  std::optional<std::string> model;
  std::optional<int64_t> budget;
  bool unverified_when_uncited = false;
  // Called after piece i went to the sink.
  std::function<void(size_t i)> after_piece;
  // Time the "model" takes for each piece (a real back end streams too).
  std::chrono::microseconds pause{0};

  mutable std::string seen_system;
  mutable std::string seen_user;

  std::string id() const override { return "scripted"; }
  std::optional<std::string> model_name() const override { return model; }
  std::optional<store::Vendor> vendor() const override { return vendor_id; }
  std::optional<std::string> vendor_label() const override { return label; }
  Status check_ready() const override { return {}; }
  bool marks_uncited_unverified() const override { return unverified_when_uncited; }
  std::string peer_name() const override { return "scripted model"; }
  std::optional<int64_t> excerpt_budget() const override { return budget; }

  Result<ask::AnswerOutput> answer_with_cancel(std::string_view system, std::string_view user,
                                               const ask::CancelFlag& cancel,
                                               const ask::DeltaSink& sink) const override {
    if (cancel.is_set()) return fail(AppError::cancelled());
    seen_system = system;
    seen_user = user;
    ask::AnswerOutput out;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      if (cancel.is_set()) return fail(AppError::cancelled());
      out.text += pieces[i];
      if (sink) sink(pieces[i]);
      if (after_piece) after_piece(i);
    }
    if (fail_with) return fail(*fail_with);
    out.usage = usage;
    return out;
  }
};

}  // namespace bm::fakes
