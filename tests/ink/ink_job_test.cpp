// The ink-convert job through the ink worker's own loop turn on a real
// archive, with the real helper drawing pages and reading printed text and a
// recording converter standing in for page conversion: the whole normal road
// and its one final transaction, cancellation and failure as the worker closes
// them, pages never drawn twice, pending-raster pages, the refusals,
// corrections and search after a re-conversion, and the inq refresh road with
// its replacement checks. One test runs the real text recogniser end to end.
#include "ink/ink_job.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "ingest/inq_snapshot.h"
#include "ink/page_material.h"
#include "ink/ink_job_services.h"
#include "store/secret_store_memory.h"
#include "jobs/job_helpers.h"
#include "jobs/queue_commands.h"
#include "jobs/workers.h"
#include "search/chunker_slot.h"
#include "search/index_sweep.h"
#include "search/search_command.h"
#include "store/documents.h"
#include "store/settings_store.h"
#include "tests/helper/pdf_fixture.h"
#include "tests/ink/ink_images.h"
#include "tests/ink/ink_job_fixture.h"
#include "tests/ink/inq_fixture.h"

namespace bm::ink {
namespace {

namespace fs = std::filesystem;
using testing::make_zip;
using PageAction = std::function<void(const InkPageRequest&)>;
using namespace std::chrono_literals;

// Waits for what a test's stand-in helper does, with a deadline no loaded
// machine reaches.
bool eventually(const std::function<bool()>& happened) {
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    if (happened()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return happened();
}

size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

struct NoWindows : EventEmitter {
  Status emit(std::string_view, const std::optional<std::string>&, const Json&) override { return {}; }
};

// A PDF of printed pages, one word list per page.
std::string printed_pdf(const std::vector<std::string>& words, double size = 12) {
  std::vector<helper::testing::FixturePage> pages;
  for (const std::string& w : words) {
    helper::testing::FixturePage p;
    p.media = "0 0 1404 1872";
    p.content = helper::testing::text_at(100, 1600, w, size);
    pages.push_back(p);
  }
  return helper::testing::build_pdf(pages);
}

class InkJob : public testing::InkArchive {
 protected:
  // The bytes of paged_pdf's PDF of these pages.
  std::string paper_pdf(const std::vector<testing::PaperPage>& pages) {
    const fs::path file = tmp_.path() / "paper.pdf";
    testing::paged_pdf(file.string(), pages);
    return store::testing::read_file(file);
  }

  void SetUp() override {
    InkArchive::SetUp();
    env_.db = db_;
    env_.media_dir = media_;
    env_.notify_archive_changed = [this] { ++notified_; };
  }

  // The converter: records each request with the job's label at that moment,
  // runs the page's action, and answers "page {n} line {k}" lines.
  InkJobServices services(fs::path helper = testing::kRealHelper) {
    InkJobServices s;
    s.helper = [helper] { return helper; };
    s.helper_limit = kHelperAnswerLimit;  // a loaded machine must not turn into a test failure
    s.make_converter = [this](const InkConversionSetup& setup) -> InkPageConverter {
      setups_.push_back(setup);
      return [this](const InkPageRequest& r) -> Result<InkPageOutcome> {
        requests_.push_back(r);
        labels_.push_back(text_of("SELECT label FROM jobs WHERE state = 'running'"));
        if (auto it = actions_.find(r.page_no); it != actions_.end()) it->second(r);
        if (failure_) return fail(AppError::msg(*failure_));
        InkPageOutcome out{r.page_no, {}, notes_[r.page_no], escalate_.count(r.page_no) > 0};
        for (const std::string& t : answer_(r)) {
          store::NewSegment line;
          line.text = t;
          line.origin = store::SegmentOrigin::AppleVision;
          out.lines.push_back(line);
        }
        return out;
      };
    };
    return s;
  }
  // One turn of the ink worker's loop: claims, runs the body and closes.
  bool turn(const InkJobServices& s) {
    return jobs::claiming_turn(jobs::ink_worker(ink_job_body(s), close_ink_job_failure), env_);
  }
  // A turn on a thread of its own, for a test that acts while it runs.
  std::future<bool> turn_in_background(InkJobServices s) {
    return std::async(std::launch::async, [this, s = std::move(s)] { return turn(s); });
  }
  // The queue's job_cancel as the program binds it.
  void cancel_command(const std::string& job) {
    NoWindows shell;
    auto settle = [](store::Connection& conn, const jobs::Job& j) {
      return settle_cancelled_ink_job(conn, j, jobs::system_clock());
    };
    ASSERT_TRUE(jobs::job_cancel(*db_, job, shell, jobs::system_clock(), settle));
  }
  std::vector<std::string> line_texts() {
    std::vector<std::string> out;
    for (const auto& s : lines()) out.push_back(s.text);
    return out;
  }
  std::string job_field(const std::string& job, const std::string& column) {
    return text_of("SELECT " + column + " FROM jobs WHERE id = '" + job + "'");
  }
  std::string doc_field(const std::string& column, const std::string& doc = "d1") {
    return text_of("SELECT " + column + " FROM documents WHERE id = '" + doc + "'");
  }
  void old_lines() {
    auto lock = db_->lock();
    store::testing::add_lines(*lock, "d1", {"old first", "old second"});
  }
  void cancel(const std::string& job) {
    auto lock = db_->lock();
    ASSERT_TRUE(jobs::cancel_job_row(*lock, job));
  }

  jobs::WorkerEnv env_;
  int notified_ = 0;
  std::vector<InkConversionSetup> setups_;
  std::vector<InkPageRequest> requests_;
  std::vector<std::string> labels_;
  std::map<int64_t, PageAction> actions_;
  std::set<int64_t> escalate_;
  std::map<int64_t, std::vector<std::string>> notes_;
  std::optional<std::string> failure_;
  std::function<std::vector<std::string>(const InkPageRequest&)> answer_ = [](const InkPageRequest& r) {
    return std::vector<std::string>{fmt::format("page {} line 1", r.page_no), fmt::format("page {} line 2", r.page_no)};
  };
};

TEST_F(InkJob, ConvertsARmdocInOneFinalTransaction) {
  store::testing::LogCapture log("brindlemoor.ink=info");
  {
    auto lock = db_->lock();
    ASSERT_TRUE(store::change_settings(*lock, [](store::Settings& s) {
      s.ink_tier = store::InkTier::VisionOnly;
      s.anthropic_model = "model-x";
    }));
    store::testing::run_sql(*lock, "UPDATE sources SET cloud_transcribe = 1 WHERE id = 'rm'");
  }
  old_lines();
  const std::string a = testing::scribble_file(), c = testing::scribble_file(std::pair{1404u, 1870u});
  // Notebook page 1 lies on PDF page 2; page 3's entry says "none", so its own
  // number is read; page 4 is past the map and past the PDF.
  give_media(make_zip({{"n.content", R"({"pages":["a","b","c"],"redirectionPageMap":[1,0,-1]})"},
                       {"n/a.rm", a}, {"n/c.rm", c}, {"n/x.rm", testing::scribble_file()},
                       {"n.pdf", printed_pdf({"Alpha", "Beta", "Gamma"})}}),
             "rmdoc");
  escalate_ = {3};
  notes_[3] = {"Stayed on the recogniser's text: the cloud model's reading placed too few words."};
  const std::string job = enqueue();
  // Each page's state in the archive is unchanged until the end.
  actions_[3] = [&](const InkPageRequest&) {
    EXPECT_EQ(line_texts(), (std::vector<std::string>{"old first", "old second"}));
    EXPECT_EQ(doc_field("status"), "processing");
    EXPECT_FALSE(setups_.back().cancel->load());
  };
  ASSERT_TRUE(turn(services()));

  EXPECT_EQ(job_field(job, "state"), "done");
  EXPECT_EQ(job_field(job, "label"), "Converted.");
  // Each page was drawn and then read on one scale, counted in the note's
  // pages.
  EXPECT_EQ(job_field(job, "done") + "/" + job_field(job, "total") + " " + job_field(job, "unit"), "3/3 pages");
  EXPECT_EQ(doc_field("status"), "ready");
  EXPECT_EQ(doc_field("error"), "<null>");
  EXPECT_EQ(notified_, 1);

  ASSERT_EQ(setups_.size(), 1u);
  EXPECT_EQ(setups_[0].helper, testing::kRealHelper);
  EXPECT_TRUE(setups_[0].cloud_allowed);
  EXPECT_EQ(setups_[0].model, "model-x");
  EXPECT_EQ(setups_[0].tier, store::InkTier::VisionOnly);

  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_EQ(labels_, (std::vector<std::string>{"Converting page 1 of 3.", "Converting page 2 of 3.",
                                               "Converting page 3 of 3."}));
  const std::vector<int64_t> page_nos{requests_[0].page_no, requests_[1].page_no, requests_[2].page_no};
  EXPECT_EQ(page_nos, (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(requests_[0].strokes, a);
  EXPECT_EQ(requests_[1].strokes, c);
  auto printed = [](const InkPageRequest& r) {
    std::vector<std::string> out;
    for (const auto& l : r.printed) out.push_back(l.text);
    return out;
  };
  EXPECT_EQ(printed(requests_[0]), std::vector<std::string>{"Beta"});
  EXPECT_EQ(printed(requests_[1]), std::vector<std::string>{"Gamma"});
  EXPECT_TRUE(printed(requests_[2]).empty());
  // Past the PDF's last page there is no text to read, and nothing is missing.
  EXPECT_FALSE(log.has("no printed text for this page")) << log.text();
  for (const auto& r : requests_) {
    EXPECT_TRUE(r.has_document_under);
    EXPECT_EQ(r.image_ext, "png");
    EXPECT_TRUE(fs::exists(r.image)) << r.image;
  }

  auto got = lines();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].text, "page 1 line 1");
  EXPECT_EQ(got[5].text, "page 4 line 2");
  EXPECT_EQ(got[2].page_no, 3);
  const std::string ledger = doc_field("processed_by");
  EXPECT_NE(ledger.find(R"("vendor":"anthropic","payload":"page-images","purpose":"ink-convert")"), std::string::npos)
      << ledger;
  EXPECT_NE(ledger.find(R"("model":"model-x")"), std::string::npos) << ledger;
  EXPECT_TRUE(log.has("converted handwriting doc=d1 pages=3 escalated=true"));
  EXPECT_TRUE(log.has("page conversion note doc=d1 page=3 note=Stayed on the recogniser's text: the cloud model's "
                      "reading placed too few words."))
      << log.text();
  EXPECT_FALSE(log.has("note doc=d1 page=1")) << log.text();
}

TEST_F(InkJob, APrintedTextReaderThatNeverAnswersOnlyCostsThatPagesPrintedLines) {
  store::testing::LogCapture log("brindlemoor.ink=warn");
  fs::path pid_file = tmp_.path() / "stalled.pid";
  fs::path helper = helper_except("stalls", R"([ "$1" = pdf-text ])",
                                  "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  give_media(make_zip({{"n/a.rm", testing::scribble_file()}, {"n.pdf", printed_pdf({"Alpha"})}}), "rmdoc");
  // The pages are drawn first, without a short limit; the stalled run below only reads printed text.
  enqueue();
  ASSERT_TRUE(turn(services()));
  requests_.clear();
  const std::string job = enqueue();
  InkJobServices s = services(helper);
  s.helper_limit = std::chrono::milliseconds(1500);
  ASSERT_TRUE(turn(s));
  EXPECT_EQ(job_field(job, "state"), "done");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(requests_[0].printed.empty());
  EXPECT_TRUE(log.has("no printed text for this page page=1 error=the helper program did not answer within 1.5 seconds"))
      << log.text();
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the helper outlived its watchdog";
}

TEST_F(InkJob, ACancelPutsTheNoteBackOnlyWhenNoOtherJobNamesIt) {
  give_media(printed_pdf({"one", "two"}), "pdf");
  old_lines();
  for (bool other_job : {false, true}) {
    SCOPED_TRACE(other_job ? "another job names the note" : "alone");
    {
      auto lock = db_->lock();
      store::testing::run_sql(*lock, "DELETE FROM jobs");
    }
    const std::string job = enqueue();
    if (other_job) {
      auto lock = db_->lock();
      jobs::NewJob narrate{.kind = jobs::JobKind::Narrate, .doc_id = std::string("d1")};
      ASSERT_TRUE(jobs::enqueue_job(*lock, narrate));
    }
    actions_[1] = [&](const InkPageRequest&) {
      cancel(job);
      EXPECT_TRUE(eventually([&] { return setups_.back().cancel->load(); }))
          << "a cloud request in flight would not notice the cancel";
    };
    ASSERT_TRUE(turn(services()));
    EXPECT_EQ(job_field(job, "state"), "cancelled");
    EXPECT_EQ(job_field(job, "error"), "<null>");
    EXPECT_EQ(doc_field("status"), other_job ? "processing" : "ready");
    EXPECT_EQ(doc_field("error"), "<null>");
    EXPECT_EQ(line_texts(), (std::vector<std::string>{"old first", "old second"}));
  }
  // The pages were drawn once and kept; the second run converted them without drawing again.
  EXPECT_EQ(pages().size(), 2u);

  // A note never read has nothing to be ready with: it is failed, not left
  // "queued" with no job to take it.
  {
    auto lock = db_->lock();
    store::testing::run_sql(*lock, "DELETE FROM jobs");
    store::testing::run_sql(*lock, "DELETE FROM segments");
  }
  const std::string first = enqueue();
  actions_[1] = [&](const InkPageRequest&) { cancel(first); };
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(first, "state"), "cancelled");
  EXPECT_EQ(doc_field("status"), "failed");
  EXPECT_EQ(doc_field("error"), "cancelled");
  EXPECT_TRUE(line_texts().empty());
}

// A conversion cancelled before a worker took it, or while a worker runs it,
// ends its note with the cancel: ready with its lines, or failed when it has
// none; never "queued" with no job to take it (a running one's body may take
// a while to notice, and a program closed meanwhile would leave it so until
// the next launch). Another live job of the note, a refresh or another kind
// of job leaves the note alone.
TEST_F(InkJob, ACancelEndsTheNoteAtOnceWhetherQueuedOrRunning) {
  struct Case {
    std::string name;
    bool lines;
    std::string status;      // the note's before the cancel
    bool other_job;          // another live job names the note
    std::optional<std::string> payload;
    jobs::JobKind kind;
    std::string end_status;  // after the cancel
    std::string end_error;
    bool running = false;    // claimed (by no worker here) before the cancel
  };
  const std::string refresh = "inq-refresh:{}";
  const Case cases[] = {
      {"first conversion", false, "queued", false, std::nullopt, jobs::JobKind::InkConvert, "failed", "cancelled"},
      {"with lines", true, "queued", false, std::nullopt, jobs::JobKind::InkConvert, "ready", "<null>"},
      {"another job", false, "queued", true, std::nullopt, jobs::JobKind::InkConvert, "queued", "<null>"},
      {"a refresh", false, "ready", false, refresh, jobs::JobKind::InkConvert, "ready", "<null>"},
      {"already ready", true, "ready", false, std::nullopt, jobs::JobKind::InkConvert, "ready", "<null>"},
      {"a transcription", false, "queued", false, std::nullopt, jobs::JobKind::Transcribe, "queued", "<null>"},
      {"running first conversion", false, "queued", false, std::nullopt, jobs::JobKind::InkConvert, "failed",
       "cancelled", true},
      {"running with lines", true, "processing", false, std::nullopt, jobs::JobKind::InkConvert, "ready", "<null>",
       true},
      {"running beside another job", false, "processing", true, std::nullopt, jobs::JobKind::InkConvert,
       "processing", "<null>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lock = db_->lock();
      store::testing::run_sql(*lock, "DELETE FROM jobs");
      store::testing::run_sql(*lock, "DELETE FROM segments");
      store::testing::run_sql(*lock, "UPDATE documents SET status = ?1, error = NULL", c.status);
    }
    if (c.lines) old_lines();
    std::string job;
    {
      auto lock = db_->lock();
      jobs::NewJob j{.kind = c.kind, .doc_id = std::string("d1")};
      j.payload = c.payload;
      job = jobs::enqueue_job(*lock, j).value();
      if (c.running) {
        const jobs::JobKind kinds[] = {c.kind};
        auto claimed = jobs::claim_next_job(*lock, kinds);
        ASSERT_TRUE(claimed && *claimed && (*claimed)->id == job);
      }
      if (c.other_job) {
        ASSERT_TRUE(jobs::enqueue_job(*lock, {.kind = jobs::JobKind::Narrate, .doc_id = std::string("d1")}));
      }
    }
    cancel_command(job);
    EXPECT_EQ(job_field(job, "state"), "cancelled");
    EXPECT_EQ(doc_field("status"), c.end_status);
    EXPECT_EQ(doc_field("error"), c.end_error);
  }
  // Cancelling it again, or a row already finished, changes nothing more.
  const std::string done = enqueue();
  {
    auto lock = db_->lock();
    store::testing::run_sql(*lock, "UPDATE jobs SET state = 'done' WHERE id = ?1", done);
    store::testing::run_sql(*lock, "UPDATE documents SET status = 'queued', error = NULL");
  }
  cancel_command(done);
  EXPECT_EQ(job_field(done, "state"), "done");
  EXPECT_EQ(doc_field("status"), "queued");
}

// A long PDF being drawn: the job counts the pages drawn of the page count,
// and a cancel stops the drawing at the page under way, the note ending with
// the cancel and no page rows written (a later run draws them all).
TEST_F(InkJob, DrawingAPdfCountsItsPagesAndStopsAtACancel) {
  std::vector<std::string> words;
  for (int i = 1; i <= 40; ++i) words.push_back(fmt::format("word{}", i));
  give_media(printed_pdf(words), "pdf");
  const fs::path calls = tmp_.path() / "pdf-page.calls";
  const fs::path reached = tmp_.path() / "reached", release = tmp_.path() / "release";
  const fs::path held = tmp_.path() / "release-6";
  // Every page drawn is counted as its answer comes; page 4's answer waits
  // until the test has looked at the job, page 6's until it has cancelled,
  // so the cancel always lands in the middle of the drawing.
  fs::path helper = helper_filter("counting", "pdf-page",
                                  "echo \"$page\" >> '" + calls.string() + "'\n"
                                  "if [ \"$page\" = 4 ]; then touch '" + reached.string() + "'; "
                                  "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done; fi\n"
                                  "if [ \"$page\" = 6 ]; then "
                                  "while [ ! -e '" + held.string() + "' ]; do sleep 0.05; done; fi\n"
                                  "printf '%s\\n' \"$line\"");
  const std::string job = enqueue();
  auto running = turn_in_background(services(helper));
  const bool waited = eventually([&] { return fs::exists(reached); });
  const std::string progress = job_field(job, "done") + "/" + job_field(job, "total") + " " + job_field(job, "unit");
  std::ofstream(release).put('\n');
  ASSERT_TRUE(waited) << "page 4 was never drawn";
  EXPECT_EQ(progress, "2/40 pages") << "3 of 40 typed pages drawn, at 20 steps each of 21: 60 of 840 steps";

  ASSERT_TRUE(eventually([&] { return line_count(calls) >= 6; }));
  cancel_command(job);
  const size_t at_cancel = line_count(calls);
  EXPECT_EQ(doc_field("status"), "failed") << "the note waits for the drawing to notice";
  EXPECT_EQ(doc_field("error"), "cancelled");
  std::ofstream(held).put('\n');
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready) << "the drawing went on";
  EXPECT_TRUE(running.get());
  EXPECT_LE(line_count(calls), at_cancel + 2) << "pages went on being drawn after the cancel";
  EXPECT_EQ(job_field(job, "state"), "cancelled");
  EXPECT_EQ(doc_field("status"), "failed");
  EXPECT_TRUE(pages().empty());
  EXPECT_TRUE(requests_.empty());
}

// A helper stuck on a page, drawing it or recognising its text, is killed
// by a cancel and by the workers' stop alike. The stop is no cancel: the row
// stays running and the note as it was, so the next launch queues the job
// again and it draws every page.
TEST_F(InkJob, AStuckHelperIsKilledByACancelOrTheWorkersStop) {
  store::testing::LogCapture log("brindlemoor.ink=info");
  // Scanned pages: no text layer, so the recogniser reads every one.
  give_media(paper_pdf({{{"one"}, true}, {{"two"}, true}, {{"three"}, true}}), "pdf");
  const std::string recognising = R"([ "$1" = vision-ocr ])", drawing = "page 2 drawn";
  struct Case {
    std::string name;
    std::string stuck;  // the helper calls that never end: a recognition, or a drawing run at page 2
    bool stop;
    std::string state, status, error;
    size_t pages;  // drawn before the helper stuck
  };
  // Recognising runs the program's own converter over the pages drawn.
  const Case cases[] = {
      {"recognising, cancel", recognising, false, "cancelled", "failed", "cancelled", 3},
      {"recognising, stop", recognising, true, "running", "processing", "<null>", 3},
      {"drawing, cancel", drawing, false, "cancelled", "failed", "cancelled", 0},
      {"drawing, stop", drawing, true, "running", "queued", "<null>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lock = db_->lock();
      store::testing::run_sql(*lock, "DELETE FROM jobs");
      store::testing::run_sql(*lock, "DELETE FROM pages");
      store::testing::run_sql(*lock, "UPDATE documents SET status = 'queued', error = NULL");
    }
    env_.stop = std::make_shared<jobs::WorkerStop>();
    const fs::path pid_file = tmp_.path() / (std::to_string(&c - cases) + ".pid");
    const std::string stuck = "echo $$ > '" + pid_file.string() + ".part'; mv '" + pid_file.string() + ".part' '" +
                              pid_file.string() + "'; exec sleep 600";
    fs::path helper = c.stuck == drawing ? helper_on_page(std::to_string(&c - cases), "pdf-page", 2, stuck)
                                         : helper_except(std::to_string(&c - cases), c.stuck, stuck);
    const std::string job = enqueue();
    InkJobServices s = services(helper);
    if (c.stuck == recognising) s.make_converter = tiered_page_converter(std::make_shared<store::MemorySecretStore>());
    auto running = turn_in_background(s);
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    std::string pid;
    std::ifstream(pid_file) >> pid;
    if (c.stop)
      env_.stop->set();
    else
      cancel_command(job);
    if (running.wait_for(120s) != std::future_status::ready) {
      ::kill(std::stoi(pid), SIGKILL);  // lets the turn end so the failure is reported
      FAIL() << "the stuck helper was waited for";
    }
    EXPECT_TRUE(running.get());
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the helper outlived the job";
    EXPECT_EQ(job_field(job, "state"), c.state);
    EXPECT_EQ(doc_field("status"), c.status);
    EXPECT_EQ(doc_field("error"), c.error);
    EXPECT_EQ(pages().size(), c.pages);
  }
  EXPECT_TRUE(log.has("ink conversion interrupted by shutdown job=")) << log.text();

  // The next launch: the row left running is queued again, and a worker
  // with its stop clear draws and converts every page.
  env_.stop = std::make_shared<jobs::WorkerStop>();
  {
    auto lock = db_->lock();
    store::testing::run_sql(*lock, "UPDATE jobs SET state = 'queued', started_at = NULL WHERE state = 'running'");
  }
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(text_of("SELECT state FROM jobs"), "done");
  EXPECT_EQ(pages().size(), 3u);
  EXPECT_EQ(doc_field("status"), "ready");
}

TEST_F(InkJob, AFailureFailsTheNoteKeepsItsLinesAndPagesAreNotDrawnAgain) {
  give_media(printed_pdf({"one"}), "pdf");
  old_lines();
  failure_ = "the recogniser broke";
  const std::string first = enqueue();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(first, "state"), "failed");
  EXPECT_EQ(job_field(first, "error"), "the recogniser broke");
  EXPECT_EQ(doc_field("status"), "failed");
  EXPECT_EQ(doc_field("error"), "the recogniser broke");
  EXPECT_EQ(line_texts(), (std::vector<std::string>{"old first", "old second"}));
  const auto drawn = pages();
  ASSERT_EQ(drawn.size(), 1u);

