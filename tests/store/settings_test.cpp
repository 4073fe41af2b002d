/*
 * Checks the settings record in two layers. The first converts between a Settings value and its
 * JSON text with serialize_settings and parse_settings, covering defaults, tolerated input and
 * exact error texts. The second keeps that text in the archive under kSettingsKey, where
 * load_settings falls back to defaults if the text is missing or unreadable. Saving over
 * unreadable text first has to preserve it under kUnreadableSettingsKey, so the tests inspect both
 * keys and the log.
 */
#include "store/settings.h"

#include "store/settings_kv.h"
#include "store/settings_store.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::count_rows;
using testing::LogCapture;

// Compared byte for byte, so key order, spacing and number form count: playbackRate is 1.0, not 1.
// The adjacent literals join into one string. A field added to the record, or a changed default,
// must be reflected here in the position where it is written.
const char* const kDefaultText =
    R"({"theme":"slate","translucent":false,"readingSize":"md","sidebarWidth":216,)"
    R"("listWidth":326,"inspectorWidth":312,"inspectorOpen":true,"inspectorTab":"ask",)"
    R"("sidebarOpen":true,"sourceCardExpanded":{},"clipShortcutEnabled":true,)"
    R"("clipShortcut":"CommandOrControl+Shift+Space","clipCopyToClipboard":true,)"
    R"("transcribeProvider":"local","answerProvider":"local","whisperModel":"large-v3-turbo",)"
    R"("inkTier":"auto","anthropicModel":"claude-haiku-4-5-20251001",)"
    R"("openaiModel":"gpt-4.1-mini","groqModel":"llama-3.3-70b-versatile",)"
    R"("timeMachineBackup":false,"launchAtLogin":false,"checkForUpdates":true,)"
    R"("dateFormat":"mdy","timeFormat":"h12","playbackRate":1.0,"hideFillers":false,)"
    R"("autoSync":false,"syncIntervalMinutes":30,"hiddenTags":[],"narrationVoice":null,)"
    R"("narrateProvider":"local","narrateVoiceCloud":null,"modelEndpoints":[],)"
    R"("transcribeEndpointId":null,"answerEndpointId":null,"embedProvider":"local",)"
    R"("embedEndpointId":null})";

// Holds just five keys. The endpoint parsed from it is compared with one whose other fields were
// left at their defaults.
const char* const kMinimalEndpoint =
    R"({"id":"e1","name":"Box","baseUrl":"http://localhost:11434/v1","model":"m","contextTokens":8192})";

TEST(Settings, DefaultsWriteTheFullRecordInOrder) {
  EXPECT_EQ(serialize_settings(default_settings()), kDefaultText);
  auto back = parse_settings(kDefaultText);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, default_settings());
}

