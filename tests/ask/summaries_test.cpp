// Summaries on a real archive, written by real back ends: a loopback model
// server as the user's own server, and the real helper with its scripted
// model on device. Golden prompts, the stored rows and ledger entries, the
// budget cut, regenerating and deleting, and every failure storing nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "ask/summaries.h"
#include "store/documents.h"
#include "store/secret_store_memory.h"
#include "store/settings_store.h"
#include "tests/ask/ask_test_util.h"
#include "tests/fakes/chat_server.h"
#include "tests/search/search_archive.h"

namespace bm::ask {
namespace {

using fakes::ChatServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Midday UTC, so the note's date is the same in every time zone.
constexpr int64_t kCaptured = 1'699'963'200'000;  // 2023-11-14

// Note "a" has two indexed excerpts and "empty" has none. Generating starts out aimed at the
// loopback server, and a test that wants the on-device model changes both the settings and, where
// it scripts the answer, the helper.
class Summaries : public search::testing::SearchArchive {
 protected:
  void SetUp() override {
    // The base class has to set up the archive first, because the statements below write to its
    // database.
    SearchArchive::SetUp();
    // The display name is changed because it appears in the header of an excerpt in the prompt and
    // in the text of a refusal.
    exec("UPDATE sources SET display_name = 'Recorder', own_server_answer = 1 WHERE id = 'rec'");
    add_note({.id = "a", .captured_at = kCaptured, .title = "Harbour"});
    // The ids come back in the order of the texts. They are the numbers inside the [[c:N]]
    // markers, so expected prompts and answers are built from them instead of from fixed numbers.
    ids_ = index("a", {"the ferry budget was cut in march", "priya owns the rollout"});
    // The segment repeats the words of the first excerpt and carries the label S1, which the next
    // row maps to Priya. In the prompt that excerpt therefore reads "Priya: the ferry budget...",
    // while the second, with no segment, has no speaker.
    exec("INSERT INTO segments (doc_id, ord, speaker, text) VALUES ('a', 0, 'S1', 'the ferry budget was cut in march')");
    exec("INSERT INTO speaker_names (doc_id, label, name) VALUES ('a', 'S1', 'Priya')");
    add_note({.id = "empty", .title = "Nothing yet"});
    use_own_server();
    services_.helper = BM_BIN_DIR "/brindlemoor-helper";
    services_.secrets = secrets_;
  }

