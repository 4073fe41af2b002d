// The five provider records and the catalogue built from them.
#include "audio/provider_catalogue.h"

#include <fmt/format.h>

namespace bm::audio {

namespace {

using store::Vendor;

// Sizes are the model files of the pinned whisper.cpp release.
const std::vector<SpeechModelInfo>& whisper_models() {
  // Built once on the first call and never changed afterwards, so the record made by local_info
  // and the span returned by whisper_catalogue draw on the same entries, and that span stays valid
  // for the rest of the program. The price is zero because these models run on the user's own
  // machine.
  static const std::vector<SpeechModelInfo> models = {
      {"large-v3-turbo", "Whisper Large v3 Turbo (1.6 GB, best)",
       ModelDownload{"ggml-large-v3-turbo.bin", 1'624'555'275}, 0.0f},
      {"small", "Whisper Small (488 MB, faster)", ModelDownload{"ggml-small.bin", 487'601'967}, 0.0f},
      {"base", "Whisper Base (148 MB, fastest)", ModelDownload{"ggml-base.bin", 147'951'465}, 0.0f},
  };
  return models;
}

// No vendor is set here, and that absence does the work: catalogue_entry then reports a null
// vendor, a null disclosure and isCloud as false.
ProviderInfo local_info() {
  ProviderInfo p;
  p.kind = TranscribeProviderKind::Local;
  p.label = "On-device Whisper";
  p.note =
      "Runs entirely on this computer — no key, no cost, nothing uploaded. The first run downloads the "
      "model once, then works offline.";
  // This must stay the id of an entry in whisper_models, and of its first one, because the header
  // promises that the default comes first.
  p.default_model = "large-v3-turbo";
  p.models = whisper_models();
  p.upload_limit = kUnlimitedUpload;
  p.takes_samples = true;
  return p;
}

// The cloud models carry no download, so their downloadBytes come out as null. The last number of
// each is the price in US dollars per hour, for example 0.04 for the turbo model.
ProviderInfo groq_info() {
  ProviderInfo p;
  p.payload = "audio";
  p.key_url = "https://console.groq.com/keys";
  p.kind = TranscribeProviderKind::Groq;
  p.label = "Groq (Whisper)";
  p.note = "Fastest and cheapest cloud option. No speaker labels.";
  p.default_model = "whisper-large-v3-turbo";
  p.models = {{"whisper-large-v3-turbo", "Whisper Large v3 Turbo", std::nullopt, 0.04f},
              {"whisper-large-v3", "Whisper Large v3 (higher accuracy)", std::nullopt, 0.111f}};
  p.upload_limit = kUploadLimit24MiB;
  p.vendor = Vendor::Groq;
  p.needs_key = true;
  return p;
}

// No models are listed, so the catalogue entry carries an empty array. A reader of the catalogue
// must therefore accept a provider that needs a key but offers no built-in choice.
ProviderInfo openai_info() {
  ProviderInfo p;
  p.payload = "audio";
  p.key_url = "https://platform.openai.com/api-keys";
  p.kind = TranscribeProviderKind::Openai;
  p.label = "OpenAI";
  p.note =
      "Needs a platform key — a ChatGPT or Codex login will not work. The model list is read from "
      "your own account.";
  p.upload_limit = kUploadLimit24MiB;
  p.vendor = Vendor::Openai;
  p.needs_key = true;
  return p;
}

// This is the one record that sets diarizes. The flag belongs to the provider, not to the model,
// so a model added here is announced as labelling speakers too.
ProviderInfo deepgram_info() {
  ProviderInfo p;
  p.payload = "audio";
  p.key_url = "https://console.deepgram.com/";
  p.kind = TranscribeProviderKind::Deepgram;
  p.label = "Deepgram";
  p.note = "The only option here that labels who is speaking. Use it for meetings.";
  p.default_model = "nova-3";
  p.models = {{"nova-3", "Nova-3 (diarized)", std::nullopt, 0.26f},
              {"nova-2", "Nova-2 (diarized)", std::nullopt, 0.26f}};
  p.upload_limit = kUploadLimit180MiB;
  p.vendor = Vendor::Deepgram;
  p.needs_key = true;
  p.diarizes = true;
  return p;
}

// The payload is set but there is no vendor, so catalogue_entry writes no disclosure for it. The
// missing vendor also means that cloud_consent_error asks for nothing and build_usage_record makes
// no entry.
ProviderInfo own_server_info() {
  ProviderInfo p;
  p.payload = "audio";
  p.kind = TranscribeProviderKind::OwnServer;
  p.label = "Your own server";
  p.note =
      "Any server that answers /audio/transcriptions — LocalAI, speaches, a remote whisper.cpp. "
      "Ollama, LM Studio and MLX-LM serve chat only. No speaker labels.";
  p.upload_limit = kUploadLimit24MiB;
  return p;
}

// The records are built on the first call and live until the program ends, which is why
// provider_info_for can hand out plain references to them.
const std::vector<ProviderInfo>& all_infos() {
  // In the order of the kinds, so a kind's index finds its record.
  static const std::vector<ProviderInfo> infos = {local_info(), groq_info(), openai_info(),
                                                  deepgram_info(), own_server_info()};
  return infos;
}

// Turns one record into the object the settings views read. Optional values are written as null
// and not left out, so each entry has the same members whatever the provider.
Json catalogue_entry(const ProviderInfo& p) {
  Json o = Json::object();
  o["id"] = provider_id(p);
  serialize_transcribe_provider_field(o, "provider", p.kind);
  o["label"] = p.label;
  o["vendor"] = p.vendor ? serialize_vendor(*p.vendor) : Json(nullptr);
  o["needsKey"] = p.needs_key;
  o["keyUrl"] = json_opt(p.key_url);
  o["diarizes"] = p.diarizes;
  // Cloud means having a vendor, the same test that cloud_consent_error applies, so the views and
  // the consent rule cannot disagree.
  o["isCloud"] = p.vendor.has_value();
  // The sentence names the vendor and the payload: a payload of "audio" ends it with "receives the
  // audio of this recording."
  o["disclosure"] = p.vendor ? Json(fmt::format("{} receives the {} of this recording.",
                                                store::vendor_display_name(*p.vendor),
                                                p.payload.value_or("audio")))
                             : Json(nullptr);
  o["note"] = p.note;
  o["defaultModel"] = p.default_model;
  Json models = Json::array();
  for (const auto& m : p.models) {
    Json e = Json::object();
    e["id"] = m.id;
    e["label"] = m.label;
    // A float put in directly would be widened to double, where 0.04f is about 0.0399999991.
    e["usdPerHour"] = json_f32(m.usd_per_hour);
    e["downloadBytes"] = m.download ? Json(m.download->bytes) : Json(nullptr);
    models.push_back(std::move(e));
  }
  o["models"] = std::move(models);
  return o;
}

}  // namespace

std::string_view provider_id(const ProviderInfo& info) { return store::to_text(info.kind); }

// The kind's numeric value is the index, so the enum and the list in all_infos must keep the same
// order. A value past the end throws std::out_of_range from at().
const ProviderInfo& provider_info_for(TranscribeProviderKind kind) {
  return all_infos().at(static_cast<size_t>(kind));
}

std::span<const SpeechModelInfo> whisper_catalogue() { return whisper_models(); }

Json providers_list() {
  Json out = Json::array();
  // The kinds are named one by one, so a new provider needs a place here as well as its record in
  // all_infos.
  for (auto kind : {TranscribeProviderKind::Local, TranscribeProviderKind::Groq,
                    TranscribeProviderKind::Openai, TranscribeProviderKind::Deepgram})
    out.push_back(catalogue_entry(provider_info_for(kind)));
  return out;
}

void serialize_transcribe_provider_field(Json& object, std::string_view key,
                                         TranscribeProviderKind kind) {
  object[std::string(key)] = store::to_text(kind);
}

Json serialize_vendor(store::Vendor vendor) { return store::vendor_id(vendor); }

}  // namespace bm::audio