  // A helper that can draw nothing: the kept page rows are converted as they are.
  failure_.reset();
  const std::string second = enqueue();
  ASSERT_TRUE(turn(services(script("broken-helper", "exit 3"))));
  EXPECT_EQ(job_field(second, "state"), "done");
  // Pages drawn before are counted as pages, whatever the last run counted.
  EXPECT_EQ(job_field(second, "unit"), "pages");
  EXPECT_EQ(pages(), drawn);
  EXPECT_EQ(line_texts(), (std::vector<std::string>{"page 1 line 1", "page 1 line 2"}));
}

// A page picture gone from the media folder cannot be read: the next
// conversion draws the note's pages afresh from its stored PDF and reads them.
TEST_F(InkJob, APagePictureMissingFromTheMediaFolderIsDrawnAgain) {
  give_media(printed_pdf({"one", "two"}), "pdf");
  enqueue();
  ASSERT_TRUE(turn(services()));
  const auto drawn = pages();
  ASSERT_EQ(drawn.size(), 2u);
  auto picture = store::media_path(media_, drawn[0].image_sha, drawn[0].image_ext);
  ASSERT_TRUE(picture);
  ASSERT_TRUE(fs::remove(*picture));
  requests_.clear();
  const std::string again = enqueue();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(again, "state"), "done") << job_field(again, "error");
  EXPECT_TRUE(fs::exists(*picture));
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].printed.at(0).text, "one");
  EXPECT_EQ(doc_field("status"), "ready");
  EXPECT_EQ(doc_field("error"),
            "Page 1 of “Notebook” had lost its picture from the archive's media folder, so the note's pages were "
            "drawn again.");
  // What a conversion said goes with the next one, which finds nothing.
  enqueue();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(doc_field("status"), "ready");
  EXPECT_EQ(doc_field("error"), "<null>");
}