  void use_own_server() { change([this](store::Settings& s) { s = testing::own_server_settings(server_.base_url()); }); }
  void change(const std::function<void(store::Settings&)>& f) {
    // The lock lives to the end of this function, so it is released before the test goes on to
    // generate a summary.
    auto lock = db_->lock();
    ASSERT_TRUE(store::change_settings(*lock, f));
  }
  std::vector<store::ProcessedBy> ledger(const std::string& doc) { return testing::read_ledger(*db_, doc); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // A file that cannot be opened reads as an empty string, which then makes Json::parse throw in
  // the tests that read the model's log.
  std::string slurp(const fs::path& p) const {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<int64_t> ids_;
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  SummaryServices services_;
  ChatServer server_;
};

TEST_F(Summaries, TemplatesAndTheirSystemTexts) {
  // The order of the templates, their ids and their headings are pinned together. The two with an
  // empty list, actions and plain, prescribe no headings.
  EXPECT_EQ(json_text(summary_templates_json()),
            R"([{"headings":["Attendees","Decisions","Action items","Open questions"],"id":"minutes","label":"Meeting minutes"},)"
            R"({"headings":[],"id":"actions","label":"Action items only"},)"
            R"({"headings":["Cue questions","Key points","Summary"],"id":"lecture","label":"Lecture notes"},)"
            R"({"headings":["Questions asked","Answers in brief","Follow-ups owed"],"id":"interview","label":"Interview"},)"
            R"({"headings":["What happened","What was decided","What is next"],"id":"daily-log","label":"Daily log"},)"
            R"({"headings":[],"id":"plain","label":"Plain summary"}])");
  // The size is in bytes and, with the count of line breaks, pins the shared text that the system
  // text of each template begins with.
  EXPECT_EQ(SUMMARY_SYSTEM_TEXT.size(), 1334u);
  EXPECT_EQ(std::count(SUMMARY_SYSTEM_TEXT.begin(), SUMMARY_SYSTEM_TEXT.end(), '\n'), 18);
  for (const auto& t : summary_template_list()) {
    std::string text = summary_system_text(t.id);
    EXPECT_TRUE(text.starts_with(SUMMARY_SYSTEM_TEXT));
    // The placeholder must be filled in or gone for templates with and without headings alike, or
    // the model would be shown the raw braces.
    EXPECT_EQ(text.find("{HEADINGS}"), std::string::npos) << t.id_text;
    EXPECT_FALSE(text.ends_with("\n")) << t.id_text;
  }
  // Cutting off the shared text leaves the part that belongs to the template, where the headings
  // stand one to a line in the order of the list above.
  EXPECT_TRUE(summary_system_text(SummaryTemplate::DailyLog)
                  .substr(SUMMARY_SYSTEM_TEXT.size())
                  .starts_with("Write a day's log under exactly these headings:\n\nWhat happened\nWhat was decided\n"
                               "What is next\n\nKeep it short."));
  // Ids are matched exactly, so "Minutes" is unknown although "minutes" exists.
  EXPECT_EQ(parse_summary_template("daily-log"), SummaryTemplate::DailyLog);
  EXPECT_EQ(parse_summary_template("Minutes"), std::nullopt);
}

TEST_F(Summaries, OwnServerSummaryIsCheckedStoredAndRecorded) {
  // The answer cites both excerpts it was given and 999, which is not among them. Removing that
  // marker must also take one of the blanks around it, so that "owned [[c:999]] by" becomes "owned
  // by" with a single space.
  ChatServer::Reply r = ChatServer::answer(
      {fmt::format("Budget cut [[c:{}]].\nRollout owned [[c:999]] by Priya [[c:{}]].", ids_[0], ids_[1])});
  // Here the usage event comes after the last piece of the reply, and its 100 + 20 tokens still
  // reach the ledger as 120.
  r.pieces.push_back(ChatServer::usage_event(100, 20));
  server_.set_reply(r);
  auto made = summary_generate(*db_, "a", "minutes", services_);
  ASSERT_TRUE(made) << made.error().message();

  // The prompt, whole.
  ASSERT_EQ(server_.seen().size(), 1u);
  Json body = Json::parse(server_.seen()[0].body);
  EXPECT_EQ(body["messages"][0]["content"], summary_system_text(SummaryTemplate::Minutes));
  // An excerpt starts with its marker, the note's title, the date and the source's display name,
  // followed by its text on the next line. A line of dashes separates two excerpts.
  EXPECT_EQ(body["messages"][1]["content"],
            fmt::format("Summarise this note. Its title is Harbour.\n\nEXCERPTS\n\n"
                        "[[c:{}]] Harbour \u00b7 2023-11-14 \u00b7 Recorder\nPriya: the ferry budget was cut in march"
                        "\n\n---\n\n[[c:{}]] Harbour \u00b7 2023-11-14 \u00b7 Recorder\npriya owns the rollout",
                        ids_[0], ids_[1]));

  // The uncited id is gone from what is stored and returned.
  EXPECT_EQ(made->text, fmt::format("Budget cut [[c:{}]].\nRollout owned by Priya [[c:{}]].", ids_[0], ids_[1]));
  EXPECT_EQ(made->model, "own-server \u00b7 llama3.1");
  EXPECT_EQ(made->vendor, "your server at " + authority());
  auto rows = summaries_for(*db_, "a");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The row read back equals the returned summary in full, so the caller is shown exactly what was
  // stored, creation time included.
  EXPECT_EQ((*rows)[0], *made);
  Json shown = summary_to_json(*made);
  std::vector<std::string> keys;
  for (const auto& [k, v] : shown.items()) keys.push_back(k);
  // The keys are compared as a list, so their order counts too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"docId", "template", "text", "model", "vendor", "createdAt"}));

  // One ledger entry, settled with the tokens.
  auto entries = ledger("a");
  ASSERT_EQ(entries.size(), 1u);
  testing::expect_settled_text_entry(entries[0], "server:" + authority(), "summarise", "own-server \u00b7 llama3.1", 120);
}

TEST_F(Summaries, RegeneratingReplacesAndListsNewestFirst) {
  // A note keeps one summary per template: the third run replaces the text of the first, which
  // leaves two rows after three answers. The replaced one also gets a new creation time and so
  // moves ahead of the minutes.
  for (const auto& [template_text, answer] : {std::pair{"plain", "first"}, std::pair{"minutes", "minutes"},
                                             std::pair{"plain", "second"}}) {
    server_.set_reply(ChatServer::answer({answer}));
    ASSERT_TRUE(summary_generate(*db_, "a", template_text, services_));
    std::this_thread::sleep_for(3ms);  // distinct creation times
  }
  auto rows = summaries_for(*db_, "a").value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].template_id, SummaryTemplate::Plain);
  EXPECT_EQ(rows[0].text, "second");
  EXPECT_EQ(rows[1].template_id, SummaryTemplate::Minutes);
  EXPECT_GT(rows[0].created_at, rows[1].created_at);

