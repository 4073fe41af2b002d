// The library commands as the dispatcher runs them: malformed arguments are
// refused before any SQL, and print_window reaches the shell's print service
// (a recording test shell) or answers that there is no window.
#include "app/library_bindings.h"

#include <sstream>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/compose.h"
#include "shell/desktop_services.h"
#include "shell/headless_shell.h"
#include "store/archive_open.h"
#include "tests/app/program_dispatch.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

// A shell whose print service records each request.
class RecordingShell : public shell::Shell, public shell::DesktopServices {
 public:
  // Labels of the windows that count as open. Clearing the set plays the part of a closed window,
  // and the transparent comparator lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> windows = {"main"};
  // Labels in the order they were printed; a refused request adds nothing.
  std::vector<std::string> printed;

  Status emit(std::string_view, const std::optional<std::string>&, const Json&) override { return {}; }
  // Only the label is kept, and opening the same label twice leaves one entry.
  Status open_window(const WindowRequest& r) override {
    windows.insert(r.label);
    return {};
  }
  Status hide_window(std::string_view) override { return {}; }
  bool has_window(std::string_view label) const override { return windows.count(label) > 0; }
  // Finds first and erases by iterator, since the label is a string_view and the set holds
  // strings. An unknown label still succeeds.
  Status close_window(std::string_view label) override {
    if (auto it = windows.find(label); it != windows.end()) windows.erase(it);
    return {};
  }
  Status allow_asset_root(const std::filesystem::path&) override { return {}; }
  Status show_window(std::string_view) override { return {}; }
  // Returns at once without using the hook or the sink; the tests send their commands through
  // call() instead.
  int run(shell::SetupHook, shell::CommandSink) override { return 0; }
  Status register_global_shortcut(const std::string&, std::function<void()>) override { return {}; }
  Status unregister_global_shortcut(const std::string&) override { return {}; }
  Status write_clipboard_text(const std::string&) override { return {}; }
  Status print_window(std::string_view label) override {
    // Checked before recording, so printed holds just the requests that found their window.
    if (!has_window(label)) return fail(AppError::msg("there is no window to print"));
    printed.emplace_back(label);
    return {};
  }
};

class LibraryBindings : public store::testing::FreshArchive {
 protected:
  // One answer of a command run through a dispatcher bound like the program's.
  std::pair<bool, Json> call(const std::shared_ptr<shell::Shell>& shell, const std::string& name,
                             const Json& args) {
    // The caller passes the shell in, so a test can look at what it recorded afterwards or change
    // its windows between calls.
    return testing::call_program_command(db_, tmp_ / "media", shell, name, args);
  }
};