// A page the tablet had no file for is said on the note by its fetch; the
// conversion that follows keeps saying it, while it runs and once ready.
TEST_F(InkJob, WhatTheFetchCouldNotBringStaysOnTheConvertedNote) {
  give_media(printed_pdf({"one"}), "pdf");
  const std::string gap =
      "The reMarkable had no file for 1 of the 2 pages this notebook lists (page 2), so that page is not here.";
  {
    auto lock = db_->lock();
    ASSERT_TRUE(jobs::set_document_status(*lock, "d1", store::DocumentStatus::Queued, gap));
  }
  actions_[1] = [&](const InkPageRequest&) {
    EXPECT_EQ(doc_field("status"), "processing");
    EXPECT_EQ(doc_field("error"), gap);
  };
  const std::string job = enqueue();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(job, "state"), "done");
  EXPECT_EQ(doc_field("status"), "ready");
  EXPECT_EQ(doc_field("error"), gap);
}

// A helper that times out, dies or cannot write its picture while drawing a
// page says nothing about the page: the job fails, the note keeps its lines, no page is given up as
// "pending-raster", and the next run draws and reads it.
TEST_F(InkJob, AHelperThatFailsToDrawAPageFailsTheJobAndTheNextRunDrawsIt) {
  give_media(printed_pdf({"one", "two"}), "pdf");
  old_lines();
  fs::path pid_file = tmp_.path() / "stalled.pid";
  struct Case {
    std::string name;
    std::string then;
    std::chrono::milliseconds limit;
    std::string error;
  };
  const Case cases[] = {
      {"times out", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60", std::chrono::milliseconds(1000),
       "the helper program did not answer within 1 seconds"},
      {"dies", "kill -KILL 0", kHelperAnswerLimit, "The helper program stopped while drawing page 2 of “"},
      // No room for the pictures (a file size limit of 0, as a full
      // temporary folder): the real helper says it could not write them.
      {"cannot write its picture", "", kHelperAnswerLimit, "pdf-page: writing "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InkJobServices s = services(c.then.empty()
                                    ? helper_except(c.name, R"([ "$1" = pdf-page ])", "trap '' XFSZ\nulimit -f 0")
                                    : helper_on_page(c.name, "pdf-page", 2, c.then));
    s.helper_limit = c.limit;
    const std::string job = enqueue();
    ASSERT_TRUE(turn(s));
    EXPECT_EQ(job_field(job, "state"), "failed");
    EXPECT_TRUE(job_field(job, "error").starts_with(c.error)) << job_field(job, "error");
    EXPECT_EQ(doc_field("status"), "failed");
    EXPECT_TRUE(doc_field("error").starts_with(c.error)) << doc_field("error");
    EXPECT_EQ(line_texts(), (std::vector<std::string>{"old first", "old second"}));
    EXPECT_TRUE(pages().empty());
    EXPECT_TRUE(requests_.empty());
  }
  // (Under load the limit may strike before page 2; the failure is the same.)
  std::string pid;
  std::ifstream(pid_file) >> pid;
  if (!pid.empty()) {
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the helper outlived its watchdog";
  }

  const std::string again = enqueue();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(again, "state"), "done");
  ASSERT_EQ(pages().size(), 2u);
  for (const auto& page : pages()) EXPECT_NE(page.image_sha, "pending-raster");
  EXPECT_EQ(line_texts(), (std::vector<std::string>{"page 1 line 1", "page 1 line 2", "page 2 line 1", "page 2 line 2"}));
}

