// The choice of answering back end, the consents it reads, and the ledger
// entry every model use leaves on the notes it saw.
#include "ask/answer_provider.h"

#include <fmt/format.h>

#include "ask/citations.h"
#include "ask/providers.h"
#include "core/clock.h"
#include "store/documents.h"
#include "store/endpoints.h"
#include "store/text_trim.h"

namespace bm::ask {

namespace {

// Turns the settings and the sources' sending permissions into one back end, or into an error
// naming who refuses. The consent builders reduce a source, a note or the whole archive to a yes
// or no per destination plus the refusers' names; choose_answer_provider checks the matching
// answer before constructing any back end but the on-device one, and scope_of joins the names for
// the error. The ledger half has two steps: text_use_entry prepares an entry without units, and
// settle_text_use supplies the tokens once usage is known.
std::string scope_of(const std::vector<std::string>& refusers) {
  if (refusers.empty()) return "this source";
  return fmt::format("{}", fmt::join(refusers, ", "));
}

}  // namespace

std::string model_label(const AnswerProvider& provider) {
  if (auto model = provider.model_name()) return fmt::format("{} \u00b7 {}", provider.id(), *model);
  return provider.id();
}

Result<AnswerProviderPtr> choose_answer_provider(const store::Settings& settings, const AnswerConsent& consent,
                                                 std::filesystem::path helper_path,
                                                 std::shared_ptr<store::SecretStore> secrets,
                                                 const AnswerAddresses& addresses) {
  using K = store::AnswerProviderKind;
  // The on-device back end is returned before any consent is read, so a refusal never blocks it.
  // The other kinds can fail here before anything is constructed.
  switch (settings.answer_provider) {
    case K::Local:
      return AnswerProviderPtr(std::make_unique<OnDeviceProvider>(std::move(helper_path)));
    case K::Anthropic:
    case K::Openai:
    case K::Groq: {
      // The three vendors share one permission, so the vendor is worked out here only to name it
      // in the error. The refusers can be empty while the answer is no, when no source of the
      // archive counted; the error then says "this source".
      if (!consent.cloud_answer) {
        store::Vendor v = settings.answer_provider == K::Anthropic ? store::Vendor::Anthropic
                          : settings.answer_provider == K::Openai  ? store::Vendor::Openai
                                                                   : store::Vendor::Groq;
        return fail(AppError::consent_required(std::string(store::vendor_display_name(v)),
                                               scope_of(consent.cloud_refusers)));
      }
      if (settings.answer_provider == K::Anthropic)
        return AnswerProviderPtr(std::make_unique<AnthropicProvider>(addresses.anthropic_messages,
                                                                     settings.anthropic_model, std::move(secrets)));
      if (settings.answer_provider == K::Openai)
        return AnswerProviderPtr(std::make_unique<OpenAiCompatibleProvider>(addresses.openai, settings.openai_model,
                                                                            store::Vendor::Openai, std::move(secrets)));
      return AnswerProviderPtr(std::make_unique<OpenAiCompatibleProvider>(addresses.groq, settings.groq_model,
                                                                          store::Vendor::Groq, std::move(secrets)));
    }
    case K::OwnServer: {
      if (!settings.answer_endpoint_id)
        return fail(AppError::msg("No model server is chosen. Pick one in Settings \u2192 Answering."));
      const store::ModelEndpoint* found = nullptr;
      for (const auto& e : settings.model_endpoints)
        if (e.id == *settings.answer_endpoint_id) {
          found = &e;
          break;
        }
      if (!found)
        return fail(AppError::msg("That model server is no longer set up. Pick one in Settings \u2192 Answering."));
      // A copy, because settings is const and the back end takes the endpoint over by move below.
      store::ModelEndpoint endpoint = *found;
      BM_TRY(auto address, store::endpoints::classify(endpoint.base_url));
      // The address decides which permission counts: a server on loopback needs own_server_answer,
      // while one at any other address needs cloud_answer, as a vendor does. An address that
      // classify rejects has already returned by now.
      bool loopback = address.klass == store::endpoints::EndpointClass::Loopback;
      bool allowed = loopback ? consent.own_server_answer : consent.cloud_answer;
      if (!allowed)
        return fail(AppError::consent_required("your server at " + address.authority,
                                               scope_of(loopback ? consent.own_server_refusers : consent.cloud_refusers)));
      // A model name of nothing but blanks counts as none. This follows the permission check, so a
      // refused server reports the refusal first.
      if (store::trim_unicode_space(endpoint.model).empty()) return fail(AppError::msg(kNoModelChosenText));
      return AnswerProviderPtr(
          std::make_unique<OwnServerProvider>(std::move(endpoint), std::move(address), std::move(secrets)));
    }
  }
  return fail(AppError::msg("unknown answer provider"));
}

Status require_answer_text(const AnswerProvider& provider, std::string_view text) {
  if (has_words(text)) return {};
  return fail(AppError::msg(provider.peer_name() + " sent an empty answer"));
}

AnswerConsent source_answer_consent(const store::Source& source) {
  AnswerConsent c;
  c.cloud_answer = source.cloud_answer;
  c.own_server_answer = source.own_server_answer;
  if (!source.cloud_answer) c.cloud_refusers.push_back(source.display_name);
  if (!source.own_server_answer) c.own_server_refusers.push_back(source.display_name);
  return c;
}

AnswerConsent note_answer_consent(const store::DocumentAndSource& note) {
  AnswerConsent c;
  c.cloud_answer = note.source.cloud_answer;
  c.own_server_answer = note.source.own_server_answer;
  c.cloud_refusers = note.refusers(&store::Source::cloud_answer);
  c.own_server_refusers = note.refusers(&store::Source::own_server_answer);
  return c;
}

// One counted source that refuses turns the whole archive's answer to no: with A allowing cloud
// and B refusing it, cloud_refusers is {B} and cloud_answer is false. Sources that fail
// enabled_or_holding_notes are passed over and neither refuse nor grant.
AnswerConsent archive_answer_consent(const std::vector<store::Source>& sources) {
  AnswerConsent c;
  bool any = false;
  for (const auto& s : sources) {
    if (!store::enabled_or_holding_notes(s)) continue;
    any = true;
    if (!s.cloud_answer) c.cloud_refusers.push_back(s.display_name);
    if (!s.own_server_answer) c.own_server_refusers.push_back(s.display_name);
  }
  // Without the test of any, an archive with no counted source would read as consent, since its
  // refuser lists are empty too.
  c.cloud_answer = any && c.cloud_refusers.empty();
  c.own_server_answer = any && c.own_server_refusers.empty();
  return c;
}

std::string vendor_display_name(std::string_view stored_vendor) {
  // 7 is the length of "server:", so only the authority is left.
  if (stored_vendor.starts_with("server:")) return "your server at " + std::string(stored_vendor.substr(7));
  return std::string(stored_vendor);
}

Status record_llm_processing(store::ArchiveDb& archive, std::string_view doc_id, const store::ProcessedBy& entry) {
  auto lock = archive.lock();
  return store::append_processed_by(*lock, doc_id, entry);
}

store::ProcessedBy text_use_entry(std::string_view vendor_label, std::string_view purpose, std::string_view model) {
  store::ProcessedBy entry;
  entry.vendor = std::string(vendor_label);
  entry.payload = "text";
  entry.purpose = std::string(purpose);
  entry.at = unix_millis_now();
  entry.model = std::string(model);
  return entry;
}

Status settle_text_use(store::ArchiveDb& archive, std::string_view doc_id, std::string_view vendor_label,
                       std::string_view purpose, const TokenUsage& usage, std::string_view model) {
  uint64_t total = usage.input_tokens + usage.output_tokens;
  // Unsigned addition wraps, so a sum smaller than one of its parts means overflow: 2^64-1 input
  // and 2 output tokens give 1. That case and any sum above INT64_MAX are stored as INT64_MAX,
  // which keeps the cast below from turning negative.
  if (total < usage.input_tokens || total > static_cast<uint64_t>(INT64_MAX)) total = INT64_MAX;
  auto lock = archive.lock();
  BM_TRY_STATUS(store::append_processed_by_tx(*lock, doc_id, vendor_label, purpose, static_cast<int64_t>(total),
                                              "tokens", model));
  return {};
}

std::optional<std::string> provider_display_vendor(const AnswerProvider& provider) {
  if (auto v = provider.vendor()) return std::string(store::vendor_display_name(*v));
  if (auto label = provider.vendor_label()) return vendor_display_name(*label);
  return std::nullopt;
}

}  // namespace bm::ask
