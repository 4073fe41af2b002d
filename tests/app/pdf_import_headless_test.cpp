// A PDF dropped on the program, as a user imports one: the real program in
// headless mode, the real helper drawing its pages and reading its text
// layer, the real text recogniser and the index worker. Typed pages keep
// their exact text (found by search as typed), a scanned page is recognised.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/json.h"
#include "tests/helper/pango_pdf.h"
#include "tests/ink/ink_images.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PdfImportHeadless : public ::testing::Test {
 protected:
  std::optional<ChildProcess> start() {
    ChildSpec spec;
    spec.program = std::string(BM_BIN_DIR) + "/brindlemoor";
    spec.args = {"--headless"};
    spec.env = {{"BRINDLEMOOR_HOME", home_.path().string()}, {"NO_COLOR", "1"}, {"BRINDLEMOOR_LOG", std::nullopt}};
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child.has_value());
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  // Sends one request and reads up to its reply; null when none came.
  Json ask(ChildProcess& child, const std::string& cmd, const Json& args = Json::object()) {
    int id = ++next_id_;
    EXPECT_TRUE(child.write_stdin(json_text(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n", 30s));
    for (;;) {
      auto line = child.read_line(120s);
      if (!line || !*line) return Json();
      auto parsed = parse_json_strict(**line);
      if (parsed && parsed->contains("id") && (*parsed)["id"] == id) return *parsed;
    }
  }

  // Asks until `done` holds for the answer, with a deadline no loaded
  // machine reaches; the last answer either way.
  Json ask_until(ChildProcess& child, const std::string& cmd, const Json& args,
                 const std::function<bool(const Json&)>& done) {
    Json answer;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      answer = ask(child, cmd, args);
      if (done(answer)) return answer;
      std::this_thread::sleep_for(100ms);
    }
    return answer;
  }

  // Imports the PDF and waits for its conversion; the note's id once its
  // conversion is done, empty (with the failure said) otherwise.
  std::string import_converted(ChildProcess& child, const fs::path& pdf) {
    Json imported = ask(child, "import_paths", {{"paths", {pdf.string()}}});
    EXPECT_EQ(imported["ok"]["imported"], 1) << json_text(imported);
    Json jobs = ask_until(child, "jobs_recent", Json::object(), [](const Json& a) {
      for (const auto& job : a["ok"])
        if (job["kind"] == "ink-convert" && job["state"] != "queued" && job["state"] != "running") return true;
      return false;
    });
    std::string doc_id, state;
    for (const auto& job : jobs["ok"])
      if (job["kind"] == "ink-convert") doc_id = job["docId"].get<std::string>(), state = job["state"];
    EXPECT_EQ(state, "done") << json_text(jobs);
    return state == "done" ? doc_id : std::string();
  }

  // A search for `query` finds the note first, once the index worker has
  // read it.
  // Each of `want` is one of the note's lines as stored.
  void expect_lines(ChildProcess& child, const std::string& doc_id, const std::vector<std::string>& want) {
    Json lines = ask(child, "document_segments", {{"docId", doc_id}});
    std::vector<std::string> texts;
    for (const auto& line : lines["ok"]) texts.push_back(line["text"]);
    for (const std::string& line : want)
      EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line << "\n" << json_text(lines);
  }

  void expect_found(ChildProcess& child, const std::string& query, const std::string& doc_id) {
    SCOPED_TRACE(query);
    Json found = ask_until(child, "search", {{"query", query}},
                           [](const Json& a) { return a.contains("ok") && !a["ok"].empty(); });
    ASSERT_TRUE(found.contains("ok")) << json_text(found);
    ASSERT_FALSE(found["ok"].empty()) << json_text(found);
    EXPECT_EQ(found["ok"][0]["docId"], doc_id);
  }

  // Ends the program's input; it exits cleanly.
  void end(ChildProcess& child) {
    child.close_stdin();
    ASSERT_TRUE(child.drain(30s));
    EXPECT_TRUE(child.wait(30s).value().success()) << child.stderr_text();
  }

  store::testing::TempDir home_;
  int next_id_ = 0;
};

TEST_F(PdfImportHeadless, TypedPagesKeepTheirTextAndAScanIsRecognised) {
  const fs::path pdf = home_ / "Bee notes.pdf";
  ink::testing::paged_pdf(pdf.string(), {{{"Hive inspection", "beekeeper@example.org"}, false},
                                         {{"lmroman10 Order 1l"}, false},
                                         {{"Lighthouse"}, true}});
  auto child = start();
  ASSERT_TRUE(child);
  const std::string doc_id = import_converted(*child, pdf);
  ASSERT_FALSE(doc_id.empty());

  Json lines = ask(*child, "document_segments", {{"docId", doc_id}});
  std::vector<std::string> typed;
  std::string scanned;
  for (const auto& line : lines["ok"]) {
    if (line["pageNo"] == 3) {
      EXPECT_EQ(line["origin"], "apple-vision") << json_text(line);
      scanned += line["text"].get<std::string>();
    } else {
      EXPECT_EQ(line["origin"], "pdf-text") << json_text(line);
      typed.push_back(line["text"]);
    }
  }
  EXPECT_EQ(typed, (std::vector<std::string>{"Hive inspection", "beekeeper@example.org", "lmroman10 Order 1l"}));
  EXPECT_NE(scanned.find("Lighthouse"), std::string::npos) << json_text(lines);

  // The exact tokens find the note once the index worker has read it.
  for (const std::string query : {"beekeeper@example.org", "lmroman10", "Lighthouse"})
    expect_found(*child, query, doc_id);
  Json misread = ask(*child, "search", {{"query", "Imroman10"}});
  EXPECT_EQ(misread["ok"], Json::array()) << json_text(misread);
  end(*child);
}

// A typeset page as a slide or a report has them: a label set sideways, a
// word hyphenated at a line's end, a Hebrew line and an English line with a
// Hebrew word in it. The note's lines hold the words in reading order with
// their blanks, and a search finds each of them, the broken word whole.
TEST_F(PdfImportHeadless, SidewaysRightToLeftAndHyphenatedWordsAreFound) {
  const fs::path pdf = home_ / "Apiary report.pdf";
  helper::testing::PangoPage page;
  page.runs = {{"Quarterly honeyflow", 560, 200, 16, 90},
               {"The apiary's regis-", 72, 100},
               {"tration was renewed.", 72, 122},
               {"שלום עולם כוורת", 0, 200, 14, 0, 480},
               {"Hello שלום world", 72, 260}};
  helper::testing::pango_pdf(pdf.string(), {page});
  auto child = start();
  ASSERT_TRUE(child);
  const std::string doc_id = import_converted(*child, pdf);
  ASSERT_FALSE(doc_id.empty());

  expect_lines(*child, doc_id,
               {"Quarterly honeyflow", "The apiary's regis-", "tration was renewed.", "שלום עולם כוורת",
                "Hello שלום world"});

  for (const std::string query : {"honeyflow", "registration", "כוורת", "עולם"})
    expect_found(*child, query, doc_id);
  end(*child);
}

// What pages of reports set askew hold: a word hyphenated at a page's end
// whose footer holds the page's number, a line set at 45 degrees, and a table
// turned a quarter on a portrait page. Search finds the broken word whole, the
// slanted line's words, and the table's rows as whole lines.
TEST_F(PdfImportHeadless, BrokenSlantedAndTurnedTextIsFound) {
  const fs::path pdf = home_ / "Field notes.pdf";
  helper::testing::PangoPage first, second, table;
  first.runs = {{"The survey was done meticu-", 72, 700}, {"1", 300, 770, 10}};
  second.runs = {{"lously over three weeks.", 72, 72},
                 {"An ostrich crossed the western track", 120, 200, 14, 45},
                 {"2", 300, 770, 10}};
  const std::vector<std::vector<std::string>> rows = {
      {"Species", "Count"}, {"Heron", "14"}, {"Plover", "9"}};
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      table.runs.push_back({rows[r][c], 200.0 + 30 * static_cast<double>(r), 100.0 + 150 * static_cast<double>(c),
                            14, 90});
  helper::testing::pango_pdf(pdf.string(), {first, second, table});
  auto child = start();
  ASSERT_TRUE(child);
  const std::string doc_id = import_converted(*child, pdf);
  ASSERT_FALSE(doc_id.empty());

  expect_lines(*child, doc_id, {"An ostrich crossed the western track", "Species Count", "Heron 14", "Plover 9"});
  for (const std::string query : {"meticulously", "ostrich", "western track", "Heron 14"})
    expect_found(*child, query, doc_id);
  end(*child);
}

}  // namespace
}  // namespace bm::app