TEST_F(InkJob, PendingRasterPagesAreNeverReadAndTheNoteEndsReady) {
  old_lines();
  {
    auto lock = db_->lock();
    std::vector<store::PageRecord> rows = {{"", 1, "pending-raster", "png", 1404, 1872, std::nullopt},
                                           {"", 2, "pending-raster", "png", 1404, 1872, std::nullopt}};
    ASSERT_TRUE(store::write_document_pages(*lock, "d1", rows));
  }
  store::testing::LogCapture log("brindlemoor.ink=info");
  const std::string job = enqueue();
  ASSERT_TRUE(turn(services()));
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(job_field(job, "state"), "done");
  EXPECT_EQ(doc_field("status"), "ready");
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(pages().size(), 2u);
  for (int page : {1, 2})
    EXPECT_TRUE(log.has(fmt::format("page conversion note doc=d1 page={} note={}", page, kNoDocumentPictureNote)))
        << log.text();
  // The note says it too, where its user looks.
  EXPECT_EQ(doc_field("error"),
            "Pages 1 and 2 of “Notebook” could not be drawn, so there was no picture to read: their text is "
            "missing; the rest of the note is not.");

  // A notebook's page that could not be drawn from its strokes says so.
  {
    auto lock = db_->lock();
    std::vector<store::PageRecord> rows = {{"", 1, "pending-raster", "png", 1404, 1872, std::string(64, 'a')}};
    ASSERT_TRUE(store::write_document_pages(*lock, "d1", rows));
  }
  enqueue();
  ASSERT_TRUE(turn(services()));
  EXPECT_TRUE(log.has(fmt::format("page conversion note doc=d1 page=1 note={}", kNoPictureNote))) << log.text();
  EXPECT_EQ(doc_field("error"),
            "Page 1 of “Notebook” could not be drawn from its strokes, so there was no picture to read: its text is "
            "missing; the rest of the note is not.");
}

