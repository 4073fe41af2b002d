// One page image per Messages API request. Sizes and formats are checked
// before anything leaves the machine; the key is read afresh for every
// request and sent only to the API's own origin.
#include "ink/cloud_page_reader.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/json.h"
#include "ink/line_alignment.h"
#include "store/text_trim.h"

namespace bm::ink {

// Turns one page image into text through a single blocking Messages API request.
// build_ink_page_reader checks consent and the stored key, then makes the HTTP client and hands it
// to the reader. From there transcribe_page validates the image, builds the JSON body, reads the
// key and sends the request. The raw reply goes through read_reply, which yields either the joined
// text or an error, and then through strip_code_fence. The reader changes none of its own members
// during a call, so pages do not depend on each other's order.
const std::string_view kInkAnthropicBase = BM_INK_ANTHROPIC_BASE;

// Rules 1 and 7 have counterparts in the code: strip_code_fence removes a fence that the model
// adds anyway, and read_reply accepts an empty text as a valid answer for a blank page.
const std::string_view kPageTranscriptionPrompt =
    "Transcribe every handwritten and printed word on this page.\n"
    "\n"
    "Rules:\n"
    "1. Output ONLY the transcription. No preamble, no commentary, no code fences,\n"
    "   no markdown.\n"
    "2. Preserve the page's line breaks EXACTLY. Emit one line of output for every\n"
    "   line of writing on the page, in top-to-bottom order. Never join two written\n"
    "   lines into one output line, and never split one written line across two.\n"
    "3. A word or phrase written above the line as an insertion is its own output\n"
    "   line, placed immediately before the line it was inserted into.\n"
    "4. Do not add line numbers, bullets, or indentation that is not on the page.\n"
    "5. Keep the writer's spelling, abbreviations, punctuation and capitalisation,\n"
    "   including mistakes. Do not correct anything.\n"
    "6. If a word is genuinely unreadable, write [illegible] in its place. Never\n"
    "   guess at a word you cannot see.\n"
    "7. If the page has no writing on it, output nothing at all.";

namespace {

constexpr std::string_view kAnthropicVersion = "2023-06-01";
// A reply of 8192 tokens is far below these; past them the body is cut and
// reads as an object without fields.
constexpr uint64_t kReplyLimit = 4 << 20;
constexpr uint64_t kErrorReplyLimit = 1 << 20;

// Every started group of 3 bytes becomes 4 characters, so 5 bytes give 4 * ((5 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator. The
// length is passed as an int, which holds because transcribe_page caps the image size first.
std::string base64(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The fallback stands in when the object or the key is absent or has another type, so an error
// message can be built from any reply. A string that is present but empty is returned as it is.
std::string text_or(const Json& body, const char* object, const char* key, std::string_view fallback) {
  auto o = body.find(object);
  if (o != body.end() && o->is_object()) {
    auto t = o->find(key);
    if (t != o->end() && t->is_string()) return t->get<std::string>();
  }
  return std::string(fallback);
}

bool member_is(const Json& body, const char* key, std::string_view value) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The checks run from the most general failure to the most specific, and the content is looked at
// last.
Result<std::string> read_reply(int status, const std::string& text) {
  Json body = Json::object();
  JsonReadOptions options;
  options.all_duplicates_keep_last = true;
  // A body that does not parse, or is not an object, leaves the empty object in place. A 502 with
  // an HTML page then reads "Anthropic returned 502: no message", and a 200 with one ends at "the
  // reply had no content".
  if (auto parsed = parse_json_strict(text, options); parsed && parsed->is_object()) body = std::move(*parsed);

  if (status < 200 || status > 299) {
    return fail(AppError::msg(
        fmt::format("Anthropic returned {}: {}", status, text_or(body, "error", "message", "no message"))));
  }
  // Catches an error object that arrives under a 2xx status, which the check above lets through.
  if (member_is(body, "type", "error")) {
    return fail(AppError::msg(fmt::format("Anthropic: {}", text_or(body, "error", "message", "no message"))));
  }
  // Must come before the content is read, or whatever text accompanies a refusal would be taken
  // for the page's writing.
  if (member_is(body, "stop_reason", "refusal")) {
    return fail(AppError::msg(fmt::format("Anthropic declined to read this page: {}",
                                          text_or(body, "stop_details", "explanation", "no explanation given"))));
  }
  auto content = body.find("content");
  if (content == body.end() || !content->is_array()) {
    return fail(AppError::msg("Anthropic: the reply had no content"));
  }
  // Text blocks are joined with nothing between them and other blocks are passed over. An array
  // without text gives an empty string, which is a success and not an error.
  std::string out;
  for (const Json& block : *content) {
    if (!block.is_object() || !member_is(block, "type", "text")) continue;
    if (auto t = block.find("text"); t != block.end() && t->is_string()) out += t->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace

// Takes a bare extension or a full media type, but no leading dot: " JPG " gives image/jpeg, while
// ".jpg" is refused.
Result<std::string> page_image_media_type(std::string_view extension) {
  std::string ext(store::trim_unicode_space(extension));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "png" || ext == "image/png") return std::string("image/png");
  if (ext == "jpg" || ext == "jpeg" || ext == "image/jpg" || ext == "image/jpeg") return std::string("image/jpeg");
  if (ext == "gif" || ext == "image/gif") return std::string("image/gif");
  if (ext == "webp" || ext == "image/webp") return std::string("image/webp");
  return fail(AppError::msg(fmt::format("{} is not an image format Anthropic reads (png, jpeg, gif or webp)", ext)));
}

std::string strip_code_fence(std::string_view text) {
  std::vector<std::string> lines = split_lines(text);
  // With a single line, front and back would be the same line, and a lone fence would count as
  // both opening and closing.
  if (lines.size() < 2) return std::string(text);
  std::string_view first = store::trim_unicode_space(lines.front());
  std::string_view last = store::trim_unicode_space(lines.back());
  // The opening line may carry a language tag, but the closing one must be the bare fence. A fence
  // on one side only, or with text outside it, leaves everything untouched.
  if (!first.starts_with("```") || last != "```") return std::string(text);
  std::string out;
  // Copies the lines strictly between the fences: of four lines, indexes 1 and 2 are kept and
  // joined by one newline. Two fences with nothing between them give an empty string.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i > 1) out += '\n';
    out += lines[i];
  }
  return out;
}

AnthropicPageReader::AnthropicPageReader(std::string model, std::string base, net::HttpClient client,
                                         std::shared_ptr<store::SecretStore> secrets)
    : model_(std::move(model)), base_(std::move(base)), client_(std::move(client)), secrets_(std::move(secrets)) {}

Result<std::string> AnthropicPageReader::transcribe_page(std::span<const uint8_t> image, std::string_view extension) {
  if (image.empty()) return fail(AppError::msg("the page image is empty"));
  // The limit applies to the raw bytes, before base64 adds about a third; an image of exactly
  // 5,242,880 bytes still passes.
  if (image.size() > kMaxPageImageBytes) {
    return fail(AppError::msg(fmt::format(
        "the page image is {:.1f} MB; render it smaller before sending it to Anthropic (the limit here is {} MB)",
        static_cast<double>(image.size()) / 1048576.0, kMaxPageImageBytes / 1048576)));
  }
  BM_TRY(std::string media_type, page_image_media_type(extension));

  Json source = Json::object();
  source["type"] = "base64";
  source["media_type"] = media_type;
  source["data"] = base64(image);
  Json image_block = Json::object();
  image_block["type"] = "image";
  image_block["source"] = std::move(source);
  Json text_block = Json::object();
  text_block["type"] = "text";
  text_block["text"] = kPageTranscriptionPrompt;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = Json::array({std::move(image_block), std::move(text_block)});
  Json body = Json::object();
  body["model"] = model_;
  body["max_tokens"] = kPageReaderMaxTokens;
  body["messages"] = Json::array({std::move(message)});

  BM_TRY(std::string key, store::read_secret(*secrets_, store::Vendor::Anthropic));
  // The path is appended directly, so the base address has to come without a trailing slash.
  net::Request request = net::Request::post_json(base_ + "/v1/messages", json_text(body));
  request.add_header("x-api-key", key, /*secret=*/true);
  request.add_header("anthropic-version", kAnthropicVersion);
  BM_TRY(net::CappedReply reply, client_.fetch_capped(request, kReplyLimit, kErrorReplyLimit));
  // The reply started but its body could not be read to the end. Cancelled keeps its kind so that
  // callers can tell a stop from a failure; anything else becomes an Http error with the same
  // text.
  if (reply.body_error) {
    const AppError& e = *reply.body_error;
    return fail(e.kind() == ErrorKind::Cancelled ? e : AppError::http(e.text()));
  }
  BM_TRY(std::string text, read_reply(reply.status(), reply.body));
  return strip_code_fence(text);
}

Result<std::unique_ptr<AnthropicPageReader>> build_ink_page_reader(bool cloud_transcribe, std::string model,
                                                                   std::shared_ptr<store::SecretStore> secrets,
                                                                   const InkCloudAddresses& addresses,
                                                                   std::function<bool()> cancelled) {
  if (!cloud_transcribe) return fail(AppError::consent_required("Anthropic", "this source"));
  // Reading the key here makes a missing one fail the build once, before any page is encoded or
  // sent.
  BM_TRY(std::string key, store::read_secret(*secrets, store::Vendor::Anthropic));
  (void)key;  // only that one is stored; every request reads it again
  net::ClientOptions options;
  options.redirects = net::RedirectPolicy::Follow;
  options.timeout = kPageReaderTimeout;
  options.user_agent = "Brindlemoor/0.1";
  options.cancelled = std::move(cancelled);
  BM_TRY(net::HttpClient client, net::HttpClient::create(std::move(options)));
  return std::make_unique<AnthropicPageReader>(std::move(model), addresses.anthropic, std::move(client),
                                               std::move(secrets));
}

}  // namespace bm::ink
