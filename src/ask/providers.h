// The four answering back ends as AnswerProvider: their answers to the small
// questions (id, vendor, readiness, budget) and, for the HTTP ones, the
// request each sends into the shared streamed-chat reader.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ask/answer_provider.h"
#include "store/endpoints.h"

namespace bm::ask {

// The on-device model's excerpt budget, in characters.
inline constexpr int64_t kOnDeviceExcerptBudget = 1200;

// How the on-device model's texts name it.
inline constexpr std::string_view kOnDevicePeer = "on-device model";

// Shared by check_ready and own_server_chat, so the same problem reads the same wherever it is
// noticed.
inline constexpr const char* kNoModelChosenText =
    "No model is chosen for this server. Pick one in Settings \u2192 Answering.";

// A vendor reached through the chat completions format. The one vendor_ value selects the key to
// read, the ledger label and the name shown in messages, so the three cannot disagree; the address
// and model are supplied separately and must belong to that vendor.
class OpenAiCompatibleProvider : public AnswerProvider {
 public:
  OpenAiCompatibleProvider(std::string base_address, std::string model, store::Vendor vendor,
                           std::shared_ptr<store::SecretStore> secrets)
      : base_address_(std::move(base_address)), model_(std::move(model)), vendor_(vendor), secrets_(std::move(secrets)) {}
  std::string id() const override { return "openai-compatible"; }
  // None even though a model is set; model() returns the name that goes into the request body.
  std::optional<std::string> model_name() const override { return std::nullopt; }
  std::optional<store::Vendor> vendor() const override { return vendor_; }
  // The vendor's id, used as the ledger label. peer_name gives the display name instead, so the
  // two are not interchangeable.
  std::optional<std::string> vendor_label() const override { return std::string(store::vendor_id(vendor_)); }
  Status check_ready() const override;
  bool marks_uncited_unverified() const override { return false; }
  std::string peer_name() const override { return std::string(store::vendor_display_name(vendor_)); }
  Result<AnswerOutput> answer_with_cancel(std::string_view system, std::string_view user, const CancelFlag& cancel,
                                          const DeltaSink& sink) const override;
  // No budget means no cut: count_fitting_excerpts then keeps every passage, and a proposed edit
  // skips its length check.
  std::optional<int64_t> excerpt_budget() const override { return std::nullopt; }

  const std::string& base_address() const { return base_address_; }
  const std::string& model() const { return model_; }

 private:
  // The request appends "/chat/completions" directly, so this must not end in a slash.
  std::string base_address_;
  std::string model_;
  store::Vendor vendor_;
  // May be null. Readiness and answering then both fail with the missing credential error instead
  // of sending a request without a key.
  std::shared_ptr<store::SecretStore> secrets_;
};

// Differs from the class above in that the vendor is fixed, the key travels in its own x-api-key
// header, and the reply is read in the Messages dialect. The key is required here as well.
class AnthropicProvider : public AnswerProvider {
 public:
  AnthropicProvider(std::string messages_address, std::string model, std::shared_ptr<store::SecretStore> secrets)
      : messages_address_(std::move(messages_address)), model_(std::move(model)), secrets_(std::move(secrets)) {}
  std::string id() const override { return "anthropic"; }
  std::optional<std::string> model_name() const override { return std::nullopt; }
  std::optional<store::Vendor> vendor() const override { return store::Vendor::Anthropic; }
  std::optional<std::string> vendor_label() const override { return "anthropic"; }
  Status check_ready() const override;
  bool marks_uncited_unverified() const override { return false; }
  std::string peer_name() const override { return std::string(store::vendor_display_name(store::Vendor::Anthropic)); }
  Result<AnswerOutput> answer_with_cancel(std::string_view system, std::string_view user, const CancelFlag& cancel,
                                          const DeltaSink& sink) const override;
  std::optional<int64_t> excerpt_budget() const override { return std::nullopt; }

  const std::string& messages_address() const { return messages_address_; }
  const std::string& model() const { return model_; }