// A page whose picture is too large to draw, through the real helper: the
// rest of the PDF is read, and the note says which page has no text and why.
TEST_F(InkJob, APageTooLargeToDrawIsSaidOnTheNote) {
  helper::testing::FixturePage typed;
  typed.content = helper::testing::text_at(100, 600, "Alpha");
  helper::testing::FixturePage huge;
  huge.content = "q 600 0 0 800 0 0 cm /Im1 Do Q";
  huge.image_dict = "/Type /XObject /Subtype /Image /Width 30000 /Height 30000 /ColorSpace /DeviceGray "
                    "/BitsPerComponent 8 /Filter /FlateDecode";
  huge.image_data = helper::testing::deflated_zeros(30000ull * 30000, Z_BEST_SPEED);
  give_media(helper::testing::build_pdf({typed, huge}), "pdf");
  const std::string job = enqueue();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(job, "state"), "done");
  EXPECT_EQ(doc_field("status"), "ready");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].printed.at(0).text, "Alpha");
  EXPECT_EQ(doc_field("error"),
            "Page 2 of “Notebook” could not be drawn (page 2 holds a 30000x30000 image, too large to draw (more "
            "than 100 million pixels)), so there was no picture to read: its text is missing; the rest of the note "
            "is not.");
}

// A page's text layer read only in part (a page past the characters one page
// is read to), or not at all (the helper killed mid-run, or refusing the
// page), leaves the note ready with what was read, and the note says what
// was not, naming the user's file; the fetch's own word stays before it.
TEST_F(InkJob, TextNotReadFromAPageIsSaidOnTheNote) {
  give_media(printed_pdf({"one", "two"}), "pdf");
  const std::string gap = "The reMarkable had no file for 1 of the 3 pages this notebook lists (page 3), so that "
                          "page is not here.";
  struct Case {
    std::string name;
    std::string then;  // what page 2's pdf-text reply line becomes
    std::string said;
    bool page_two_printed;
  };
  const Case cases[] = {
      {"cut at the bound",
       R"(printf '%s\n' "$line" | sed 's/"type":"pdf-text"/"type":"pdf-text","characters":15500000,"charactersRead":12000000/')",
       "Page 2 of “Notebook” holds 15500000 characters of text, more than one page is read to: the first "
       "12000000, from its top, are in the note, and the rest of the page is not.",
       true},
      {"the helper killed", "kill -KILL 0",
       "Page 2 of “Notebook”: the text layer could not be read (the helper program stopped while reading it and "
       "gave no answer), so the page was read from its picture instead.",
       false},
      {"the page refused",
       R"(printf '%s\n' '{"type":"error","page":2,"message":"pdf-text: page 2 would not load"}')",
       "Page 2 of “Notebook”: the text layer could not be read (pdf-text: page 2 would not load), so the page was "
       "read from its picture instead.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drawn first by the real helper; the stand-in only reads text.
    if (pages().empty()) {
      enqueue();
      ASSERT_TRUE(turn(services()));
    }
    {
      auto lock = db_->lock();
      ASSERT_TRUE(jobs::set_document_status(*lock, "d1", store::DocumentStatus::Queued, gap));
    }
    requests_.clear();
    const std::string job = enqueue();
    ASSERT_TRUE(turn(services(helper_on_page(c.name, "pdf-text", 2, c.then))));
    EXPECT_EQ(job_field(job, "state"), "done");
    EXPECT_EQ(doc_field("status"), "ready");
    const std::string error = doc_field("error");
    EXPECT_TRUE(error.starts_with(gap + "\n" + c.said)) << error;
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0].printed.at(0).text, "one");
    EXPECT_EQ(!requests_[1].printed.empty(), c.page_two_printed);
  }
}