// The top-level fields all get values that differ from their defaults; a field lost in writing or
// reading would come back as its default and fail the comparison.
TEST(Settings, EveryValueRoundTrips) {
  Settings s;
  s.theme = Theme::Ivory;
  s.translucent = true;
  s.reading_size = ReadingSize::Lg;
  // The largest u32 must survive; one more, 4294967296, is refused in the unreadable cases below.
  s.sidebar_width = 4294967295u;
  // Zero is a real value here and must not be replaced by the default of 326.
  s.list_width = 0;
  s.inspector_width = 400;
  s.inspector_open = false;
  s.inspector_tab = InspectorTab::Activity;
  s.sidebar_open = false;
  // Entered as b, a, é but written as a, b, é, so the output order does not depend on the order of
  // insertion.
  s.source_card_expanded = {{"b", true}, {"a", false}, {"\xC3\xA9", true}};
  s.clip_shortcut_enabled = false;
  // A quote, a backslash, a newline and a check mark. The first three must be escaped in the JSON,
  // while the check mark stays as plain UTF-8.
  s.clip_shortcut = "Ctrl+\"Alt\"\\\n\xE2\x9C\x93";
  s.clip_copy_to_clipboard = false;
  s.transcribe_provider = TranscribeProviderKind::OwnServer;
  s.answer_provider = AnswerProviderKind::Anthropic;
  s.whisper_model = "base";
  s.ink_tier = InkTier::ForceLlm;
  s.anthropic_model = "a";
  s.openai_model = "o";
  s.groq_model = "g";
  s.time_machine_backup = true;
  s.launch_at_login = true;
  s.check_for_updates = false;
  s.date_format = DateFormat::Ymd;
  s.time_format = TimeFormat::H24;
  // 1.1 has no exact binary form, so the writer must find the short text "1.1" that reads back to
  // the same double.
  s.playback_rate = 1.1;
  s.hide_fillers = true;
  s.auto_sync = true;
  // The lowest int64_t, spelled as a subtraction because 9223372036854775808 does not fit the
  // signed type before the minus sign is applied.
  s.sync_interval_minutes = -9223372036854775807 - 1;
  s.hidden_tags = {"x", "y"};
  s.narration_voice = "Ava";
  s.narrate_provider = NarrateProviderKind::Deepgram;
  // An empty string is not the same as null and must come back as present but empty.
  s.narrate_voice_cloud = "";
  ModelEndpoint e;
  e.id = "e1";
  e.name = "Box";
  e.base_url = "http://192.168.1.20:8080/v1";
  e.model = "llama";
  e.context_tokens = 32768;
  e.stt_model = "whisper";
  e.speech = SpeechProbe{true, "http://192.168.1.20:8080/v1", 17};
  e.embedding = EmbedProbe{false, 768, "http://x", "nomic", 18};
  // The second endpoint is all defaults. It covers null probes and empty strings, and it is the
  // one the last search below matches, as the first endpoint has both probes.
  s.model_endpoints = {e, ModelEndpoint{}};
  s.transcribe_endpoint_id = "e1";
  s.answer_endpoint_id = "e1";
  s.embed_provider = EmbedProviderKind::OwnServer;
  s.embed_endpoint_id = "e1";

  std::string text = serialize_settings(s);
  auto back = parse_settings(text);
  ASSERT_TRUE(back) << back.error().message();
  // Equality alone would miss a writer and reader that share the same mistake, so the searches
  // that follow pin parts of the text itself.
  EXPECT_EQ(*back, s);
  EXPECT_NE(text.find(R"("sourceCardExpanded":{"a":false,"b":true,"é":true})"), std::string::npos);
  EXPECT_NE(text.find(R"("playbackRate":1.1,)"), std::string::npos);
  EXPECT_NE(text.find(R"("clipShortcut":"Ctrl+\"Alt\"\\\n✓")"), std::string::npos);
  EXPECT_NE(text.find(R"("speech":{"supported":true,"baseUrl":"http://192.168.1.20:8080/v1","checkedAt":17})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("speech":null,"embedModel":"","embedQueryPrefix":"","embedPassagePrefix":"","embedding":null})"),
            std::string::npos);
}

TEST(Settings, ReadableTexts) {
  struct Case {
    std::string text;
    // Applied to a fresh default record, so a case also proves that the fields it does not mention
    // kept their defaults.
    std::function<void(Settings&)> expect;  // changes from the defaults
  };
  // A std::string, because a raw literal cannot be joined to another char pointer with +.
  const std::string endpoint = kMinimalEndpoint;
  // Older theme names still read: dark, light and system give Slate, bear gives Clay and things
  // gives Cobalt. Unknown keys are skipped, even repeated ones. In the sourceCardExpanded map a
  // repeated key takes its last value, so z ends up false. A whole number is accepted where a
  // floating one is expected.
  const Case cases[] = {
      {"{}", [](Settings&) {}},
      {" \t\r\n{ } \n\t", [](Settings&) {}},
      {R"({"theme":"dark"})", [](Settings&) {}},
      {R"({"theme":"light"})", [](Settings&) {}},
      {R"({"theme":"system"})", [](Settings&) {}},
      {R"({"theme":"bear"})", [](Settings& s) { s.theme = Theme::Clay; }},
      {R"({"theme":"things"})", [](Settings& s) { s.theme = Theme::Cobalt; }},
      {R"({"oldKey":{"a":1,"a":2},"oldKey":[null],"autoSync":true})",
       [](Settings& s) { s.auto_sync = true; }},
      {R"({"narrationVoice":null,"embedEndpointId":"x"})",
       [](Settings& s) { s.embed_endpoint_id = "x"; }},
      {R"({"playbackRate":2})", [](Settings& s) { s.playback_rate = 2.0; }},
      {R"({"playbackRate":1.5e0})", [](Settings& s) { s.playback_rate = 1.5; }},
      {R"({"sourceCardExpanded":{"z":true,"a":true,"z":false}})",
       [](Settings& s) { s.source_card_expanded = {{"a", true}, {"z", false}}; }},
      {R"({"modelEndpoints":[)" + endpoint + R"(]})",
       [](Settings& s) {
         ModelEndpoint e;
         e.id = "e1";
         e.name = "Box";
         e.base_url = "http://localhost:11434/v1";
         e.model = "m";
         e.context_tokens = 8192;
         s.model_endpoints = {e};
       }},
      {R"({"modelEndpoints":[{"id":"e","name":"n","baseUrl":"b","model":"m","contextTokens":1,)"
       R"("extra":{"x":1,"x":2},"speech":{"supported":true,"baseUrl":"b","checkedAt":3,"more":0}}]})",
       [](Settings& s) {
         // Positional, in the order id, name, base URL, model, context tokens. The unknown keys in
         // the endpoint and in its speech probe must leave no trace.
         ModelEndpoint e{"e", "n", "b", "m", 1};
         e.speech = SpeechProbe{true, "b", 3};
         s.model_endpoints = {e};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Settings want = default_settings();
    c.expect(want);
    auto got = parse_settings(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

TEST(Settings, UnreadableTextsNameTheFault) {
  struct Case {
    std::string text;
    std::string error;  // the Json error's text
  };
  // Number types are judged by spelling, not value: 2.16e2 equals 216 but is refused for a u32,
  // and the message shows it as 216.0. Null is refused for a plain string, though optional fields
  // take it. Known fields may not repeat, unlike unknown ones. If several are missing, the first
  // is named: the endpoint without id, baseUrl and model reports `id`.
  const Case cases[] = {
      {R"({"theme":"Slate"})",
       "unknown variant `Slate`, expected one of `dark`, `light`, `slate`, `system`, `bear`, "
       "`clay`, `cobalt`, `things`, `ivory`"},
      {R"({"timeFormat":"h13"})", "unknown variant `h13`, expected `h12` or `h24`"},
      {R"({"sidebarWidth":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"sidebarWidth":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"sidebarWidth":216.5})", "invalid type: floating point `216.5`, expected u32"},
      {R"({"sidebarWidth":2.16e2})", "invalid type: floating point `216.0`, expected u32"},
      {R"({"syncIntervalMinutes":30.0})", "invalid type: floating point `30.0`, expected i64"},
      {R"({"clipShortcut":null})", "invalid type: null, expected a string"},
      {R"({"translucent":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"autoSync":true,"autoSync":false})", "duplicate field `autoSync`"},
      {R"({"modelEndpoints":[{"id":"e","name":"n","baseUrl":"b","model":"m"}]})",
       "missing field `contextTokens`"},
      {R"({"modelEndpoints":[{"name":"n","contextTokens":1}]})", "missing field `id`"},
      {R"({"modelEndpoints":[{"id":"e","id":"f","name":"n","baseUrl":"b","model":"m","contextTokens":1}]})",
       "duplicate field `id`"},
      {R"({"modelEndpoints":[{"id":"e","name":"n","baseUrl":"b","model":"m","contextTokens":1,)"
       R"("embedding":{"supported":true,"dims":3,"baseUrl":"b","checkedAt":1}}]})",
       "missing field `model`"},
      {R"({"hiddenTags":["a",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"sourceCardExpanded":{"a":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_settings(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Json);
    EXPECT_EQ(got.error().text(), c.error);
  }
  // Not one JSON object: unreadable as well.
  for (const char* text : {R"({"theme":"slate"} x)", R"({"theme":"slate"}{})", "[]", "null", "",
                           R"({"theme":)"}) {
    SCOPED_TRACE(text);
    // Only the failure is checked here, not its wording. The texts have something after a complete
    // object, a top-level value of another type, no content, or an end in the middle.
    EXPECT_FALSE(parse_settings(text));
  }
}

// GoogleTest does not allow TEST and TEST_F in one suite, so the tests that need an archive get a
// suite of their own.
class SettingsInArchive : public testing::FreshArchive {};

TEST_F(SettingsInArchive, MissingOrUnreadableLoadsDefaultsWithoutWriting) {
  auto lock = db_->lock();
  auto s = load_settings(*lock);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, default_settings());
  // Loading defaults must not store them; the table stays empty until something is saved.
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM settings"), 0);

  // The width 216.5 is the only fault, yet autoSync is lost with it: one bad value sends the whole
  // record to defaults.
  ASSERT_TRUE(upsert_setting(*lock, kSettingsKey, R"({"autoSync":true,"sidebarWidth":216.5})"));
  s = load_settings(*lock);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, default_settings());
  // Loading leaves the unreadable text as it was, so it can still be set aside at the next save.
  EXPECT_EQ(*settings_kv_get(*lock, kSettingsKey), R"({"autoSync":true,"sidebarWidth":216.5})");

  ASSERT_TRUE(upsert_setting(*lock, kSettingsKey, R"({"theme":"dark","autoSync":true})"));
  s = load_settings(*lock);
  ASSERT_TRUE(s);
  // An older theme name does not count as a fault, so the rest of the record survives.
  EXPECT_TRUE(s->auto_sync);
  EXPECT_EQ(s->theme, Theme::Slate);
}

TEST_F(SettingsInArchive, SavingOverUnreadableTextKeepsTheOldTextAside) {
  // The capital S in "Slate" is what makes this record unreadable; the tag "work" stands for user
  // content that must stay out of the log.
  const std::string broken = R"({"autoSync":true,"hiddenTags":["work"],"theme":"Slate"})";
  // Capturing starts before the change, which is the step that logs the warning.
  LogCapture log;
  auto lock = db_->lock();
  ASSERT_TRUE(upsert_setting(*lock, kSettingsKey, broken));

  auto changed = change_settings(*lock, [](Settings& s) { s.hide_fillers = true; });
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(changed->hide_fillers);
  // The old text is kept exactly as stored, not reformatted or partly repaired.
  EXPECT_EQ(*settings_kv_get(*lock, kUnreadableSettingsKey), broken);
  EXPECT_EQ(log.count("stored settings could not be read"), 1u);
  EXPECT_EQ(log.text().find("work"), std::string::npos);  // the text is not logged

  auto now = load_settings(*lock);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->hide_fillers);

  // The next save replaces a readable record: nothing more is set aside.
  ASSERT_TRUE(save_settings(*lock, default_settings()));
  EXPECT_EQ(*settings_kv_get(*lock, kSettingsKey), kDefaultText);
  // The copy from the first save must survive later ones; setting aside again here would replace
  // the user's text with a current record.
  EXPECT_EQ(*settings_kv_get(*lock, kUnreadableSettingsKey), broken);
  EXPECT_EQ(log.count("stored settings could not be read"), 1u);
}

// The conversion tier is stored as its text; the map form some writers once
// used ({"force-llm": null}) must still read, or the whole record would
// fall back to defaults.
TEST_F(SettingsInArchive, InkTierReadsTextAndMapFormsAndIsWrittenAsText) {
  auto lock = db_->lock();
  ASSERT_TRUE(upsert_setting(*lock, kSettingsKey, R"({"autoSync":true,"inkTier":{"force-llm":null}})"));
  auto s = load_settings(*lock);
  ASSERT_TRUE(s);
  // True here shows that the record was really read, since the default is false.
  EXPECT_TRUE(s->auto_sync);
  EXPECT_EQ(s->ink_tier, InkTier::ForceLlm);
  // Changes an unrelated field just to have the record written again, which turns the map form
  // into plain text.
  ASSERT_TRUE(change_settings(*lock, [](Settings& v) { v.hide_fillers = true; }));
  std::string stored = *settings_kv_get(*lock, kSettingsKey).value();
  EXPECT_NE(stored.find(R"("inkTier":"force-llm")"), std::string::npos) << stored;
  // The map form counts as readable, so nothing is set aside.
  EXPECT_FALSE(settings_kv_get(*lock, kUnreadableSettingsKey).value());

  const std::vector<std::pair<const char*, InkTier>> readable = {
      {R"("auto")", InkTier::Auto},
      {R"("vendor-only")", InkTier::VendorOnly},
      {R"({"vision-only":null})", InkTier::VisionOnly},
      {R"("force-llm")", InkTier::ForceLlm}};
  for (const auto& [text, tier] : readable) {
    SCOPED_TRACE(text);
    // Calls the tier's reader directly, without the record around it, so a failure points at the
    // tier itself.
    auto got = deserialize_ink_tier(Json::parse(text));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tier);
  }
  // A tier that cannot be read makes the record unreadable, like any value.
  ASSERT_TRUE(upsert_setting(*lock, kSettingsKey, R"({"autoSync":true,"inkTier":{"auto":null,"force-llm":null}})"));
  s = load_settings(*lock);
  ASSERT_TRUE(s);
  // A map with two keys does not name one tier, so autoSync falls back to false along with the
  // rest.
  EXPECT_FALSE(s->auto_sync);
  // Tier names are case-sensitive; the error lists the accepted spellings.
  auto bad = parse_settings(R"({"inkTier":"Auto"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "unknown variant `Auto`, expected one of `auto`, `vendor-only`, `vision-only`, `force-llm`");
}

}  // namespace
}  // namespace bm::store
