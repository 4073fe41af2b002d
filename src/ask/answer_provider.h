// The one interface every answering back end implements, the records that
// cross it, and the choice of back end from the settings and the sources'
// sending permissions: the single permission gate in front of every model.
// Nothing here sends anything; the exchanges live beside each back end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "store/archive_db.h"
#include "store/document_detail.h"
#include "store/records.h"
#include "store/secrets.h"
#include "store/settings.h"
#include "store/sources.h"

namespace bm::ask {

// Set once by whoever stops an answer, read by everything that works on it.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  explicit CancelFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  // A flag that also reads as set once `also` answers true (the program's
  // stop, a check's time running out); it is asked each time the flag is read.
  explicit CancelFlag(std::function<bool()> also) : CancelFlag() { also_ = std::move(also); }
  bool is_set() const { return flag_->load() || (also_ && also_()); }
  void set() const { flag_->store(true); }
  std::shared_ptr<const std::atomic<bool>> shared() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::function<bool()> also_;
};

// Receives each piece of answer text as it arrives, in order.
using DeltaSink = std::function<void(std::string_view)>;

struct TokenUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

struct AnswerOutput {
  std::string text;
  std::optional<TokenUsage> usage;
  bool operator==(const AnswerOutput&) const = default;
};

// The answering permissions of the material a request is about to send.
struct AnswerConsent {
  std::vector<std::string> cloud_refusers;
  std::vector<std::string> own_server_refusers;
  bool cloud_answer = false;
  bool own_server_answer = false;
  bool operator==(const AnswerConsent&) const = default;
};

class AnswerProvider {
 public:
  virtual ~AnswerProvider() = default;
  virtual std::string id() const = 0;
  virtual std::optional<std::string> model_name() const = 0;
  virtual std::optional<store::Vendor> vendor() const = 0;
  virtual std::optional<std::string> vendor_label() const = 0;
  virtual Status check_ready() const = 0;
  virtual bool marks_uncited_unverified() const = 0;
  // How the back end's error texts name it: a vendor's display name, "Your
  // server at {authority}", or "on-device model".
  virtual std::string peer_name() const = 0;
  // answer_with_cancel with a flag nobody sets.
  Result<AnswerOutput> answer(std::string_view system, std::string_view user, const DeltaSink& sink) const {
    return answer_with_cancel(system, user, CancelFlag(), sink);
  }
  virtual Result<AnswerOutput> answer_with_cancel(std::string_view system, std::string_view user,
                                                  const CancelFlag& cancel, const DeltaSink& sink) const = 0;
  // Characters of excerpt text the back end accepts; none for no limit.
  virtual std::optional<int64_t> excerpt_budget() const = 0;

  // How long the back end may stay silent (no byte, for the helper no line)
  // before the call gives up; none waits for ever. Answers can be cancelled
  // and set none; calls nobody can cancel (summaries, edits) set one.
  void set_silence_limit(std::optional<std::chrono::milliseconds> limit) { silence_limit_ = limit; }
  std::optional<std::chrono::milliseconds> silence_limit() const { return silence_limit_; }

 private:
  std::optional<std::chrono::milliseconds> silence_limit_;
};

// What summaries and proposed edits allow a silent model: a model server
// working on a CPU may think for minutes before its first token.
inline constexpr std::chrono::milliseconds kUncancellableSilenceLimit = std::chrono::minutes(15);

// Where the cloud back ends are reached. The program always uses these
// public addresses; tests point them at loopback servers.
struct AnswerAddresses {
  std::string openai = "https://api.openai.com/v1";
  std::string groq = "https://api.groq.com/openai/v1";
  std::string anthropic_messages = "https://api.anthropic.com/v1/messages";
};

using AnswerProviderPtr = std::unique_ptr<AnswerProvider>;

// "{id} · {model}" when the back end names a model, else the id.
std::string model_label(const AnswerProvider& provider);

// Picks and builds the back end. Reads only its arguments: the secret store
// is handed to the back end for its own readiness check and key.
Result<AnswerProviderPtr> choose_answer_provider(const store::Settings& settings, const AnswerConsent& consent,
                                                 std::filesystem::path helper_path,
                                                 std::shared_ptr<store::SecretStore> secrets,
                                                 const AnswerAddresses& addresses = {});

// A reply with no words (nothing but blanks once every citation marker is
// taken out, whatever the markers cite) is the back end's failure: "{peer}
// sent an empty answer". Stored or shown, it would stand where a real answer,
// summary or edit belongs.
Status require_answer_text(const AnswerProvider& provider, std::string_view text);

// One note's permissions (its source's switches).
AnswerConsent source_answer_consent(const store::Source& source);
// A note's, narrowed by every folder holding a copy of it: a refusal names
// the sources that refuse.
AnswerConsent note_answer_consent(const store::DocumentAndSource& note);
// The whole archive's: over the sources that are enabled or hold a live note.
AnswerConsent archive_answer_consent(const std::vector<store::Source>& sources);

// A stored vendor text as the user reads it: "server:{authority}" becomes
// "your server at {authority}", anything else stays.
std::string vendor_display_name(std::string_view stored_vendor);

// Appends one entry to the note's processing ledger under the archive lock.
Status record_llm_processing(store::ArchiveDb& archive, std::string_view doc_id, const store::ProcessedBy& entry);

// The ledger entry written before a note's text goes to a model:
// {vendor label, "text", purpose, now, model label}, without units.
store::ProcessedBy text_use_entry(std::string_view vendor_label, std::string_view purpose, std::string_view model);
// Completes the newest such entry of that vendor and purpose with the tokens
// the answer reported (input + output, capped at the largest stored value).
Status settle_text_use(store::ArchiveDb& archive, std::string_view doc_id, std::string_view vendor_label,
                       std::string_view purpose, const TokenUsage& usage, std::string_view model);

// Where an answer was made, as the user reads it: the vendor's display name,
// else the label's display form (the user's own server), else none (on
// device).
std::optional<std::string> provider_display_vendor(const AnswerProvider& provider);

}  // namespace bm::ask