// A scan on a page of other proportions than the stored picture's (a
// ticket, a strip) is recognised drawn in its own proportions, through the
// real helper and recogniser; its stored picture stays as it was drawn.
TEST_F(InkJob, AScanOfAnotherShapeIsReadInItsOwnProportions) {
  {
    auto lock = db_->lock();
    ASSERT_TRUE(store::change_settings(*lock, [](store::Settings& s) { s.ink_tier = store::InkTier::VisionOnly; }));
  }
  InkJobServices s = services();
  s.make_converter = tiered_page_converter(std::make_shared<store::MemorySecretStore>());
  struct Case {
    std::string name;
    double w, h;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a wide ticket", 600, 180, {"Harbour ferry crossing", "Single adult ticket"}},
      {"a narrow strip", 180, 600, {"Lighthouse", "keepers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp_.path() / "scan.pdf";
    testing::scan_pdf(file.string(), c.w, c.h, c.lines, 24);
    give_media(store::testing::read_file(file), "pdf");
    {
      auto lock = db_->lock();
      ASSERT_TRUE(store::write_document_pages(*lock, "d1", {}));
    }
    enqueue();
    ASSERT_TRUE(turn(s));
    EXPECT_EQ(doc_field("status"), "ready") << doc_field("error");
    std::vector<std::string> read;
    for (const auto& l : lines()) read.push_back(l.text);
    EXPECT_EQ(read, c.lines);
    ASSERT_EQ(pages().size(), 1u);
    EXPECT_EQ(pages()[0].width, 1404);
    EXPECT_EQ(pages()[0].height, 1872);
  }
}

TEST_F(InkJob, Refusals) {
  {
    auto lock = db_->lock();
    store::testing::add_doc(*lock, "rec", "rm", {.modality = "audio", .status = "queued"});
    store::testing::add_doc(*lock, "typed", "rm", {.modality = "text", .status = "queued"});
    store::testing::add_doc(*lock, "epub", "rm", {.modality = "ink", .status = "queued"});
  }
  give_media("not a book", "epub", "epub");
  const ingest::PendingSnapshot snap{std::string(64, 'a'), std::string(64, 'b'), 1, {}};
  struct Case {
    std::string name;
    std::optional<std::string> doc;
    std::optional<std::string> payload;
    std::string error;
  };
  const Case cases[] = {
      {"no note", std::nullopt, std::nullopt, "an ink job with no document"},
      {"a recording", "rec", std::nullopt, "That note is a recording, not handwriting."},
      {"a typed note", "typed", std::nullopt, "That note is a typed note, not handwriting."},
      {"nothing to draw pages from", "epub", std::nullopt, "That note has no page images to convert."},
      {"a refresh without a note", std::nullopt, ingest::refresh_payload(snap), "An inq refresh has no notebook"},
      {"a refresh payload that is not JSON", "d1", "inq-refresh:{\"sha\":", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string job;
    {
      auto lock = db_->lock();
      jobs::NewJob j{.kind = jobs::JobKind::InkConvert, .doc_id = c.doc, .payload = c.payload};
      job = *jobs::enqueue_job(*lock, j);
    }
    ASSERT_TRUE(turn(services()));
    EXPECT_EQ(job_field(job, "state"), "failed");
    if (!c.error.empty()) {
      EXPECT_EQ(job_field(job, "error"), c.error);
    }
    if (c.doc && !c.payload) {
      EXPECT_EQ(doc_field("status", *c.doc), "failed");
    }
  }
  EXPECT_EQ(doc_field("status"), "queued") << "a failed refresh never marks the note";
  EXPECT_TRUE(requests_.empty());
}

TEST_F(InkJob, CorrectionsSurviveAndSearchFindsOnlyTheNewText) {
  give_media(printed_pdf({"one"}), "pdf");
  search::ChunkerSlot chunker;
  chunker.install(search::standard_chunker());
  auto hits = [&](const std::string& query) {
    auto found = search::search_command(*db_, query, std::nullopt, std::nullopt);
    EXPECT_TRUE(found) << found.error().message();
    return found ? found->size() : 0;
  };
  answer_ = [](const InkPageRequest&) { return std::vector<std::string>{"harbour lights", "kettle whistles"}; };
  enqueue();
  ASSERT_TRUE(turn(services()));
  ASSERT_TRUE(search::run_index_sweep(*db_, chunker).value_or(false));
  EXPECT_EQ(hits("kettle"), 1u);
  {
    auto lock = db_->lock();
    store::testing::run_sql(*lock,
                            "INSERT INTO segment_edits (doc_id, page_no, ord, was, text, edited_at) "
                            "VALUES ('d1', 1, 0, 'harbour lights', 'Harbor Lights', 5)");
  }
  // As many lines as before; the first reads as it did, so its correction returns.
  answer_ = [](const InkPageRequest&) { return std::vector<std::string>{"harbour lights", "ferry leaves at dawn"}; };
  enqueue();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(line_texts(), (std::vector<std::string>{"Harbor Lights", "ferry leaves at dawn"}));
  ASSERT_TRUE(search::run_index_sweep(*db_, chunker).value_or(false));
  EXPECT_EQ(hits("kettle"), 0u);
  EXPECT_EQ(hits("ferry"), 1u);
}

// An inq notebook note with a snapshot of a newer version waiting in its folder.
class InqRefresh : public InkJob {
 protected:
  void SetUp() override {
    InkJob::SetUp();
    old_manifest_ = testing::manifest({testing::group(1, {testing::stroke(1, {testing::px(1, 100, 100), testing::px(1, 300, 100)})})});
    new_manifest_ = testing::manifest({testing::group(1, {testing::stroke(1, {testing::px(1, 100, 200), testing::px(1, 400, 200)})}),
                                       testing::group(3, {testing::stroke(3, {testing::px(3, 50, 50), testing::px(3, 60, 300)})}, "g3")});
    {
      auto lock = db_->lock();
      store::testing::add_source(*lock, "inq", "inq");
      store::testing::run_sql(*lock, "UPDATE documents SET source_id = 'inq', external_id = 'nb', status = 'ready' WHERE id = 'd1'");
    }
    old_sha_ = give_media(ingest_bytes(old_manifest_), "inqmanifest");
    // The note as the first conversion left it: one page and its lines.
    enqueue();
    ASSERT_TRUE(turn(services()));
    old_pages_ = pages();
    old_lines_ = line_texts();
    requests_.clear();
    labels_.clear();
    const std::string bytes = ingest_bytes(new_manifest_);
    auto folder = ingest::inq_pending_snapshot_path(media_, sha_of(bytes));
    ASSERT_TRUE(folder);
    folder_ = *folder;
    auto staged = store::store_media_bytes(folder_, bytes, "inqmanifest");
    ASSERT_TRUE(staged);
    snapshot_ = {old_sha_, staged->sha, static_cast<int64_t>(bytes.size()),
                 {store::ProcessedBy{"inq", "notebook", "sync", 77}}};
  }
  static std::string ingest_bytes(const tablets::inq::Manifest& m) { return tablets::inq::serialize_inq_manifest(m); }
  std::string sha_of(const std::string& bytes) {
    auto scratch = store::store_media_bytes(tmp_.path() / "scratch", bytes, "inqmanifest");
    EXPECT_TRUE(scratch);
    return scratch->sha;
  }
  std::string refresh() { return enqueue(ingest::refresh_payload(snapshot_)); }

  tablets::inq::Manifest old_manifest_, new_manifest_;
  std::string old_sha_;
  std::vector<store::PageRecord> old_pages_;
  std::vector<std::string> old_lines_;
  fs::path folder_;
  ingest::PendingSnapshot snapshot_;
};

TEST_F(InqRefresh, InstallsTheReplacementAndARerunOnlyFinishes) {
  ASSERT_EQ(old_pages_.size(), 1u);
  escalate_ = {3};
  const std::string job = refresh();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(job, "state"), "done");
  EXPECT_EQ(job_field(job, "label"), "Converted.");
  EXPECT_EQ(labels_, (std::vector<std::string>(2, "Converting replacement handwriting.")));
  for (const auto& r : requests_) {
    EXPECT_TRUE(r.image.string().starts_with(folder_.string())) << r.image;
    EXPECT_FALSE(r.strokes);
    EXPECT_FALSE(r.has_document_under);
  }
  auto now = pages();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].page_no, 3);
  for (const auto& p : now) EXPECT_TRUE(store::read_media(media_, p.image_sha, "png")) << "page image not copied in";
  EXPECT_EQ(line_texts(), (std::vector<std::string>{"page 1 line 1", "page 1 line 2", "page 3 line 1", "page 3 line 2"}));
  EXPECT_EQ(doc_field("media_sha"), snapshot_.sha);
  EXPECT_EQ(doc_field("status"), "ready");
  const std::string ledger = doc_field("processed_by");
  EXPECT_NE(ledger.find(R"("vendor":"inq","payload":"notebook","purpose":"sync","at":77)"), std::string::npos) << ledger;
  EXPECT_NE(ledger.find(R"("vendor":"anthropic")"), std::string::npos) << ledger;
  EXPECT_TRUE(store::read_media(media_, snapshot_.sha, "inqmanifest"));
  EXPECT_FALSE(fs::exists(folder_)) << "the snapshot folder outlived its install";

  // Queued again after the install: nothing is converted, the job just ends.
  requests_.clear();
  const std::string again = refresh();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(again, "state"), "done");
  EXPECT_TRUE(requests_.empty());
}

