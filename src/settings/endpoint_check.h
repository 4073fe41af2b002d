// Checking a model server the user runs before they rely on it: which models
// it lists, whether a key is stored for it, whether it can transcribe, embed,
// and answer a test question with a citation. Every failure of the server
// becomes a sentence in the report instead of an error, so the settings view
// shows what worked and what did not in one answer. Nothing is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/blocking_pool.h"
#include "core/json.h"
#include "store/endpoints.h"
#include "store/secrets.h"
#include "store/settings.h"

namespace bm::settings {

struct SpeechCheck {
  std::optional<bool> supported;  // none: not known
  std::string note;
  bool operator==(const SpeechCheck&) const = default;
};

struct EmbeddingCheck {
  std::optional<bool> supported;
  std::optional<int64_t> dims;  // only with supported true
  std::string note;
  bool operator==(const EmbeddingCheck&) const = default;
};

struct EndpointCheckReport {
  store::endpoints::EndpointClass klass = store::endpoints::EndpointClass::Public;
  std::string authority;
  bool key_present = false;
  std::vector<std::string> models;  // byte order, no duplicates
  std::optional<bool> citations;
  SpeechCheck speech;
  EmbeddingCheck embedding;
  std::string note;
  bool operator==(const EndpointCheckReport&) const = default;
};

struct ModelServerCheckOptions {
  // The test question has no cancel button behind it, so a server that goes
  // quiet this long counts as having failed it.
  std::chrono::milliseconds chat_silence_limit = std::chrono::minutes(2);
  // Each step's whole time, however slowly the server trickles its bytes:
  // the listing, the transcription test and the embedding test (each with
  // its second request), and the test question. A step that runs out says
  // so in its part of the report.
  std::chrono::milliseconds request_step_limit = std::chrono::seconds(30);
  std::chrono::milliseconds chat_step_limit = std::chrono::minutes(3);
  // The program's stop, asked every few milliseconds while a request waits:
  // true ends the check at once, without a report.
  std::function<bool()> stopped;
};

// The check itself, blocking, requests one after another: /models, the key
// lookup, /audio/transcriptions, /embeddings, then the test question. Fails
// only when /models failed and neither speech nor embeddings came out true,
// and with Cancelled when the program stopped it.
Result<EndpointCheckReport> check_model_server(const store::ModelEndpoint& endpoint,
                                               const store::endpoints::EndpointAddress& address,
                                               std::shared_ptr<store::SecretStore> secrets,
                                               const ModelServerCheckOptions& options = {});

// {class, authority, keyPresent, models, citations, speech {supported, note},
//  embedding {supported, dims, note}, note}; unknown is null.
Json endpoint_check_report_to_json(const EndpointCheckReport& report);

// The endpoint_check command: the address is classified first (a refusal is
// the answer and nothing is sent), then the check runs on a thread of the
// blocking pool while the caller waits for it.
Result<Json> endpoint_check(const store::ModelEndpoint& endpoint, std::shared_ptr<store::SecretStore> secrets,
                            BlockingPool& pool, const ModelServerCheckOptions& options = {});

}  // namespace bm::settings
