// Reading a streamed chat reply (server-sent events) for every answering
// back end that talks HTTP: the race against the answer's cancel flag, status
// checks and their texts, line and event cutting, token counts, and where
// each dialect keeps the answer text. Back ends only build the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ask/answer_provider.h"
#include "core/json.h"
#include "net/http_client.h"

namespace bm::ask {

enum class StreamDialect { ChatCompletions, Messages };

struct StreamRequest {
  net::Request request;
  // The name error texts begin with: a vendor's display name, or "Your
  // server at {authority}".
  std::string peer_name;
  // For the user's own server: nothing the peer sends is ever shown.
  bool hide_peer_errors = false;
  StreamDialect dialect = StreamDialect::ChatCompletions;
  // No byte within this long (counted from the send, reset by every byte)
  // ends the call; none waits for ever.
  std::optional<std::chrono::milliseconds> silence_limit;
};

// A model that sends a line or a whole answer past these is stopped.
inline constexpr size_t kMaxAnswerLineBytes = size_t{1} << 20;
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

// "{peer}: it sent nothing for {n} minute(s), so Brindlemoor stopped waiting."
AppError silence_error(std::string_view peer_name, std::chrono::milliseconds limit);
// "{peer}: it sent more than {} MB, so the answer was stopped."
AppError oversize_error(std::string_view peer_name, size_t cap_bytes);

// A client for one answer: no redirects followed, no time limits.
Result<net::HttpClient> answer_http_client();

// Sends the request and reads the streamed reply; each non-empty piece of
// answer text goes to the sink as soon as its line is complete.
Result<AnswerOutput> read_chat_stream(const StreamRequest& request, const CancelFlag& cancel, const DeltaSink& sink);

// Returns once the flag is set, looking every 25 ms.
void wait_until_cancelled(const CancelFlag& cancel);

// The text of a failed status from a cloud vendor.
std::string http_failure_text(store::Vendor vendor, const net::ReplyHead& head, std::string_view body);

// Folds one event's token counts into the running counts (never down).
void accumulate_usage(const Json& event, TokenUsage& running);

// The one request body of the OpenAI kind of chat completion: the model, the
// system text then the user text, streamed with usage reported.
std::string chat_completions_body(std::string_view model, std::string_view system, std::string_view user);

// The body of an Anthropic Messages request: the system text as the system
// prompt, the user text as the one message, at most 2048 tokens, streamed.
std::string messages_body(std::string_view model, std::string_view system, std::string_view user);

}  // namespace bm::ask
