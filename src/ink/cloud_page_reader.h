// The cloud page reader: a page image sent to Anthropic's Messages API with a
// fixed transcription prompt, answered with the page's text. Built once per
// ink job after the source's sending permission and the stored key are
// checked; every unusable reply becomes an error whose message the page's
// notes show.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "net/http_client.h"
#include "store/secrets.h"

namespace bm::ink {

// Reads one page image into its text.
class PageTranscriber {
 public:
  virtual ~PageTranscriber() = default;
  // The holder of the key used.
  virtual store::Vendor vendor() const = 0;
  // The model id sent with every request.
  virtual std::string model() const = 0;
  // The page's text; blocks until the reply is read.
  virtual Result<std::string> transcribe_page(std::span<const uint8_t> image, std::string_view extension) = 0;
};

// The Messages API's base address the program was built with.
extern const std::string_view kInkAnthropicBase;

// Where the Messages API is reached. The program always uses the build's
// address; tests point it at a loopback server.
struct InkCloudAddresses {
  std::string anthropic = std::string(kInkAnthropicBase);
};

inline constexpr uint64_t kMaxPageImageBytes = 5'242'880;
inline constexpr std::chrono::seconds kPageReaderTimeout{180};
inline constexpr int kPageReaderMaxTokens = 8192;

// The instruction sent with every page, byte for byte.
extern const std::string_view kPageTranscriptionPrompt;

class AnthropicPageReader final : public PageTranscriber {
 public:
  AnthropicPageReader(std::string model, std::string base, net::HttpClient client,
                      std::shared_ptr<store::SecretStore> secrets);
  store::Vendor vendor() const override { return store::Vendor::Anthropic; }
  std::string model() const override { return model_; }
  Result<std::string> transcribe_page(std::span<const uint8_t> image, std::string_view extension) override;

 private:
  std::string model_;
  std::string base_;
  net::HttpClient client_;  // shared by every request of the reader
  std::shared_ptr<store::SecretStore> secrets_;
};

// ConsentRequired {"Anthropic", "this source"} when the source's cloud
// switch is off (nothing else happens); the key's read error (NoCredential,
// Keyring); Http when the client cannot start. `cancelled`, when given, is
// polled while a request runs and ends it with Cancelled.
Result<std::unique_ptr<AnthropicPageReader>> build_ink_page_reader(
    bool cloud_transcribe, std::string model, std::shared_ptr<store::SecretStore> secrets,
    const InkCloudAddresses& addresses = {}, std::function<bool()> cancelled = {});

// The media type Anthropic is told for a page image extension (trimmed,
// ASCII lower-cased), or the Msg naming what it cannot read.
Result<std::string> page_image_media_type(std::string_view extension);

// The text inside one surrounding code fence, or the text as it came.
std::string strip_code_fence(std::string_view text);

}  // namespace bm::ink
