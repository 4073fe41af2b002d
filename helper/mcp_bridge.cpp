// The stdio bridge to the tool server. It holds no protocol logic: every
// message is posted as it came, one at a time, with the bearer token from the
// environment; only transport failures and refusals become errors of its own.
// libcurl does the HTTP, with proxies switched off since the server is local.
#include "helper/mcp_bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/json_top_level.h"
#include "core/utf8.h"
#include "helper/reply.h"
#include "helper/text_units.h"

namespace bm::helper {
namespace {

constexpr std::string_view kUsage = "usage: mcp-bridge http://127.0.0.1:<port>/mcp";
constexpr long kTimeoutSeconds = 120;
constexpr std::string_view kTokenWithControl =
    "BRINDLEMOOR_MCP_TOKEN contains a line break or another control character, so it cannot be sent. Copy the "
    "Claude Desktop setup again from Brindlemoor's Settings.";

const std::string kMessageTooLarge = fmt::format(
    "The message is larger than Brindlemoor accepts (more than {} bytes), so it was not sent.",
    kToolServerBodyLimit);

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One POST of one message; the handle is reused so the connection is kept.
class ToolServerClient {
 public:
  ToolServerClient(std::string endpoint, std::string token) : endpoint_(std::move(endpoint)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_.reset(curl_easy_init());
    curl_slist* h = nullptr;
    h = curl_slist_append(h, "Content-Type: application/json");
    h = curl_slist_append(h, "Accept: application/json, text/event-stream");
    h = curl_slist_append(h, fmt::format("Authorization: Bearer {}", token).c_str());
    h = curl_slist_append(h, "Expect:");  // no other header: never wait for 100-continue
    headers_.reset(h);
  }

  McpOutcome post(std::string_view body) {
    McpOutcome outcome;
    CURL* c = curl_.get();
    if (!c) {
      outcome.failure = "the HTTP client could not be created";
      return outcome;
    }
    std::string received;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, endpoint_.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      outcome.failure = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
      return outcome;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
    outcome.body = std::move(received);
    return outcome;
  }

 private:
  std::string endpoint_;
  std::unique_ptr<CURL, CurlDeleter> curl_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
};

// One line without its line feed (and a carriage return before it), keeping
// at most `max` + 1 bytes of it: the rest of a longer line is read and
// dropped, so an assistant that writes without end cannot make the bridge
// hold more than that. False at the end of input.
bool read_bounded_line(std::string& line, std::size_t max) {
  line.clear();
  int ch;
  bool any = false;
  while ((ch = std::getc(stdin)) != EOF) {
    any = true;
    if (ch == '\n') break;
    if (line.size() <= max) line.push_back(static_cast<char>(ch));
  }
  if (!any) return false;
  if (line.size() <= max && !line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

bool is_app_endpoint(std::string_view url) {
  // Compared as exact text: any other spelling of the address is refused.
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  std::string_view host;
  for (std::string_view candidate : {std::string_view("127.0.0.1:"), std::string_view("localhost:")}) {
    if (url.starts_with(candidate)) host = candidate;
  }
  if (host.empty()) return false;
  url.remove_prefix(host.size());
  std::size_t digits = 0;
  long port = 0;
  while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9') {
    port = port * 10 + (url[digits] - '0');
    if (port > 65535) return false;
    ++digits;
  }
  if (digits == 0 || port < 1) return false;
  return url.substr(digits) == "/mcp";
}

McpKind classify_mcp_message(std::string_view text) {
  JsonReadOptions options;
  options.all_duplicates_keep_last = true;
  options.max_depth = 512;
  auto parsed = parse_json_strict(text, options);
  McpKind malformed{McpKind::Tag::Malformed, Json(nullptr)};
  // A message the reader refuses keeps the id the assistant can match its
  // answer to, when its top level shows one.
  if (!parsed) return {McpKind::Tag::Malformed, top_level_id(text)};
  if (!parsed->is_object()) return malformed;
  const Json& msg = *parsed;
  if (msg.contains("method")) {
    auto version = msg.find("jsonrpc");
    if (version == msg.end() || !version->is_string() || version->get<std::string>() != "2.0") return malformed;
    if (!msg["method"].is_string()) return malformed;
    if (msg.contains("id")) return {McpKind::Tag::Request, msg["id"]};
    return {McpKind::Tag::Notification, Json(nullptr)};
  }
  if (msg.contains("id") && (msg.contains("result") || msg.contains("error"))) {
    return {McpKind::Tag::Notification, Json(nullptr)};
  }
  return malformed;
}

std::string mcp_error_line(const Json& id, std::string_view message) {
  Json line = Json::object();
  line["jsonrpc"] = "2.0";
  line["id"] = id;
  line["error"] = Json::object();
  line["error"]["code"] = -32000;
  line["error"]["message"] = std::string(message);
  return json_text(line);
}

std::optional<std::string> mcp_reply(const McpKind& kind, const McpOutcome& outcome) {
  if (!outcome.failure && outcome.status == 200 && outcome.body && !outcome.body->empty() &&
      utf8_valid(*outcome.body)) {
    std::string text;
    text.reserve(outcome.body->size());
    for (char ch : *outcome.body) {
      if (ch != '\n') text.push_back(ch);
    }
    return text;
  }
  if (kind.tag == McpKind::Tag::Notification) return std::nullopt;
  if (outcome.failure) {
    return mcp_error_line(kind.id, fmt::format("Brindlemoor is not reachable ({}). Open the app and check Settings "
                                               "\u2192 Answering \u2192 Claude and other AI apps.",
                                               *outcome.failure));
  }
  switch (outcome.status) {
    case 503:
      return mcp_error_line(kind.id, "Sharing with AI apps is switched off in Brindlemoor.");
    case 401:
      return mcp_error_line(kind.id,
                            "Brindlemoor refused the token. Copy the Claude Desktop setup again from Brindlemoor's "
                            "Settings; the token was probably replaced.");
    case 202:
      return std::nullopt;
    default:
      return mcp_error_line(kind.id, fmt::format("Brindlemoor answered HTTP {}.", outcome.status));
  }
}

int run_mcp_bridge(const Invocation& inv) {
  if (inv.args.empty() || !is_app_endpoint(inv.args[0])) return fail(kUsage);
  const char* env_token = std::getenv("BRINDLEMOOR_MCP_TOKEN");
  std::string_view token = env_token ? env_token : "";
  // A line break would end the Authorization header and start one of the
  // environment's choosing on every request; no other control byte belongs in
  // a header either.
  if (has_control_char(token)) return fail(kTokenWithControl);
  ToolServerClient client(inv.args[0], std::string(token));
  std::string line;
  while (read_bounded_line(line, kToolServerBodyLimit)) {
    if (line.size() > kToolServerBodyLimit) {
      // The server would refuse it unread; it is not sent at all.
      write_raw_line(mcp_error_line(top_level_id(trim_blanks(line), /*cut=*/true), kMessageTooLarge));
      continue;
    }
    std::string_view message = trim_blanks(line);
    if (message.empty()) continue;
    McpKind kind = classify_mcp_message(message);
    McpOutcome outcome = client.post(message);
    if (auto reply = mcp_reply(kind, outcome)) write_raw_line(*reply);
  }
  return 0;
}

}  // namespace bm::helper