TEST_F(InqRefresh, AChangeMidRunOrAnotherNotebookLeavesTheNoteAlone) {
  const std::string other_sha = store_media("another version", "inqmanifest");
  actions_[3] = [&](const InkPageRequest&) {
    auto lock = db_->lock();
    store::testing::run_sql(*lock, "UPDATE documents SET media_sha = ?1 WHERE id = 'd1'", other_sha);
  };
  const std::string job = refresh();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(job, "state"), "failed");
  EXPECT_EQ(job_field(job, "error"), "This notebook changed while its replacement was converting");
  EXPECT_EQ(doc_field("status"), "ready");
  EXPECT_EQ(pages(), old_pages_);
  EXPECT_EQ(line_texts(), old_lines_);
  EXPECT_TRUE(fs::exists(folder_)) << "a failed refresh leaves its snapshot for the prune";

  actions_.clear();
  {
    auto lock = db_->lock();
    store::testing::run_sql(*lock, "UPDATE documents SET media_sha = ?1, external_id = 'other' WHERE id = 'd1'", old_sha_);
  }
  const std::string wrong = refresh();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(wrong, "error"), "The replacement belongs to a different inq notebook");
  EXPECT_EQ(pages(), old_pages_);
}

// The workers' stop ends a refresh as it ends the drawing of any note: before
// a page is drawn into the snapshot, or at the page being converted (a cloud
// request for it told to end). The row stays running and the note as it
// was, its snapshot kept, so the next launch's run installs it.
TEST_F(InqRefresh, TheWorkersStopLeavesTheReplacementForTheNextLaunch) {
  auto drawn_images = [&] {
    size_t n = 0;
    std::error_code ec;  // no folder: no images (and the checks below say what went wrong)
    for (fs::recursive_directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
      n += it->path().extension() == ".png";
    return n;
  };
  struct Case {
    std::string name;
    bool at_start;     // set before the run, else while page 1 is converted
    size_t converted;  // pages handed to the converter
    size_t images;     // drawn into the snapshot folder
  };
  const Case cases[] = {
      {"before the drawing", true, 0, 0},
      {"while a page is converted", false, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lock = db_->lock();
      store::testing::run_sql(*lock, "DELETE FROM jobs WHERE state = 'running'");
    }
    env_.stop = std::make_shared<jobs::WorkerStop>();
    requests_.clear();
    actions_.clear();
    if (c.at_start) {
      env_.stop->set();
    } else {
      actions_[1] = [&](const InkPageRequest&) {
        env_.stop->set();
        EXPECT_TRUE(eventually([&] { return setups_.back().cancel->load(); }))
            << "a cloud request in flight would not notice the stop";
      };
    }
    const std::string job = refresh();
    ASSERT_TRUE(turn(services()));
    EXPECT_EQ(job_field(job, "state"), "running");
    EXPECT_EQ(requests_.size(), c.converted);
    EXPECT_EQ(drawn_images(), c.images);
    EXPECT_EQ(pages(), old_pages_);
    EXPECT_EQ(line_texts(), old_lines_);
    EXPECT_EQ(doc_field("media_sha"), old_sha_);
    EXPECT_EQ(doc_field("status"), "ready");
  }

  env_.stop = std::make_shared<jobs::WorkerStop>();
  actions_.clear();
  {
    auto lock = db_->lock();
    store::testing::run_sql(*lock, "UPDATE jobs SET state = 'queued', started_at = NULL WHERE state = 'running'");
  }
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(text_of("SELECT state FROM jobs WHERE payload IS NOT NULL"), "done");
  EXPECT_EQ(doc_field("media_sha"), snapshot_.sha);
  EXPECT_EQ(pages().size(), 2u);
  EXPECT_FALSE(fs::exists(folder_));
}

// An inq notebook's pages are drawn in this process, between the same steps
// as a helper's: the workers' stop ends the drawing before a page is stored
// and leaves the row for the next launch, whose run draws them all.
TEST_F(InkJob, TheWorkersStopEndsTheDrawingOfAnInqNotebook) {
  using testing::group, testing::px, testing::stroke;
  give_media(tablets::inq::serialize_inq_manifest(testing::manifest(
                 {group(1, {stroke(1, {px(1, 100, 100), px(1, 300, 100)})}),
                  group(2, {stroke(2, {px(2, 50, 50), px(2, 60, 300)})}, "g2")})),
             "inqmanifest");
  const std::string job = enqueue();
  env_.stop->set();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(job, "state"), "running");
  EXPECT_EQ(doc_field("status"), "queued");
  EXPECT_TRUE(pages().empty());
  EXPECT_TRUE(requests_.empty());

  env_.stop = std::make_shared<jobs::WorkerStop>();
  {
    auto lock = db_->lock();
    store::testing::run_sql(*lock, "UPDATE jobs SET state = 'queued', started_at = NULL WHERE state = 'running'");
  }
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(job, "state"), "done");
  EXPECT_EQ(pages().size(), 2u);
  EXPECT_EQ(requests_.size(), 2u);
}

TEST_F(InkJob, AnInqNotebookWithoutWrittenPagesEndsReadyWithNoLines) {
  old_lines();
  give_media(tablets::inq::serialize_inq_manifest(testing::manifest({})), "inqmanifest");
  const std::string job = enqueue();
  ASSERT_TRUE(turn(services()));
  EXPECT_EQ(job_field(job, "state"), "done");
  EXPECT_EQ(job_field(job, "label"), "No written pages.");
  EXPECT_EQ(doc_field("status"), "ready");
  EXPECT_TRUE(lines().empty());
}