 private:
  // The full address of the messages call, used as it stands.
  std::string messages_address_;
  std::string model_;
  std::shared_ptr<store::SecretStore> secrets_;
};

// A model server the user has set up. It has no vendor but does have a vendor label, so it is
// treated as remote for the ledger. Its key is optional, its model may still be unchosen, and its
// budget follows from the configured context size.
class OwnServerProvider : public AnswerProvider {
 public:
  OwnServerProvider(store::ModelEndpoint endpoint, store::endpoints::EndpointAddress address,
                    std::shared_ptr<store::SecretStore> secrets)
      : endpoint_(std::move(endpoint)), address_(std::move(address)), secrets_(std::move(secrets)) {}
  std::string id() const override { return "own-server"; }
  std::optional<std::string> model_name() const override;
  std::optional<store::Vendor> vendor() const override { return std::nullopt; }
  // The prefix keeps a server's label apart from the plain ids that the vendor back ends return.
  std::optional<std::string> vendor_label() const override { return "server:" + address_.authority; }
  Status check_ready() const override;
  // The only back end here that answers true.
  bool marks_uncited_unverified() const override { return true; }
  std::string peer_name() const override { return "Your server at " + address_.authority; }
  Result<AnswerOutput> answer_with_cancel(std::string_view system, std::string_view user, const CancelFlag& cancel,
                                          const DeltaSink& sink) const override;
  // Worked out from the endpoint on each call, so there is no stored figure to keep in step with
  // context_tokens.
  std::optional<int64_t> excerpt_budget() const override { return own_server_excerpt_budget(endpoint_.context_tokens); }

  const store::ModelEndpoint& endpoint() const { return endpoint_; }
  const store::endpoints::EndpointAddress& address() const { return address_; }
  // A borrowed pointer, possibly null, that callers must test. The provider keeps its share of the
  // store, so the pointer holds for as long as the provider does.
  store::SecretStore* secrets() const { return secrets_.get(); }

  // Characters of excerpts that fit a context of this many tokens beside the
  // answer's system text and room for the reply; at least 384.
  static int64_t own_server_excerpt_budget(int64_t context_tokens);

 private:
  store::ModelEndpoint endpoint_;
  // Its parts have separate uses: connect_url for the request, authority for labels and messages,
  // and origin, together with the endpoint's id, for finding the key.
  store::endpoints::EndpointAddress address_;
  std::shared_ptr<store::SecretStore> secrets_;
};

// The exchange of the own-server back end; the model-server check calls it too.
Result<AnswerOutput> own_server_chat(const OwnServerProvider& provider, std::string_view system,
                                     std::string_view user, const CancelFlag& cancel, const DeltaSink& sink);

// The back end with neither vendor nor vendor label, so proposed edits made with it write nothing
// to the ledger.
class OnDeviceProvider : public AnswerProvider {
 public:
  explicit OnDeviceProvider(std::filesystem::path helper) : helper_(std::move(helper)) {}
  std::string id() const override { return "apple-on-device"; }
  std::optional<std::string> model_name() const override { return std::nullopt; }
  std::optional<store::Vendor> vendor() const override { return std::nullopt; }
  std::optional<std::string> vendor_label() const override { return std::nullopt; }
  // Reports ready without looking at the helper, so a problem with it can show only once an answer
  // is asked for.
  Status check_ready() const override { return {}; }
  bool marks_uncited_unverified() const override { return false; }
  std::string peer_name() const override { return std::string(kOnDevicePeer); }
  Result<AnswerOutput> answer_with_cancel(std::string_view system, std::string_view user, const CancelFlag& cancel,
                                          const DeltaSink& sink) const override;
  // Fixed, whatever the settings say. For a proposed edit, a note and instruction of 1200
  // characters together pass and 1201 are refused.
  std::optional<int64_t> excerpt_budget() const override { return kOnDeviceExcerptBudget; }

  const std::filesystem::path& helper() const { return helper_; }

 private:
  std::filesystem::path helper_;
};

}  // namespace bm::ask
