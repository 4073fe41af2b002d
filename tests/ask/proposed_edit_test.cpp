// Proposed edits on a real archive against real back ends: a loopback model
// server as the user's own server and as OpenAI, and a helper program the
// test writes for the on-device model. The prompts as sent, the checks in
// order with nothing sent or recorded when one fails, the budget, the ledger
// entry and the answer's vendor and model per back end.
#include "ask/proposed_edit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "store/secret_store_memory.h"
#include "store/settings_store.h"
#include "tests/ask/ask_test_util.h"
#include "tests/fakes/chat_server.h"
#include "tests/search/search_archive.h"

namespace bm::ask {
namespace {

using fakes::ChatServer;
namespace fs = std::filesystem;

// The body stored beside the plain text is one doc with one paragraph. For empty text the content
// key is left out altogether, so the paragraph has no text node rather than a text node with
// nothing in it.
std::string paragraph_body(const std::string& text) {
  Json p = {{"type", "paragraph"}};
  if (!text.empty()) p["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
  return Json{{"type", "doc"}, {"content", Json::array({p})}}.dump();
}

// Three kinds of note serve the tests: "n" has text, "empty" has an authored row without text, and
// "rec-note" is a document with no authored row. Answers go to the loopback server unless a test
// changes the settings.
class ProposedEdits : public search::testing::SearchArchive {
 protected:
  void SetUp() override {
    SearchArchive::SetUp();
    // OR IGNORE leaves a source row that is already there as it is, so the sending switch is set
    // by the separate UPDATE, which works whether or not this statement inserted.
    exec("INSERT OR IGNORE INTO sources (id, kind, enabled, display_name, config, created_at) "
         "VALUES ('authored', 'authored', 1, 'Authored', '{}', 0)");
    exec("UPDATE sources SET own_server_answer = 1 WHERE id = 'authored'");
    // The quotes in the title and the blanks around the two lines are there to be seen in the
    // prompt: the title must come out escaped and the text trimmed, with its inner line break
    // kept.
    add_authored("n", "Plan \"B\"", "  first line\nsecond line  ");
    add_authored("empty", "Blank", "");
    add_note({.id = "rec-note", .title = "Recording"});
    change([this](store::Settings& s) { s = testing::own_server_settings(server_.base_url()); });
    // No program sits at this path, so a proposal that went to the on-device model by mistake
    // would fail instead of running something.
    services_.helper = tmp_ / "no-helper";
    services_.secrets = secrets_;
    // Requests meant for OpenAI reach the same loopback server, which lets the cloud tests read
    // them back through seen().
    services_.addresses.openai = server_.base_url();
  }
  // An authored note needs two rows: the document, added first, and the authored_notes row that
  // refers to it by doc_id. The revision starts at 1, which a later test reads again to show that
  // a proposal leaves the note alone.
  void add_authored(const std::string& id, const std::string& title, const std::string& plain) {
    add_note({.id = id, .source = "authored", .title = title});
    auto lock = db_->lock();
    auto st = lock->prepare(
        "INSERT INTO authored_notes (doc_id, format_version, body_json, plain_text, revision, saved_at) "
        "VALUES (?1, 2, ?2, ?3, 1, 0)");
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(st);
    st->bind_all(id, paragraph_body(plain), plain);
    ASSERT_TRUE(st->run());
  }
  void change(const std::function<void(store::Settings&)>& f) {
    auto lock = db_->lock();
    ASSERT_TRUE(store::change_settings(*lock, f));
  }
  // Success is folded into the word "proposed", so a test can compare one string whichever way the
  // call went, and an unexpected success shows up as a plain mismatch.
  std::string error_of(const std::string& doc, const std::string& instruction, const std::string& mode) {
    auto r = authored_note_propose_edit(*db_, doc, instruction, mode, services_);
    return r ? "proposed" : r.error().message();
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string slurp(const fs::path& p) const {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The pointer is shared with services_, so a key that a test stores through secrets_ after SetUp
  // is found by the next proposal.
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  EditServices services_;
  ChatServer server_;
};

TEST(EditPrompt, FixedTextsAndTheQuotedTitle) {
  // The sizes are in bytes and pin the fixed prompt text. Replace comes to 1670 + 30 + 203 = 1903
  // and append to 1670 + 29 + 160 = 1859, so an edit to the wording has to be matched here.
  EXPECT_EQ(kEditSystemBase.size(), 1670u);
  auto replace = edit_system_text("replace");
  auto append = edit_system_text("append");
  ASSERT_TRUE(replace && append);
  EXPECT_EQ(replace->size(), 1670u + std::string_view("\n\nSELECTED EDIT MODE: replace\n").size() + 203u);
  EXPECT_EQ(append->size(), 1670u + std::string_view("\n\nSELECTED EDIT MODE: append\n").size() + 160u);
  EXPECT_TRUE(append->ends_with("\n\nSELECTED EDIT MODE: append\nReturn only the new content to append. Do not "
                                "repeat or rewrite the existing note. The application will keep the original note "
                                "and add your response to its end."));
  // Modes are matched exactly: a capital letter or an empty mode gives no system text, and no
  // default mode steps in.
  EXPECT_EQ(edit_system_text("Replace"), std::nullopt);
  EXPECT_EQ(edit_system_text(""), std::nullopt);

  const std::pair<std::string, std::string> titles[] = {
      {"Plan", R"("Plan")"},
      {R"(say "hi" \ there)", R"("say \"hi\" \\ there")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0bell\x07", 9) + "\x1b\x7f", R"("nul\u{0}bell\u{7}\u{1b}\u{7f}")"},
      {"next\xc2\x85line \xc2\xa0 caf\xc3\xa9 \xe2\x80\x94 'q'", "\"next\\u{85}line \xc2\xa0 caf\xc3\xa9 \xe2\x80\x94 'q'\""},
  };
  for (const auto& [title, quoted] : titles) EXPECT_EQ(quoted_title(title), quoted) << title;
  // Blanks around the note and around the instruction are trimmed before they are set under their
  // headings, so "\tdo it " arrives as "do it".
  EXPECT_EQ(edit_user_text("append", "T", "  note \n", "\tdo it "),
            "EDIT MODE: append\n\nThe note is titled \"T\".\n\nTHE NOTE (existing content)\n\nnote\n\nINSTRUCTION\n\ndo it");
}

TEST_F(ProposedEdits, OwnServerProposalWithItsPromptsAndLedger) {
  // The blanks at the outer ends and the split between the pieces are deliberate: the pieces are
  // joined first and then trimmed, giving "# Plan B", a line break and "rewritten".
  ChatServer::Reply r = ChatServer::answer({"\n\n  # Plan B\n", "rewritten  \n\n"});
  // The usage event goes in before the last piece of the reply. Its 300 and 45 tokens are added up
  // to the 345 units expected in the ledger entry.
  r.pieces.insert(r.pieces.end() - 1, ChatServer::usage_event(300, 45));
  server_.set_reply(r);
  auto made = authored_note_propose_edit(*db_, "n", "  tidy it up \n", "replace", services_);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(json_text(edit_proposal_to_json(*made)),
            fmt::format(R"({{"markdown":"# Plan B\nrewritten","mode":"replace","vendor":"your server at {}",)"
                        R"("model":"own-server · llama3.1"}})",
                        authority()));

  ASSERT_EQ(server_.seen().size(), 1u);
  Json body = Json::parse(server_.seen()[0].body);
  EXPECT_EQ(body["messages"][0]["content"], *edit_system_text("replace"));
  EXPECT_EQ(body["messages"][1]["content"],
            "EDIT MODE: replace\n\nThe note is titled \"Plan \\\"B\\\"\".\n\nTHE NOTE (existing content)\n\n"
            "first line\nsecond line\n\nINSTRUCTION\n\ntidy it up");

  auto entries = testing::read_ledger(*db_, "n");
  ASSERT_EQ(entries.size(), 1u);
  testing::expect_settled_text_entry(entries[0], "server:" + authority(), "edit", "own-server · llama3.1", 345);

  // Append to an empty note goes to the model; each proposal has its entry.
  server_.set_reply(ChatServer::answer({"More."}));
  // Append accepts the empty note that replace refuses, since new content can stand on its own
  // while a rewrite needs something to start from.
  auto appended = authored_note_propose_edit(*db_, "empty", "add a line", "append", services_);
  ASSERT_TRUE(appended) << appended.error().message();
  EXPECT_EQ(appended->markdown, "More.");
  EXPECT_EQ(appended->mode, "append");
  auto empty_entries = testing::read_ledger(*db_, "empty");
  ASSERT_EQ(empty_entries.size(), 1u);
  // Missing usage is kept as no value, not as 0, so an unknown cost can be told from a free one.
  EXPECT_EQ(empty_entries[0].units, std::nullopt);  // no usage reported
  // The note is never changed.
  EXPECT_EQ(count("SELECT revision FROM authored_notes WHERE doc_id='n'"), 1);
}

// A completion sent whole, not streamed, is no proposal: the edit fails
// rather than offering to replace the note with nothing.
TEST_F(ProposedEdits, ReplyWithoutAStreamIsAnError) {
  ChatServer::Reply whole;
  whole.content_type = "application/json";
  whole.pieces = {R"({"choices":[{"message":{"role":"assistant","content":"# Plan B"}}]})"};
  server_.set_reply(whole);
  EXPECT_EQ(error_of("n", "tidy it up", "replace"),
            fmt::format("Your server at {}: no answer came back, only JSON without a stream.", authority()));
  // One request in total: the unusable reply is not asked for again.
  EXPECT_EQ(server_.seen().size(), 1u);
}

// A reply of blanks, or of markers citing nothing (an edit is given no
// excerpts), is the server's error, not an offer to empty the note; the
// entry written before sending stays, as for any failed answer.
TEST_F(ProposedEdits, BlankAnswerIsTheServersError) {
  const auto blanks = testing::blank_answers(12);
  for (const auto& blank : blanks) {
    server_.set_reply(ChatServer::answer(blank.pieces));
    EXPECT_EQ(error_of("n", "tidy it up", "replace"), fmt::format("Your server at {} sent an empty answer", authority()))
        << blank.name;
    // The append to the empty note covers the other mode with the same reply. That makes two
    // requests for each blank, of which one belongs to "n", hence the two different counts below.
    EXPECT_EQ(error_of("empty", "add a line", "append"), fmt::format("Your server at {} sent an empty answer", authority()))
        << blank.name;
  }
  EXPECT_EQ(server_.seen().size(), 2 * blanks.size());
  EXPECT_EQ(testing::read_ledger(*db_, "n").size(), blanks.size());

  // A cloud vendor is named as its other errors name it.
  ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Openai, "sk-test"));
  change([](store::Settings& s) { s.answer_provider = store::AnswerProviderKind::Openai; });
  exec("UPDATE sources SET cloud_answer = 1 WHERE id = 'authored'");
  // Joined, the pieces are a blank, a line break and a marker. With the marker set aside nothing
  // is left, so the answer counts as empty.
  server_.set_reply(ChatServer::answer({" \n", "[[c:12]]"}));
  EXPECT_EQ(error_of("n", "fix", "replace"), "OpenAI sent an empty answer");
  // Text beside a marker is an answer, and the marker is left to the author.
  server_.set_reply(ChatServer::answer({"Fixed [[c:12]]."}));
  auto made = authored_note_propose_edit(*db_, "n", "fix", "replace", services_);
  ASSERT_TRUE(made) << made.error().message();
  // Unlike a summary, which loses markers for excerpts it was not given, a proposal with real text
  // keeps its marker as the model wrote it.
  EXPECT_EQ(made->markdown, "Fixed [[c:12]].");
}

TEST_F(ProposedEdits, ChecksInOrderSendAndRecordNothing) {
  struct Case {
    std::string doc, instruction, mode, message;
  };
  // The text has characters but shows nothing: a zero-width space, a Hangul filler, a line break,
  // a blank Braille pattern and a combining accent with no letter to sit on. For a rewrite it must
  // count as empty.
  add_authored("invisible", "Ghost", "\u200b\u3164\n\u2800\u0301");
  // The rows are wrong in several ways at once, and the message shows which check came first. A
  // blank instruction wins over a bad mode and a missing note, a bad mode wins over a missing
  // note, and emptiness is looked at after the authored row has been found.
  const Case cases[] = {
      {"ghost", " \n\t", "nonsense", "Say what to change."},
      {"ghost", "\u200b\u3164\u0301", "nonsense", "Say what to change."},
      {"ghost", "fix", "Replace", "Unknown edit mode."},
      {"ghost", "fix", "replace", "not found: document ghost"},
      {"rec-note", "fix", "replace", "not found: authored note rec-note"},
      {"empty", "fix", "replace", "This note is empty, so there is nothing to rewrite."},
      {"invisible", "fix", "replace", "This note is empty, so there is nothing to rewrite."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.doc, c.instruction, c.mode), c.message) << c.message;

  // The sending permission of the authored notes is off.
  exec("UPDATE sources SET own_server_answer = 0 WHERE id = 'authored'");
  std::string refused = error_of("n", "fix", "replace");
  EXPECT_NE(refused.find("Nothing may be sent to"), std::string::npos) << refused;

  // The model fails after the entry was written: the entry stays, without units.
  exec("UPDATE sources SET own_server_answer = 1 WHERE id = 'authored'");
  server_.set_reply(ChatServer::Reply{.status = 500, .pieces = {"{}"}});
  std::string failed = error_of("n", "fix", "append");
  EXPECT_NE(failed, "proposed");
  // This single request is the failed append. The count covers the whole test, so it also shows
  // that the table above and the refusal sent nothing.
  ASSERT_EQ(server_.seen().size(), 1u);
  auto entries = testing::read_ledger(*db_, "n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].units, std::nullopt);
  EXPECT_TRUE(testing::read_ledger(*db_, "empty").empty());
}

TEST_F(ProposedEdits, OpenAiNamesItsVendor) {
  // With the key already stored, the refusal that follows can only come from the switch, not from
  // a missing credential.
  ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Openai, "sk-test"));
  change([](store::Settings& s) { s.answer_provider = store::AnswerProviderKind::Openai; });
  // Cloud answers are a separate switch from the user's own server.
  std::string refused = error_of("n", "fix", "replace");
  EXPECT_NE(refused.find("Nothing may be sent to OpenAI"), std::string::npos) << refused;
  EXPECT_TRUE(testing::read_ledger(*db_, "n").empty());

  exec("UPDATE sources SET cloud_answer = 1 WHERE id = 'authored'");
  server_.set_reply(ChatServer::answer({"Done."}));
  auto made = authored_note_propose_edit(*db_, "n", "fix", "replace", services_);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->vendor, "OpenAI");
  EXPECT_EQ(made->model, "openai-compatible");
  EXPECT_EQ(server_.seen().back().authorization, "Bearer sk-test");
  auto entries = testing::read_ledger(*db_, "n");
  ASSERT_EQ(entries.size(), 1u);
  // The ledger keeps the lower-case vendor id, while the proposal carries the name shown to
  // people.
  EXPECT_EQ(entries[0].vendor, "openai");
}

TEST_F(ProposedEdits, OnDeviceBudgetAndAnswer) {
  change([](store::Settings& s) { s.answer_provider = store::AnswerProviderKind::Local; });
  // A helper that keeps what it was sent and answers with two pieces.
  services_.helper = tmp_ / "helper";
  // cat reads stdin to its end before the answer is printed, so the saved file also proves that
  // the helper ran. Passing the lines through %s keeps the backslash and n of the JSON as two
  // characters, which the JSON parser then turns into a line break.
  std::ofstream(services_.helper) << "#!/bin/sh\ncat > '" << (tmp_ / "stdin").string() << "'\n"
                                  << "printf '%s\\n' '{\"type\":\"delta\",\"text\":\" Added\"}' "
                                     "'{\"type\":\"delta\",\"text\":\" line.\\n\"}' '{\"type\":\"done\"}'\n";
  ::chmod(services_.helper.c_str(), 0755);

  // 1,150 characters of note (é is one character in two bytes) and 60 of instruction.
  add_authored("long", "Long", std::string(1149, 'x') + "\xc3\xa9");
  std::string instruction(60, 'i');
  // 1150 + 60 = 1210 characters are over the limit of 1200. With 50 of instruction the sum is
  // exactly 1200 and passes, so the limit itself is allowed. In bytes that second sum would be
  // 1201, which shows that characters are counted.
  EXPECT_EQ(error_of("long", instruction, "append"),
            "This note is longer than the context window set for this model (1210 characters against about 1200). "
            "Raise the context window in Settings \u2192 Answering, or use a model with more room.");
  // The absent file shows that the budget is checked before the helper is started.
  EXPECT_FALSE(fs::exists(tmp_ / "stdin"));
  EXPECT_EQ(error_of("long", std::string(50, 'i'), "append"), "proposed");

  auto made = authored_note_propose_edit(*db_, "n", "fix", "append", services_);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(json_text(edit_proposal_to_json(*made)),
            R"({"markdown":"Added line.","mode":"append","vendor":null,"model":"apple-on-device"})");
  Json sent = Json::parse(slurp(tmp_ / "stdin"));
  EXPECT_EQ(sent["system"], *edit_system_text("append"));
  EXPECT_TRUE(sent["user"].get<std::string>().starts_with("EDIT MODE: append\n\nThe note is titled \"Plan \\\"B\\\"\"."));
  // Neither on-device proposal leaves a ledger entry, in line with the null vendor in the result.
  EXPECT_TRUE(testing::read_ledger(*db_, "n").empty());
  EXPECT_TRUE(testing::read_ledger(*db_, "long").empty());
}

}  // namespace
}  // namespace bm::ask
