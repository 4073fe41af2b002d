// The Settings record: the user's preferences, one JSON object of 38 keys
// stored under "settings" in the archive's settings table. This file owns the
// record, its defaults, its written form and the strict reading rules; the
// archive side (load, the one save routine) is in settings_store.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"

namespace bm::store {

enum class Theme { Slate, Clay, Cobalt, Ivory };
enum class ReadingSize { Sm, Md, Lg };
enum class InspectorTab { Ask, Speakers, Activity };
enum class TranscribeProviderKind { Local, Groq, Openai, Deepgram, OwnServer };
enum class AnswerProviderKind { Local, Anthropic, Openai, Groq, OwnServer };
enum class InkTier { Auto, VendorOnly, VisionOnly, ForceLlm };
enum class DateFormat { Mdy, Dmy, Ymd };
enum class TimeFormat { H12, H24 };
enum class NarrateProviderKind { Local, Deepgram };
enum class EmbedProviderKind { Local, OwnServer };

// The member's written text ("slate", "own-server", "h24", ...).
std::string_view to_text(Theme v);
std::string_view to_text(ReadingSize v);
std::string_view to_text(InspectorTab v);
std::string_view to_text(TranscribeProviderKind v);
std::string_view to_text(AnswerProviderKind v);
std::string_view to_text(InkTier v);
std::string_view to_text(DateFormat v);
std::string_view to_text(TimeFormat v);
std::string_view to_text(NarrateProviderKind v);
std::string_view to_text(EmbedProviderKind v);

// A conversion tier as its text ("auto", ...) or as a map with that one key
// and a null value; anything else is a Json error in the reader's words
// ("unknown variant ...", "... expected map with a single key", "... expected
// string or map"). The settings reader uses it for "inkTier".
Result<InkTier> deserialize_ink_tier(const Json& value);

// Exactly one of the five texts ("local" ... "own-server"); anything else is
// a Json error that names the value and lists the five.
Result<TranscribeProviderKind> parse_transcribe_provider_kind(std::string_view text);

// Result of the last speech check of a model server (filled by the front end).
struct SpeechProbe {
  bool supported = false;
  std::string base_url;
  int64_t checked_at = 0;
  bool operator==(const SpeechProbe&) const = default;
};

// Result of the last embedding check of a model server.
struct EmbedProbe {
  bool supported = false;
  int64_t dims = 0;
  std::string base_url;
  std::string model;
  int64_t checked_at = 0;
  bool operator==(const EmbedProbe&) const = default;
};

// One of the user's own model servers. Its key lives in the secrets store.
// The largest context a server may claim: far past any model's, and small
// enough that the excerpt arithmetic stays well inside 64 bits.
inline constexpr int64_t kMaxContextTokens = 100'000'000;

struct ModelEndpoint {
  std::string id;
  std::string name;
  std::string base_url;
  std::string model;
  int64_t context_tokens = 0;
  std::string stt_model;
  std::optional<SpeechProbe> speech;
  std::string embed_model;
  std::string embed_query_prefix;
  std::string embed_passage_prefix;
  std::optional<EmbedProbe> embedding;
  bool operator==(const ModelEndpoint&) const = default;
};

struct Settings {
  Theme theme = Theme::Slate;
  bool translucent = false;
  ReadingSize reading_size = ReadingSize::Md;
  uint32_t sidebar_width = 216;
  uint32_t list_width = 326;
  uint32_t inspector_width = 312;
  bool inspector_open = true;
  InspectorTab inspector_tab = InspectorTab::Ask;
  bool sidebar_open = true;
  std::map<std::string, bool> source_card_expanded;  // ordered by the keys' bytes
  bool clip_shortcut_enabled = true;
  std::string clip_shortcut = "CommandOrControl+Shift+Space";
  bool clip_copy_to_clipboard = true;
  TranscribeProviderKind transcribe_provider = TranscribeProviderKind::Local;
  AnswerProviderKind answer_provider = AnswerProviderKind::Local;
  std::string whisper_model = "large-v3-turbo";
  InkTier ink_tier = InkTier::Auto;
  std::string anthropic_model = "claude-haiku-4-5-20251001";
  std::string openai_model = "gpt-4.1-mini";
  std::string groq_model = "llama-3.3-70b-versatile";
  bool time_machine_backup = false;
  bool launch_at_login = false;
  bool check_for_updates = true;
  DateFormat date_format = DateFormat::Mdy;
  TimeFormat time_format = TimeFormat::H12;
  double playback_rate = 1.0;
  bool hide_fillers = false;
  bool auto_sync = false;
  int64_t sync_interval_minutes = 30;
  std::vector<std::string> hidden_tags;
  std::optional<std::string> narration_voice;
  NarrateProviderKind narrate_provider = NarrateProviderKind::Local;
  std::optional<std::string> narrate_voice_cloud;
  std::vector<ModelEndpoint> model_endpoints;
  std::optional<std::string> transcribe_endpoint_id;
  std::optional<std::string> answer_endpoint_id;
  EmbedProviderKind embed_provider = EmbedProviderKind::Local;
  std::optional<std::string> embed_endpoint_id;
  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// The written form: all 38 keys in table order, compact.
Json settings_to_json(const Settings& s);
std::string serialize_settings(const Settings& s);

// Reads a record from a JSON value (the front end's argument). Unknown keys
// are skipped, missing keys take their defaults, and any unreadable value
// fails the whole record with a Json error naming the key or the value and
// the expected type.
Result<Settings> settings_from_json(const Json& value);

// Reads a record from stored text: one JSON object with optional white space
// around it, no key of the record (or of a model server or probe) given twice;
// inside sourceCardExpanded a repeated key keeps its last value.
Result<Settings> parse_settings(std::string_view text);

// Model servers are read and written in the same forms.
Json model_endpoint_to_json(const ModelEndpoint& e);
Result<ModelEndpoint> model_endpoint_from_json(const Json& value);

}  // namespace bm::store
