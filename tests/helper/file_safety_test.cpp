// The helper's files as hostile paths and a full disk meet them: outputs that
// are devices, links, pipes or folders are refused without being touched,
// inputs that are not regular files are refused at once, and a write that
// fails fails the command and leaves no file.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/unique_fd.h"
#include "tests/helper/full_disk.h"
#include "tests/helper/helper_harness.h"
#include "tests/helper/pdf_fixture.h"

namespace bm::helper::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTextPdfRequest = R"({"title":"Note","lines":[{"text":"A line of the note."}]})";

// A note long enough for several pages of text, well past 16 KB as a PDF.
std::string long_note_request() {
  Json lines = Json::array();
  for (int i = 0; i < 200; ++i) {
    lines.push_back(Json{{"label", "Paragraph " + std::to_string(i)},
                         {"text", "Every note keeps its lines in place, and the archive keeps every note."}});
  }
  return json_text(Json{{"title", "A long note"}, {"lines", lines}});
}

struct Target {
  std::string name;
  std::string path;
  std::string kind;  // as the error names it
};

// One subcommand that writes to a path, and the start of its error text.
struct Writer {
  std::string name;
  std::function<HelperCall(const std::string& out)> call;
  std::string message;  // {} is the output path
};

std::vector<Writer> writers(const std::string& pdf) {
  auto call = [](std::vector<std::string> args, std::string stdin_data = {}) {
    HelperCall c;
    c.args = std::move(args);
    c.stdin_data = std::move(stdin_data);
    c.timeout = 20s;  // a pipe opened for writing would block far longer
    return c;
  };
  return {
      {"record", [=](const std::string& out) { return call({"record", "start", "--out", out}); },
       "could not create {}"},
      {"speak", [=](const std::string& out) { return call({"speak", "render", "--out", out}, "Hello there."); },
       "could not open {} for writing"},
      {"text-pdf", [=](const std::string& out) { return call({"text-pdf", out}, kTextPdfRequest); },
       "cannot write {}"},
      {"pdf-page", [=](const std::string& out) { return call({"pdf-page", pdf, "1", out}); },
       "pdf-page: could not write to {}"},
  };
}

mode_t mode_of(const std::string& path, bool follow = true) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return 0;
  return st.st_mode;
}

TEST(HelperOutputs, WhatIsNotARegularFileIsRefusedUntouched) {
  TempDir dir;
  const std::string pdf = dir.write("doc.pdf", one_word_pdf());
  const std::string victim = dir.write("victim.txt", "precious");
  ::chmod(victim.c_str(), 0644);
  const std::string link = dir.file("link.wav");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string folder = dir.file("folder.wav");
  std::filesystem::create_directory(folder);
  const mode_t dev_null_mode = mode_of("/dev/null");

  const std::vector<Target> targets = {
      {"device", "/dev/null", "a device"},
      {"symlink", link, "a symbolic link"},
      {"fifo", fifo, "a named pipe"},
      {"folder", folder, "a folder"},
  };
  for (const Writer& w : writers(pdf)) {
    for (const Target& t : targets) {
      SCOPED_TRACE(w.name + " -> " + t.name);
      HelperRun run = run_helper(w.call(t.path));
      std::string message = fmt::format(fmt::runtime(w.message), t.path);
      expect_fatal(run, message + ": it is " + t.kind + ", not a regular file");
    }
  }
  EXPECT_EQ(mode_of("/dev/null"), dev_null_mode);
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(mode_of(victim) & 0777, 0644u);
  EXPECT_TRUE(S_ISLNK(mode_of(link, false)));
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // Nothing was made beside the targets either.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"doc.pdf", "victim.txt", "link.wav", "pipe.wav", "folder.wav"}));
}