  // A stored template that is not one of the six reads as plain.
  exec("UPDATE summaries SET template = 'retired' WHERE template = 'minutes'");
  // The row is still listed in second place; just its template falls back, so a summary is not
  // lost when its template id is no longer known.
  EXPECT_EQ(summaries_for(*db_, "a").value()[1].template_id, SummaryTemplate::Plain);
  // A note id that does not exist gives an empty list here, whereas generating for one is an
  // error.
  EXPECT_TRUE(summaries_for(*db_, "nobody").value().empty());

  // The result tells whether a row was removed. Deleting again, or deleting a template that was
  // not generated for this note, is false and no error, while an unknown template id is an error.
  EXPECT_TRUE(summary_delete(*db_, "a", "plain").value());
  EXPECT_FALSE(summary_delete(*db_, "a", "plain").value());
  EXPECT_FALSE(summary_delete(*db_, "a", "lecture").value());
  EXPECT_EQ(summary_delete(*db_, "a", "Minutes").error().message(), "there is no Minutes template");
}

TEST_F(Summaries, OnDeviceSendsOnlyWhatFitsAndNamesWhatWasLeftOut) {
  add_note({.id = "long", .captured_at = kCaptured, .title = "Long"});
  std::vector<std::string> texts;
  // An excerpt is 8 + 320 = 328 characters long. Three of them, 984 characters, go into the
  // prompt; a fourth would bring the sum to 1312. That leaves 30 - 3 = 27 to be named as left out.
  for (int i = 0; i < 30; ++i) texts.push_back(fmt::format("part {:02} ", i) + std::string(320, 'w'));
  auto long_ids = index("long", texts);
  ASSERT_EQ(long_ids.size(), 30u);

  fs::path model = tmp_ / "model.json";
  fs::path log = tmp_ / "model-log.json";
  // The scripted answer cites the first excerpt, which was sent, and the sixth, which belongs to
  // the note but was cut. The second marker must go, because the model cannot have read that text.
  std::ofstream(model) << fmt::format(R"({{"snapshots":["It is long [[c:{}]] [[c:{}]]."]}})", long_ids[0], long_ids[5]);
  fs::path wrapper = tmp_ / "helper";
  // The wrapper hands the model script and the log path to the helper through its environment.
  // exec replaces the shell with the helper, so the process that was started is the helper itself,
  // and "$@" passes its arguments on.
  std::ofstream(wrapper) << "#!/bin/sh\nBRINDLEMOOR_TEST_MODEL_SCRIPT='" << model.string()
                         << "' BRINDLEMOOR_TEST_MODEL_LOG='" << log.string() << "' exec '" << BM_BIN_DIR
                         << "/brindlemoor-helper-scripted' \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
  services_.helper = wrapper;
  change([](store::Settings& s) { s.answer_provider = store::AnswerProviderKind::Local; });

  auto made = summary_generate(*db_, "long", "plain", services_);
  ASSERT_TRUE(made) << made.error().message();
  Json seen = Json::parse(slurp(log));
  std::string prompt = seen["prompt"];
  // The model is told how much is missing, so that the summary can say so instead of passing for
  // one of the whole note.
  EXPECT_TRUE(prompt.starts_with(
      "Summarise this note. Its title is Long.\n\nThe last 27 excerpt(s) of this note did not fit your context window "
      "and are not shown. Say so at the end of the summary rather than implying the note ends here.\n\nEXCERPTS\n\n"))
      << prompt;
  // Part 02 is the last excerpt that fits and part 03 the first that does not: the cut falls
  // between whole excerpts and keeps the beginning of the note.
  EXPECT_NE(prompt.find("part 02"), std::string::npos);
  EXPECT_EQ(prompt.find("part 03"), std::string::npos);
  EXPECT_EQ(seen["instructions"], summary_system_text(SummaryTemplate::Plain));
  // Only the three excerpts sent may be cited.
  EXPECT_EQ(made->text, fmt::format("It is long [[c:{}]].", long_ids[0]));
  EXPECT_EQ(made->model, "apple-on-device");
  EXPECT_EQ(made->vendor, std::nullopt);
  EXPECT_TRUE(ledger("long").empty());
  // A missing vendor is stored as NULL, not as an empty text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE doc_id = 'long' AND vendor IS NULL"), 1);

  // Debian's own helper has no on-device model, and says so.
  services_.helper = BM_BIN_DIR "/brindlemoor-helper";
  auto unavailable = summary_generate(*db_, "a", "plain", services_);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "on-device model: the on-device model is unavailable: deviceNotEligible");
}

// The cases run in order on one archive, and what a case arranges stays in force for those after
// it. The server failures therefore come before the switch is turned off, and the change of
// provider comes last.
TEST_F(Summaries, FailuresStoreNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string doc;
    std::string template_text;
    std::string expect;
    // True where the request is expected to reach the server. The default covers the cases that
    // must be refused beforehand.
    bool sends = false;
  };
  ChatServer::Reply trouble;
  trouble.status = 500;
  // The server's own message must not be repeated to the user: the expected error speaks of
  // trouble in general terms and contains none of this text.
  trouble.pieces = {R"({"error":{"message":"secret internals"}})"};
  ChatServer::Reply silent = ChatServer::answer({"never"});
  // The reply is held back before its first piece, so the silence limit is what ends the call.
  silent.wait_before = 0;
  ChatServer::Reply garbled;
  // 0xC3 opens a two-byte character, but 0x28 is a plain bracket and cannot be its second byte, so
  // the line is not valid UTF-8.
  garbled.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"\xc3\x28\"}}]}\n"};
  const std::string own = "Your server at " + authority();
  std::vector<Case> cases = {
      {"unknown template", nullptr, "a", "Minutes", "there is no Minutes template"},
      {"missing note", nullptr, "missing", "plain", "not found: document missing"},
      {"no text", nullptr, "empty", "plain", "This note has no text yet, so there is nothing to summarise."},
      {"server trouble", [&] { server_.set_reply(trouble); }, "a", "plain", own + ": the service is having trouble", true},
      {"silent server", [&] { server_.set_reply(silent); }, "a", "plain",
       own + ": it sent nothing for 1 minute, so Brindlemoor stopped waiting.", true},
      {"not UTF-8", [&] { server_.set_reply(garbled); }, "a", "plain",
       own + ": its reply could not be read, because it is not valid UTF-8 text.", true},
      {"permission off", [&] { exec("UPDATE sources SET own_server_answer = 0 WHERE id = 'rec'"); }, "a", "plain",
       "Nothing may be sent to your server at " + authority() + " from Recorder. Turn that on in Settings, under Sources."},
      {"no key",
       [&] {
         exec("UPDATE sources SET cloud_answer = 1 WHERE id = 'rec'");
         change([](store::Settings& s) { s.answer_provider = store::AnswerProviderKind::Openai; });
       },
       "a", "plain", "no credential stored for OpenAI"},
  };
  // Short enough to keep the test quick. The message still says 1 minute, because its wording is
  // fixed and does not follow the limit.
  services_.silence_limit = 300ms;
  for (const auto& c : cases) {
    // The server's list of requests grows over the whole test, so a case is judged by the
    // difference and not by the total.
    size_t before = server_.seen().size();
    // Cases without preparation hold an empty function, and calling one would throw.
    if (c.arrange) c.arrange();
    auto made = summary_generate(*db_, c.doc, c.template_text, services_);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().message(), c.expect) << c.name;
    EXPECT_EQ(server_.seen().size(), before + (c.sends ? 1 : 0)) << c.name;
  }
  server_.open_gate();
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 0);
  // What was sent left its entry, without units; what was refused left none.
  auto entries = ledger("a");
  // The three are the server trouble, the silent server and the garbled reply. The cases refused
  // for the switch and for the missing key concern the same note and add nothing.
  EXPECT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.units, std::nullopt);
}