// Runs malformed calls against an archive whose tables are gone. An argument error therefore shows
// that the reader refused the call first, and the well-formed call at the end shows that the
// missing tables would have been noticed.
TEST_F(LibraryBindings, MalformedArgumentsFailBeforeAnyQuery) {
  // Any query would now fail with a database error instead.
  exec("DROP TABLE documents");
  exec("DROP TABLE source_note_counts");
  auto shell = std::make_shared<RecordingShell>();
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;  // the whole text, or its start when it ends in "…"
  };
  // The rows mix wrong types, negative numbers, unknown variants and missing required keys. In the
  // linked_excerpt_insert row, 9223372036854775808 is one more than a signed 64-bit integer can
  // hold. Where valid arguments accompany the bad one, the error must still name the bad one.
  const std::vector<Case> cases = {
      {"library_list", R"({"limit":-1})",
       "invalid args `limit` for command `library_list`: invalid value: integer `-1`, expected u64"},
      {"library_list", R"({"limit":2.5})",
       "invalid args `limit` for command `library_list`: invalid type: floating point `2.5`, "
       "expected u64"},
      {"library_list", R"({"offset":-3})", "invalid args `offset` for command `library_list`: …"},
      {"library_list", R"({"filter":{"kinds":null}})",
       "invalid args `filter` for command `library_list`: invalid type: null, expected a sequence"},
      {"library_list", R"({"filter":{"statuses":["done"]}})",
       "invalid args `filter` for command `library_list`: unknown variant `done`, expected one of "
       "`pending`, `fetching`, `queued`, `processing`, `ready`, `failed`"},
      {"library_list", R"({"sort":"newest"})", "invalid args `sort` for command `library_list`: …"},
      {"library_list", R"({"groupByDevice":1})",
       "invalid args `groupByDevice` for command `library_list`: …"},
      {"library_counts", R"({"filter":5})", "invalid args `filter` for command `library_counts`: …"},
      {"document_ids", R"({"filter":{"capturedAfter":1.5}})",
       "invalid args `filter` for command `document_ids`: …"},
      {"date_suggestions", R"({"query":"2026-03-10","limit":-1})",
       "invalid args `limit` for command `date_suggestions`: …"},
      {"date_suggestions", R"({})",
       "invalid args `query` for command `date_suggestions`: command date_suggestions missing "
       "required key query"},
      {"overview_state", R"({"dayStartMs":1.5,"noonMs":2,"dayEndMs":3})",
       "invalid args `dayStartMs` for command `overview_state`: …"},
      {"overview_state", R"({"dayStartMs":1,"noonMs":2})",
       "invalid args `dayEndMs` for command `overview_state`: command overview_state missing "
       "required key dayEndMs"},
      {"resume_position", R"({"docId":"a","positionMs":"x"})",
       "invalid args `positionMs` for command `resume_position`: …"},
      {"document_set_starred", R"({"docIds":["a"],"starred":null})",
       "invalid args `starred` for command `document_set_starred`: invalid type: null, expected a "
       "boolean"},
      {"document_fetch", R"({"docIds":"a"})", "invalid args `docIds` for command `document_fetch`: …"},
      {"authored_note_choices", R"({})",
       "invalid args `excludingDocId` for command `authored_note_choices`: command authored_note_choices "
       "missing required key excludingDocId"},
      {"linked_excerpt_quote_new", R"({"sourceDocId":"a","segmentIds":[1,2.5]})",
       "invalid args `segmentIds` for command `linked_excerpt_quote_new`: …"},
      {"linked_excerpt_insert", R"({"destinationDocId":"n","sourceDocId":"a","segmentIds":[9223372036854775808]})",
       "invalid args `segmentIds` for command `linked_excerpt_insert`: …"},
      {"linked_excerpt_attach", R"({"destinationDocId":"n","sourceDocId":"a","segmentIds":[1],"excerptId":7})",
       "invalid args `excerptId` for command `linked_excerpt_attach`: …"},
      {"linked_excerpt_resolve", R"({"destinationDocId":"n"})",
       "invalid args `excerptId` for command `linked_excerpt_resolve`: …"},
      {"authored_note_propose_edit", R"({"docId":"n","instruction":"x"})",
       "invalid args `mode` for command `authored_note_propose_edit`: …"},
  };
  for (const auto& c : cases) {
    auto [ok, answer] = call(shell, c.cmd, Json::parse(c.args));
    // Stops the test if a call is accepted, because the answer is read as an error string right
    // after.
    ASSERT_FALSE(ok) << c.cmd << " " << c.args;
    std::string text = answer.get<std::string>();
    std::string want = c.error;
    // The mark takes several bytes in UTF-8, so its size is measured rather than taken as one
    // character.
    const std::string ellipsis = "…";
    // The size check keeps a bare mark from turning into an empty prefix, which would match any
    // answer.
    if (want.size() > ellipsis.size() && want.ends_with(ellipsis)) {
      want.resize(want.size() - ellipsis.size());
      // A text shorter than the prefix makes substr return what there is, so the comparison fails
      // instead of throwing.
      EXPECT_EQ(text.substr(0, want.size()), want) << c.args;
      // The rest of the text isn't compared in this branch, so this at least rules out a database
      // error behind the prefix.
      EXPECT_EQ(text.find("database"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, want) << c.args;
    }
  }
  // A well-formed call does reach the archive.
  auto [ok, answer] = call(shell, "library_counts", Json::object());
  EXPECT_FALSE(ok);
  // Searching backwards from position 0 can match only at the very start, so 0 means the text
  // begins with the prefix.
  EXPECT_EQ(answer.get<std::string>().rfind("database: ", 0), 0u) << json_text(answer);
}

TEST_F(LibraryBindings, PrintWindowGoesToTheShellsPrintService) {
  auto shell = std::make_shared<RecordingShell>();
  auto [ok, answer] = call(shell, "print_window", Json::object());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(answer.is_null());
  // The arguments name no window, so the label "main" comes from the way the command is
  // dispatched.
  EXPECT_EQ(shell->printed, (std::vector<std::string>{"main"}));

  // The same shell is kept, so its first print is still on record and the count below must stay at
  // 1 after the refusal.
  shell->windows.clear();
  auto [closed_ok, closed] = call(shell, "print_window", Json::object());
  EXPECT_FALSE(closed_ok);
  EXPECT_EQ(closed, "there is no window to print");
  EXPECT_EQ(shell->printed.size(), 1u);

  std::istringstream in;
  std::ostringstream out;
  // This shell has no window to print either, and the caller gets the same text as for a closed
  // one.
  auto headless = std::make_shared<shell::HeadlessShell>(in, out);
  auto [headless_ok, headless_answer] = call(headless, "print_window", Json::object());
  EXPECT_FALSE(headless_ok);
  EXPECT_EQ(headless_answer, "there is no window to print");
}

}  // namespace
}  // namespace bm::app