TEST(HelperOutputs, AnExistingFileIsReplacedWhole) {
  TempDir dir;
  const std::string out = dir.write("note.pdf", "an older, longer file that must not leave a tail behind");
  HelperRun run = run_helper({"text-pdf", out}, kTextPdfRequest);
  ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.raw_lines);
  std::string bytes = read_file(out);
  EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
  EXPECT_EQ(int64_t(bytes.size()), run.only_line()["bytes"].get<int64_t>());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(HelperInputs, WhatIsNotARegularFileIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Target> inputs = {
      {"fifo", fifo, "a named pipe"},
      {"device", "/dev/zero", "a device"},
      {"folder", dir.path().string(), "a folder"},
  };
  struct Reader {
    std::vector<std::string> args;  // the input goes where "{}" stands
    std::string message;
  };
  const std::vector<Reader> readers = {
      {{"rtf-text", "{}"}, "could not read {}"},
      {{"vision-ocr", "{}"}, "could not read an image at {}"},
      {{"pdf-text", "{}", "1"}, "pdf-text: could not open {} as a PDF"},
      {{"pdf-page", "{}", "1", dir.file("out.png")}, "pdf-page: could not open {} as a PDF"},
  };
  for (const Reader& r : readers) {
    for (const Target& t : inputs) {
      SCOPED_TRACE(r.args[0] + " <- " + t.name);
      HelperCall call;
      for (const std::string& a : r.args) call.args.push_back(a == "{}" ? t.path : a);
      call.timeout = 20s;  // a read of the pipe would wait for a writer for ever
      expect_fatal(run_helper(call),
                   fmt::format(fmt::runtime(r.message), t.path) + ": it is " + t.kind + ", not a regular file");
    }
  }
}

TEST(HelperOutputs, AFullDiskFailsTheCommandAndLeavesNoFile) {
  FullDisk disk;
  RecordProperty("full_disk", disk.mounted() ? "tmpfs of 16 KB" : "RLIMIT_FSIZE of 16 KB");
  {
    HelperCall call;
    call.wrapper = disk.wrapper();
    call.args = {"text-pdf", disk.file("note.pdf")};
    call.stdin_data = long_note_request();
    expect_fatal(run_helper(call), "writing " + disk.file("note.pdf") + " failed: " + disk.error_text());
  }
  {
    HelperCall call;
    call.wrapper = disk.wrapper();
    call.args = {"speak", "render", "--out", disk.file("voice.wav")};
    call.stdin_data = "Every note keeps its lines in place, and the archive keeps every note, read aloud.";
    expect_fatal(run_helper(call), "could not write " + disk.file("voice.wav") + ": " + disk.error_text());
  }
  EXPECT_EQ(disk.entries(), std::vector<std::string>{});
}

// A helper told to end (SIGTERM, as its parent watch sends when the program
// that started it dies) while it writes takes its part file with it: the
// output folder holds nothing afterwards. The helper is frozen the moment
// its part file appears, so the signal finds it mid-write.
TEST(HelperOutputs, AHelperToldToEndRemovesItsPartFile) {
  TempDir dir;
  UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), dir.path().c_str(), IN_CREATE), 0);
  std::string words;
  for (int i = 0; i < 200000; ++i) words += "word ";
  auto helper = ChildProcess::spawn(helper_spec({.args = {"text-pdf", dir.file("note.pdf")}}));
  ASSERT_TRUE(helper) << helper.error().message();
  ASSERT_TRUE(helper->write_stdin(json_text(Json{{"title", "Long"}, {"lines", {{{"text", words}}}}}), 30s));
  helper->close_stdin();

  std::string part;
  alignas(inotify_event) char buf[4096];
  while (part.empty()) {
    ssize_t n = ::read(watch.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    for (char* at = buf; at < buf + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->len > 0) part = event->name;
      at += sizeof(inotify_event) + event->len;
    }
  }
  helper->kill(SIGSTOP);
  EXPECT_TRUE(part.starts_with(".note.part-")) << part;
  ASSERT_TRUE(std::filesystem::exists(dir.path() / part)) << "the helper finished before it could be stopped";
  helper->kill(SIGTERM);
  helper->kill(SIGCONT);
  auto ended = helper->wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);
  for (const auto& left : std::filesystem::directory_iterator(dir.path())) ADD_FAILURE() << "left behind: " << left.path();
}

}  // namespace
}  // namespace bm::helper::testing
