// The streamed chat reader on net::HttpClient: the client polls the cancel
// flag every 25 ms while it waits, and the body sink cuts lines, picks
// "data:" events and hands answer text on before the next line is read.
#include "ask/chat_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "net/status_reason.h"
#include "net/transport_error.h"

namespace bm::ask {

namespace {

// A failed status's body is read for its error message up to this size.
constexpr size_t kErrorBodyLimit = 1 << 20;

uint64_t token_count(const Json& usage, const char* preferred, const char* fallback) {
  auto read = [](const Json& v) -> std::optional<uint64_t> {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) return 0;  // negative
    return std::nullopt;
  };
  if (auto it = usage.find(preferred); it != usage.end())
    if (auto n = read(*it)) return *n;
  if (auto it = usage.find(fallback); it != usage.end())
    if (auto n = read(*it)) return *n;
  return 0;
}

// The answer text an event carries in its dialect, or none.
std::optional<std::string_view> event_text(const Json& event, StreamDialect dialect) {
  const Json* holder = &event;
  if (dialect == StreamDialect::ChatCompletions) {
    auto choices = event.find("choices");
    if (choices == event.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
      return std::nullopt;
    holder = &(*choices)[0];
  }
  auto delta = holder->find("delta");
  if (delta == holder->end() || !delta->is_object()) return std::nullopt;
  auto text = delta->find(dialect == StreamDialect::ChatCompletions ? "content" : "text");
  if (text == delta->end() || !text->is_string()) return std::nullopt;
  const auto& s = text->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return std::string_view(s);
}

bool is_vendor_name(std::string_view name, store::Vendor& out) {
  for (store::Vendor v : {store::Vendor::Anthropic, store::Vendor::Openai, store::Vendor::Groq, store::Vendor::Deepgram})
    if (store::vendor_display_name(v) == name) {
      out = v;
      return true;
    }
  return false;
}

// One reply's reading state.
class StreamReader {
 public:
  StreamReader(const StreamRequest& request, const CancelFlag& cancel, const DeltaSink& sink)
      : req_(request), cancel_(cancel), sink_(sink) {}

  Status take(std::string_view piece) {
    if (body_start_.size() < kBodyStartBytes) {
      // From the first byte that is not white space, so a reply of blanks
      // alone reads as empty.
      std::string_view rest = piece;
      if (body_start_.empty())
        while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
      body_start_.append(rest.substr(0, kBodyStartBytes - body_start_.size()));
    }
    // Only the new bytes can hold a newline the last pass did not see.
    size_t scan = pending_.size();
    pending_.append(piece);
    size_t start = 0;
    for (;;) {
      size_t nl = pending_.find('\n', scan);
      if (nl == std::string::npos) break;
      auto handled = line(std::string_view(pending_).substr(start, nl + 1 - start));
      start = scan = nl + 1;
      if (!handled) {
        pending_.erase(0, start);
        return handled;
      }
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxAnswerLineBytes) return fail(oversize_error(req_.peer_name, kMaxAnswerLineBytes));
    return {};
  }

  // `content_type` is the reply's header (none when it sent none).
  Status finish(const std::optional<std::string>& content_type) {
    if (!pending_.empty()) {
      std::string last = std::move(pending_);
      pending_.clear();
      BM_TRY_STATUS(line(last));
    }
    // A 200 that carries no answer (a router's login page, a completion sent
    // whole as JSON) is the server's failure, never an empty answer: callers
    // would store or show nothing as if it were the reply.
    if (!text_.empty()) return {};
    std::string_view what = saw_event_ ? "a stream with no text in it" : reply_kind(content_type);
    return fail(AppError::msg(fmt::format("{}: no answer came back, only {}.", req_.peer_name, what)));
  }

  AnswerOutput output() && {
    AnswerOutput out;
    out.text = std::move(text_);
    if (usage_.input_tokens + usage_.output_tokens > 0) out.usage = usage_;
    return out;
  }

 private:
  Status line(std::string_view raw) {
    if (cancel_.is_set()) return fail(AppError::cancelled());
    if (raw.size() > kMaxAnswerLineBytes + 2) return fail(oversize_error(req_.peer_name, kMaxAnswerLineBytes));
    if (!utf8_valid(raw))
      return fail(AppError::msg(
          fmt::format("{}: its reply could not be read, because it is not valid UTF-8 text.", req_.peer_name)));
    if (raw.ends_with('\n')) raw.remove_suffix(1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (raw.size() <= 4 || !raw.starts_with("data:")) return {};
    std::string_view payload = raw.substr(5);
    while (!payload.empty() && is_ascii_space(payload.front())) payload.remove_prefix(1);
    while (!payload.empty() && is_ascii_space(payload.back())) payload.remove_suffix(1);
    if (payload.empty()) return {};
    saw_event_ = true;
    if (payload == "[DONE]") return {};
    Json event = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (event.is_discarded() || !event.is_object()) return {};
    if (auto error = event.find("error"); error != event.end()) {
      if (req_.hide_peer_errors)
        return fail(AppError::msg(req_.peer_name + ": it reported an error part-way through the answer"));
      if (error->is_object())
        if (auto m = error->find("message"); m != error->end() && m->is_string())
          return fail(AppError::msg(m->get<std::string>()));
      return fail(AppError::msg("stream error"));
    }
    accumulate_usage(event, usage_);
    if (auto text = event_text(event, req_.dialect)) {
      if (text_.size() + text->size() > kMaxAnswerBytes) return fail(oversize_error(req_.peer_name, kMaxAnswerBytes));
      text_.append(*text);
      if (sink_) sink_(*text);
    }
    return {};
  }

  static bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

  // What came back in place of an event stream, in the user's words. Only
  // the type and the first bytes are looked at, and nothing of them is
  // quoted, so an own server's words still never reach the user.
  std::string_view reply_kind(const std::optional<std::string>& content_type) const {
    std::string type = ascii_lower(content_type.value_or(""));
    std::string_view start(body_start_);
    // Whatever type it claims, a reply with nothing in it is empty.
    if (start.empty()) return "an empty reply";
    if (type.find("html") != std::string::npos || start.starts_with('<')) return "a web page";
    if (type.find("json") != std::string::npos || start.starts_with('{') || start.starts_with('['))
      return "JSON without a stream";
    return "something that is not a stream of events";
  }

  static constexpr size_t kBodyStartBytes = 64;

  const StreamRequest& req_;
  const CancelFlag& cancel_;
  const DeltaSink& sink_;
  std::string pending_;
  std::string text_;
  std::string body_start_;
  bool saw_event_ = false;
  TokenUsage usage_;
};

}  // namespace

namespace {

Result<net::HttpClient> client_with(std::function<bool()> cancelled) {
  // libcurl counts in milliseconds held in a long; about 24 days is "never".
  constexpr std::chrono::milliseconds kNever{std::numeric_limits<int32_t>::max()};
  net::ClientOptions options;
  options.redirects = net::RedirectPolicy::None;
  options.timeout = kNever;
  options.connect_timeout = kNever;
  options.cancelled = std::move(cancelled);
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return fail(AppError::msg(client.error().text()));
  return client;
}

}  // namespace

Result<net::HttpClient> answer_http_client() { return client_with(nullptr); }

AppError silence_error(std::string_view peer_name, std::chrono::milliseconds limit) {
  // Whole minutes, rounded up; the limits in use are whole minutes anyway.
  int64_t minutes = std::max<int64_t>(1, (limit.count() + 59'999) / 60'000);
  return AppError::msg(fmt::format("{}: it sent nothing for {}, so Brindlemoor stopped waiting.", peer_name,
                                   net::duration_words(std::chrono::minutes(minutes))));
}

AppError oversize_error(std::string_view peer_name, size_t cap_bytes) {
  return AppError::msg(
      fmt::format("{}: it sent more than {} MB, so the answer was stopped.", peer_name, cap_bytes >> 20));
}

void wait_until_cancelled(const CancelFlag& cancel) {
  while (!cancel.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

std::string http_failure_text(store::Vendor vendor, const net::ReplyHead& head, std::string_view body) {
  const int status = head.status;
  std::string name(store::vendor_display_name(vendor));
  if (auto reason = net::http_status_reason(head)) return name + ": " + *reason;
  Json parsed = Json::parse(body.begin(), body.end(), nullptr, false);
  if (parsed.is_object())
    if (auto e = parsed.find("error"); e != parsed.end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return name + ": " + m->get<std::string>();
  return fmt::format("{}: HTTP {}", name, status);
}

void accumulate_usage(const Json& event, TokenUsage& running) {
  const Json* usage = nullptr;
  if (auto u = event.find("usage"); u != event.end()) {
    usage = &*u;
  } else if (auto m = event.find("message"); m != event.end() && m->is_object()) {
    if (auto mu = m->find("usage"); mu != m->end()) usage = &*mu;
  }
  if (!usage || !usage->is_object()) return;
  running.input_tokens = std::max(running.input_tokens, token_count(*usage, "input_tokens", "prompt_tokens"));
  running.output_tokens = std::max(running.output_tokens, token_count(*usage, "output_tokens", "completion_tokens"));
}

std::string chat_completions_body(std::string_view model, std::string_view system, std::string_view user) {
  // Members in byte-wise order, as every request body is written.
  Json body = Json::object();
  body["messages"] = Json::array({Json{{"content", std::string(system)}, {"role", "system"}},
                                  Json{{"content", std::string(user)}, {"role", "user"}}});
  body["model"] = std::string(model);
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  return json_text(body);
}

std::string messages_body(std::string_view model, std::string_view system, std::string_view user) {
  Json body = Json::object();
  body["max_tokens"] = 2048;
  body["messages"] = Json::array({Json{{"content", std::string(user)}, {"role", "user"}}});
  body["model"] = std::string(model);
  body["stream"] = true;
  body["system"] = std::string(system);
  return json_text(body);
}

Result<AnswerOutput> read_chat_stream(const StreamRequest& request, const CancelFlag& cancel, const DeltaSink& sink) {
  if (cancel.is_set()) return fail(AppError::cancelled());
  // The client asks every 25 ms whether to stop: for a cancel, or because
  // the peer has sent nothing for longer than the silence limit.
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> last_heard{Clock::now().time_since_epoch().count()};
  std::atomic<bool> fell_silent{false};
  auto heard = [&last_heard] { last_heard.store(Clock::now().time_since_epoch().count()); };
  auto stop = [&cancel, &last_heard, &fell_silent, limit = request.silence_limit] {
    if (cancel.is_set()) return true;
    if (limit && Clock::now() - Clock::time_point(Clock::duration(last_heard.load())) > *limit) {
      fell_silent.store(true);
      return true;
    }
    return false;
  };
  BM_TRY(net::HttpClient client, client_with(stop));

  StreamReader reader(request, cancel, sink);
  std::string error_body;
  // The body of a failed status is read (to a cap) only for a cloud vendor's
  // own message; the own server's words are never shown, so never read.
  auto choose = [&](const net::ReplyHead& head) -> net::BodySink {
    heard();
    if (head.status >= 200 && head.status <= 299)
      return [&reader, &heard](std::string_view piece) {
        heard();
        return reader.take(piece);
      };
    if (request.hide_peer_errors) return [](std::string_view) -> Status { return fail(AppError::msg("not read")); };
    return [&error_body, &heard](std::string_view piece) -> Status {
      heard();
      if (error_body.size() + piece.size() > kErrorBodyLimit) return fail(AppError::msg("not read"));
      error_body.append(piece);
      return {};
    };
  };
  auto sent = client.send(request.request, net::SinkForHead(choose));
  if (cancel.is_set()) return fail(AppError::cancelled());
  if (fell_silent.load()) return fail(silence_error(request.peer_name, *request.silence_limit));
  if (!sent) {
    if (sent.error().kind() == ErrorKind::Cancelled) return fail(AppError::cancelled());
    return fail(AppError::msg(net::transport_error_text(request.peer_name, sent.error(), request.request.url)));
  }
  int status = sent->head.status;
  if (status < 200 || status > 299) {
    store::Vendor vendor{};
    if (!request.hide_peer_errors && is_vendor_name(request.peer_name, vendor))
      return fail(AppError::msg(http_failure_text(vendor, sent->head, error_body)));
    auto reason = net::http_status_reason(sent->head);
    return fail(AppError::msg(request.peer_name + ": " + (reason ? *reason : fmt::format("it answered HTTP {}", status))));
  }
  // Named like a failed send: a reply that broke off is the peer's too.
  if (sent->body_error)
    return fail(net::named_transport_error(request.peer_name, *sent->body_error, request.request.url));
  BM_TRY_STATUS(reader.finish(sent->head.header("content-type")));
  return std::move(reader).output();
}

}  // namespace bm::ask
