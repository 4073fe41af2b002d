// The back ends' small answers and the requests of the HTTP ones.
#include "ask/providers.h"

#include <algorithm>
#include <cstdint>

#include "ask/chat_stream.h"
#include "ask/prompt.h"
#include "store/text_trim.h"

namespace bm::ask {

namespace {

// Signed overflow is undefined in C++, so the result is held at the end it would have passed:
// INT64_MIN minus 1 stays INT64_MIN, and INT64_MAX minus -1 stays INT64_MAX.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? INT64_MIN : INT64_MAX;
  return out;
}

// Tests readiness by really reading the key and then dropping it. The request reads it again, so
// success here does not promise that the later read succeeds.
Status vendor_key_readable(store::SecretStore* secrets, store::Vendor vendor) {
  if (!secrets) return fail(AppError::no_credential(std::string(store::vendor_display_name(vendor))));
  BM_TRY(auto key, store::read_secret(*secrets, vendor));
  (void)key;
  return {};
}

bool blank(std::string_view text) { return store::trim_unicode_space(text).empty(); }

}  // namespace

Status OpenAiCompatibleProvider::check_ready() const { return vendor_key_readable(secrets_.get(), vendor_); }

Result<AnswerOutput> OpenAiCompatibleProvider::answer_with_cancel(std::string_view system, std::string_view user,
                                                                  const CancelFlag& cancel,
                                                                  const DeltaSink& sink) const {
  // Comes first, so a request that is already cancelled reads no key and opens no connection.
  if (cancel.is_set()) return fail(AppError::cancelled());
  if (!secrets_) return fail(AppError::no_credential(std::string(store::vendor_display_name(vendor_))));
  // Read for each request and held in a local, so the provider object itself stores no key.
  BM_TRY(std::string key, store::read_secret(*secrets_, vendor_));
  StreamRequest req;
  req.request = net::Request::post_json(base_address_ + "/chat/completions", chat_completions_body(model_, system, user));
  req.request.add_header("Authorization", "Bearer " + key, /*secret=*/true);
  req.peer_name = peer_name();
  req.hide_peer_errors = false;
  req.dialect = StreamDialect::ChatCompletions;
  req.silence_limit = silence_limit();
  return read_chat_stream(req, cancel, sink);
}

Status AnthropicProvider::check_ready() const { return vendor_key_readable(secrets_.get(), store::Vendor::Anthropic); }

Result<AnswerOutput> AnthropicProvider::answer_with_cancel(std::string_view system, std::string_view user,
                                                           const CancelFlag& cancel, const DeltaSink& sink) const {
  if (cancel.is_set()) return fail(AppError::cancelled());
  if (!secrets_) return fail(AppError::no_credential(std::string(store::vendor_display_name(store::Vendor::Anthropic))));
  BM_TRY(std::string key, store::read_secret(*secrets_, store::Vendor::Anthropic));
  StreamRequest req;
  req.request.method = "POST";
  // The configured address is the complete URL; unlike the chat completions back ends, nothing is
  // appended to it.
  req.request.url = messages_address_;
  req.request.add_header("x-api-key", key, /*secret=*/true);
  req.request.add_header("anthropic-version", "2023-06-01");
  req.request.add_header("content-type", "application/json");
  req.request.body = messages_body(model_, system, user);
  req.peer_name = peer_name();
  req.hide_peer_errors = false;
  req.dialect = StreamDialect::Messages;
  req.silence_limit = silence_limit();
  return read_chat_stream(req, cancel, sink);
}

std::optional<std::string> OwnServerProvider::model_name() const {
  // A name made only of white space counts as none, but any other name is returned untrimmed.
  if (blank(endpoint_.model)) return std::nullopt;
  return endpoint_.model;
}

Status OwnServerProvider::check_ready() const {
  if (blank(endpoint_.model)) return fail(AppError::msg(kNoModelChosenText));
  // With no secret store the server is still ready, because the chat then goes out without an
  // Authorization header. A store that fails to read is an error.
  if (!secrets_) return {};
  BM_TRY(auto key, store::read_endpoint_key(*secrets_, endpoint_.id, address_.origin));
  (void)key;
  return {};
}

// Counts three characters to a token in both directions. With 1,564 characters of system text the
// overhead is 522 tokens, so a context of 4096 leaves 4096 - 522 - 1024 = 2550 tokens, or 7650
// characters.
int64_t OwnServerProvider::own_server_excerpt_budget(int64_t context_tokens) {
  const int64_t overhead = char_count(ASK_SYSTEM_TEXT) / 3 + 1;
  int64_t room = saturating_sub(saturating_sub(context_tokens, overhead), 1024);
  int64_t budget = 0;
  // The floor of 128 tokens catches small, zero and negative contexts: 1000 would leave -546 and
  // gives 384 characters. A product too large for the type becomes INT64_MAX.
  if (__builtin_mul_overflow(std::max<int64_t>(room, 128), int64_t{3}, &budget)) return INT64_MAX;
  return budget;
}

Result<AnswerOutput> OwnServerProvider::answer_with_cancel(std::string_view system, std::string_view user,
                                                           const CancelFlag& cancel, const DeltaSink& sink) const {
  return own_server_chat(*this, system, user, cancel, sink);
}

Result<AnswerOutput> own_server_chat(const OwnServerProvider& provider, std::string_view system, std::string_view user,
                                     const CancelFlag& cancel, const DeltaSink& sink) {
  if (cancel.is_set()) return fail(AppError::cancelled());
  const auto& endpoint = provider.endpoint();
  const auto& address = provider.address();
  // Repeated from check_ready because this function can be called without it, and the body needs a
  // model.
  if (blank(endpoint.model)) return fail(AppError::msg(kNoModelChosenText));
  StreamRequest req;
  // connect_url is the base address with its host in ASCII.
  req.request = net::Request::post_json(address.connect_url + "/chat/completions",
                                        chat_completions_body(endpoint.model, system, user));
  // Stays empty when there is no store, and then no Authorization header is added.
  std::optional<std::string> key;
  if (auto* secrets = provider.secrets(); secrets) {
    BM_TRY(key, store::read_endpoint_key(*secrets, endpoint.id, address.origin));
  }
  if (key) req.request.add_header("Authorization", "Bearer " + *key, /*secret=*/true);
  req.peer_name = provider.peer_name();
  // Set here and not for the vendor back ends, whose requests pass false.
  req.hide_peer_errors = true;
  req.dialect = StreamDialect::ChatCompletions;
  req.silence_limit = provider.silence_limit();
  return read_chat_stream(req, cancel, sink);
}

}  // namespace bm::ask