// A PDF's pages are drawn by one helper run and their printed text read by
// one more (beside the call that learns the page count), and the job's
// progress, every value of which the archive logs here, rises on one scale
// from the first page drawn to the last page read, ending at its total.
TEST_F(InkJob, APdfIsDrawnAndReadByOneHelperRunEachAndItsProgressOnlyRises) {
  std::vector<std::string> words;
  for (int i = 1; i <= 6; ++i) words.push_back(fmt::format("word{}", i));
  give_media(printed_pdf(words), "pdf");
  const fs::path calls = tmp_.path() / "calls";
  fs::path helper = script("logging", "echo \"$1 $3\" >> '" + calls.string() + "'\nexec '" +
                                          testing::kRealHelper.string() + "' \"$@\"");
  {
    auto lock = db_->lock();
    store::testing::run_sql(*lock, "CREATE TABLE progress_log (done INTEGER, total INTEGER, unit TEXT)");
    store::testing::run_sql(*lock,
                            "CREATE TRIGGER log_progress AFTER UPDATE OF done, total ON jobs BEGIN "
                            "INSERT INTO progress_log VALUES (NEW.done, NEW.total, NEW.unit); END");
  }
  const std::string job = enqueue();
  ASSERT_TRUE(turn(services(helper)));
  EXPECT_EQ(job_field(job, "state"), "done");
  ASSERT_EQ(requests_.size(), 6u);
  EXPECT_EQ(requests_[5].printed.at(0).text, "word6");

  std::vector<std::string> runs;
  std::ifstream in(calls);
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  EXPECT_EQ(runs, (std::vector<std::string>{"pdf-text 1", "pdf-page 1-6", "pdf-text 1-6"}));

  std::vector<std::pair<int64_t, int64_t>> seen;
  {
    auto lock = db_->lock();
    auto st = lock->prepare("SELECT done, total, unit FROM progress_log ORDER BY rowid");
    ASSERT_TRUE(st);
    while (st->step().value_or(false)) {
      seen.emplace_back(st->col_i64(0), st->col_i64(1));
      EXPECT_EQ(st->col_text(2), "pages");
    }
  }
  ASSERT_FALSE(seen.empty());
  // Drawing a typed page takes far longer than reading its text layer: each
  // of the 6 pages weighs 20 steps to draw and 1 to read, and done counts the
  // steps finished in whole pages, so it follows the time: half drawn, 2 of
  // 6 pages are done; all drawn, 5.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].first, seen[i - 1].first) << "progress went back at update " << i;
    EXPECT_EQ(seen[i].second, 6) << "the total is the note's pages";
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<int64_t, int64_t>{2, 6}), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<int64_t, int64_t>{5, 6}), seen.end());
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>{6, 6}));

  // A notebook's ink over the PDF in its bundle: the document pages under
  // the ink are drawn by one run too, and read by one, as long as the pages
  // go forward through the PDF (page 4 goes back to PDF page 1: one more run).
  {
    auto lock = db_->lock();
    store::testing::add_doc(*lock, "d2", "rm", {.modality = "ink", .status = "queued"});
  }
  give_media(make_zip({{"n.content", R"({"pages":["a","b","c","d"],"redirectionPageMap":[1,2,3,0]})"},
                       {"n/a.rm", testing::scribble_file()}, {"n/b.rm", testing::scribble_file()},
                       {"n/c.rm", testing::scribble_file()}, {"n/d.rm", testing::scribble_file()},
                       {"n.pdf", printed_pdf({"Alpha", "Beta", "Gamma", "Delta"})}}),
             "rmdoc", "d2");
  fs::remove(calls);
  requests_.clear();
  const std::string notebook = enqueue(std::nullopt, "d2");
  ASSERT_TRUE(turn(services(helper)));
  EXPECT_EQ(job_field(notebook, "state"), "done");
  runs.clear();
  std::ifstream again(calls);
  for (std::string line; std::getline(again, line);) runs.push_back(line);
  EXPECT_EQ(runs, (std::vector<std::string>{"pdf-page 2-4", "pdf-page 1-4", "pdf-text 2-4", "pdf-text 1-4"}));
  std::vector<std::string> under;
  for (const auto& r : requests_) under.push_back(r.printed.empty() ? "" : r.printed[0].text);
  EXPECT_EQ(under, (std::vector<std::string>{"Beta", "Gamma", "Delta", "Alpha"}));
}

// A scanned page whose only text layer is a copier's page number in 8
// points: the typed number is kept exactly, and the body, which only the
// picture holds, is recognised and found by search.
TEST_F(InkJob, AScannedPageWithATypedPageNumberHasItsBodyRecognised) {
  {
    auto lock = db_->lock();
    ASSERT_TRUE(store::change_settings(*lock, [](store::Settings& s) { s.ink_tier = store::InkTier::VisionOnly; }));
  }
  InkJobServices s = services();
  s.make_converter = tiered_page_converter(std::make_shared<store::MemorySecretStore>());
  give_media(paper_pdf({{{"Lighthouse keepers"}, true, "Page 7"}}), "pdf");
  enqueue();
  ASSERT_TRUE(turn(s));
  EXPECT_EQ(doc_field("status"), "ready") << doc_field("error");
  std::vector<std::string> typed, recognised;
  for (const auto& l : lines()) (l.origin == store::SegmentOrigin::PdfText ? typed : recognised).push_back(l.text);
  EXPECT_EQ(typed, std::vector<std::string>{"Page 7"});
  ASSERT_EQ(recognised.size(), 1u);
  EXPECT_NE(recognised[0].find("Lighthouse"), std::string::npos) << recognised[0];

  search::ChunkerSlot chunker;
  chunker.install(search::standard_chunker());
  ASSERT_TRUE(search::run_index_sweep(*db_, chunker).value_or(false));
  for (const char* word : {"lighthouse", "keepers"}) {
    auto found = search::search_command(*db_, word, std::nullopt, std::nullopt);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->size(), 1u) << word;
  }
}

// The program's own conversion: the real helper draws the pages and reads
// their text layer, and the real text recogniser reads what has none
// ("vision-only", so no cloud model is asked). A typed page keeps its own
// text exactly, tokens a recogniser misreads among them; a scanned page of
// the same PDF is recognised.
TEST_F(InkJob, EndToEndWithTheRealRecogniser) {
  {
    auto lock = db_->lock();
    ASSERT_TRUE(store::change_settings(*lock, [](store::Settings& s) { s.ink_tier = store::InkTier::VisionOnly; }));
  }
  InkJobServices s = services();
  s.helper_limit = kHelperAnswerLimit;
  s.make_converter = tiered_page_converter(std::make_shared<store::MemorySecretStore>());
  give_media(paper_pdf({{{"Harbour", "beekeeper@example.org", "lmroman10 Order 1l"}, false},
                        {{"Lighthouse"}, true}}),
             "pdf");
  enqueue();
  ASSERT_TRUE(turn(s));
  EXPECT_EQ(doc_field("status"), "ready") << doc_field("error");
  std::vector<std::string> typed, scanned;
  for (const auto& l : lines()) {
    ASSERT_TRUE(l.page_no);
    if (*l.page_no == 1) {
      EXPECT_EQ(l.origin, store::SegmentOrigin::PdfText) << l.text;
      EXPECT_TRUE(l.printed) << l.text;
      ASSERT_TRUE(l.bbox) << l.text;
      EXPECT_GT(l.bbox->w, 0.0f);
      typed.push_back(l.text);
    } else {
      EXPECT_EQ(l.origin, store::SegmentOrigin::AppleVision) << l.text;
      EXPECT_FALSE(l.printed) << l.text;
      scanned.push_back(l.text);
    }
  }
  EXPECT_EQ(typed, (std::vector<std::string>{"Harbour", "beekeeper@example.org", "lmroman10 Order 1l"}));
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_NE(scanned[0].find("Lighthouse"), std::string::npos) << scanned[0];
  // Both pages are drawn once, for showing; only the scan's picture is read.
  EXPECT_EQ(pages().size(), 2u);

  // Handwriting: block capitals drawn as strokes on a .rmdoc page.
  {
    auto lock = db_->lock();
    store::testing::add_doc(*lock, "d2", "rm", {.modality = "ink", .status = "queued"});
  }
  give_media(make_zip({{"n/a.rm", testing::stroke_file(testing::block_letters("THE LEFT", -500, 300, 160))}}), "rmdoc", "d2");
  enqueue(std::nullopt, "d2");
  ASSERT_TRUE(turn(s));
  EXPECT_EQ(doc_field("status", "d2"), "ready") << doc_field("error", "d2");
  std::string written;
  for (const auto& l : lines("d2"))
    for (char ch : l.text) written.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  EXPECT_NE(written.find("THE"), std::string::npos) << written;
}

}  // namespace
}  // namespace bm::ink