// A note whose file sits in two watched folders obeys both: the refusal names
// the folder whose switch is off, not the note's own when that one allows.
TEST_F(Summaries, AConsentRefusalNamesTheRefusingFolder) {
  add_source("folder-a", "local-folder", R"({"path":"/u/A"})");
  add_source("folder-b", "local-folder", R"({"path":"/u/B"})");
  exec("UPDATE sources SET display_name = 'A' WHERE id = 'folder-a'");
  exec("UPDATE sources SET display_name = 'B' WHERE id = 'folder-b'");
  add_note({.id = "both", .source = "folder-a", .title = "Notes"});
  index("both", {"the ferry budget"});
  // The note belongs to folder-a, but its file has been seen in both folders, and these rows are
  // what brings the switch of folder-b into play.
  exec("INSERT INTO document_locations (path, doc_id, source_id, seen_at) VALUES "
       "('/u/A/Notes.md', 'both', 'folder-a', 0), ('/u/B/Notes (copy).md', 'both', 'folder-b', 0)");
  struct Case {
    bool a, b;
    std::string refusers;
  };
  // The pair with both switches on is left out, since nothing would be refused. In the first row
  // the note's own folder allows sending and B alone is named; when both refuse, the names are
  // joined with a comma.
  const Case cases[] = {{true, false, "B"}, {false, true, "A"}, {false, false, "A, B"}};
  for (const auto& c : cases) {
    // Both switches are written for each case, so no case depends on what the one before it left
    // behind.
    exec(fmt::format("UPDATE sources SET own_server_answer = {} WHERE id = 'folder-a'", c.a ? 1 : 0));
    exec(fmt::format("UPDATE sources SET own_server_answer = {} WHERE id = 'folder-b'", c.b ? 1 : 0));
    auto made = summary_generate(*db_, "both", "plain", services_);
    ASSERT_FALSE(made) << c.refusers;
    EXPECT_EQ(made.error().message(), "Nothing may be sent to your server at " + authority() + " from " +
                                          c.refusers + ". Turn that on in Settings, under Sources.");
  }
  // Checked once at the end, this covers the three refusals together.
  EXPECT_TRUE(server_.seen().empty());
}

}  // namespace
}  // namespace bm::ask
