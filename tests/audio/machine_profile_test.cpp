// Model advice for injected machine profiles, the probes' text readers, and
// the capabilities of the real helper program.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "audio/machine_profile.h"
#include "tests/store/store_test_util.h"

namespace bm::audio {
namespace {

// Binary unit, while the catalogue's sizes are counted in decimal bytes. The advice texts show
// machine figures in this unit, so 1 GiB reads as "1.0 GB free" although it is 1.07 billion bytes.
constexpr uint64_t GiB = 1024ull * 1024 * 1024;

// A machine with the given memory and free space; `gpu` is a GPU back end for
// whisper, which this build never has.
MachineProfile machine(uint64_t ram, uint64_t free_disk, bool gpu = false) {
  // Fields not set here keep their defaults. The JSON test below depends on that: it expects one
  // CPU core, null performance cores and an empty GPU name.
  MachineProfile p;
  p.chip = "Intel(R) Core(TM) i7-8850H CPU @ 2.60GHz";
  p.arch = "intel";
  p.total_ram_bytes = ram;
  p.free_disk_bytes = free_disk;
  p.metal = gpu;
  return p;
}

// Keeps the order of `a.models`, which is large-v3-turbo, small, base. The expected lists below
// are therefore matched by position, not by model id.
std::vector<std::string> fits(const ModelAdvice& a) {
  std::vector<std::string> out;
  for (const auto& m : a.models) out.push_back(m.fit);
  return out;
}

TEST(MachineAdvice, VerdictsPerProfile) {
  // Uses the real catalogue, so the sizes in the expected texts follow from the pinned files. A
  // changed pin can change these rows.
  const ModelSources& sources = built_model_sources();
  struct Case {
    const char* name;
    MachineProfile profile;
    const char* recommended;
    std::vector<std::string> fits;
    const char* reason_start;
    std::optional<std::string> caveat;
  } cases[] = {
      // This machine's facts: transcription on the CPU.
      {"CPU only", machine(16 * GiB, 100 * GiB), "base", {"not-advised", "workable", "recommended"},
       "No GPU back end, so transcription runs on the processor and a large model would be slow. base is the "
       "lightest model and keeps transcription usable on Intel Core i7-8850H.",
       "This build has no GPU back end. Transcription runs on the CPU, so the smaller models are the only practical "
       "choice."},
      {"CPU only, 2 GiB of memory", machine(2 * GiB, 100 * GiB), "base",
       {"not-advised", "not-advised", "recommended"}, "No GPU back end", "This build has no GPU back end."
       " Transcription runs on the CPU, so the smaller models are the only practical choice."},
      {"CPU only, 1.2 GiB free", machine(8 * GiB, GiB * 12 / 10), "base",
       {"unavailable", "unavailable", "recommended"}, "No GPU back end", "This build has no GPU back end."
       " Transcription runs on the CPU, so the smaller models are the only practical choice."},
      {"CPU only, 1 GiB free", machine(8 * GiB, 1 * GiB), "base", {"unavailable", "unavailable", "unavailable"},
       "Only 1.0 GB free. Even the smallest model needs about 1.1 GB to install.",
       "There is not enough disk space for any transcription model. Free up about 0.1 GB, then choose one."},
      // A profile that reports a GPU back end keeps the memory and disk rules.
      {"8 GiB, 10 GiB free", machine(8 * GiB, 10 * GiB, true), "large-v3-turbo",
       {"recommended", "workable", "workable"},
       "Intel Core i7-8850H with 8 GB and a GPU back end. large-v3-turbo is the most accurate model", std::nullopt},
      {"8 GiB, 2 GiB free", machine(8 * GiB, 2 * GiB, true), "small", {"unavailable", "recommended", "workable"},
       "Only 2.0 GB free. large-v3-turbo needs 1.6 GB plus room to work; small needs 0.5 GB.",
       "Free up about 0.4 GB and large-v3-turbo becomes the better choice."},
      {"4 GiB with a GPU", machine(4 * GiB, 100 * GiB, true), "small", {"not-advised", "recommended", "workable"},
       "4 GB of memory. large-v3-turbo holds about 4.2 GB",
       "large-v3-turbo is available, but on 4 GB it will compete with everything else you have open."},
      {"1 GiB with a GPU", machine(1 * GiB, 100 * GiB, true), "base", {"not-advised", "not-advised", "recommended"},
       "1 GB of memory.", "With 1 GB of memory, a large model would swap rather than run."},
      {"4 GiB, 1.2 GiB free: base instead of small", machine(4 * GiB, GiB * 12 / 10, true), "base",
       {"unavailable", "unavailable", "recommended"},
       "Only 1.2 GB free — not enough for small. base fits and is the largest model this machine has room for.",
       "Free up about 0.2 GB to use small."},
  };
  // The rows vary one limit at a time. With 2 GiB free, large-v3-turbo is 0.4 GB short, so it
  // needs about 2.4 GB. With 1.2 GiB free, small is 0.2 GB short, so it needs about 1.4 GB. Both
  // are well above the download size, because room to work is counted in.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = advise_models(c.profile, sources);
    // A recommendation is given even when nothing fits: with 1 GiB free all three models are
    // unavailable and base is still named, so callers must look at the fit as well.
    EXPECT_EQ(a.recommended, c.recommended);
    EXPECT_EQ(fits(a), c.fits);
    // The reason is compared by its start only, so a row may give just the part that tells its
    // rule apart. The caveat below must match in full, and nullopt means that there must be none.
    EXPECT_TRUE(a.reason.starts_with(c.reason_start)) << a.reason;
    EXPECT_EQ(a.caveat, c.caveat);
    // Nothing speaks of another platform's hardware or of speeds not measured here.
    std::vector<std::string> texts = {a.reason, a.caveat.value_or("")};
    // The notes join the reason and the caveat, so the word check below covers each text that the
    // advice holds for a model.
    for (const auto& m : a.models) {
      texts.push_back(m.note);
      EXPECT_EQ(m.expected_rtf, std::nullopt) << m.id;
    }
    // The search is for exact, case-sensitive substrings. A missing caveat was turned into an
    // empty text above, which contains none of the words.
    for (const auto& t : texts)
      for (const char* word : {"Mac", "Metal", "real time"}) EXPECT_EQ(t.find(word), std::string::npos) << t;
  }
  // The notes are not part of the table, so three of them are checked in full here, on the
  // CPU-only profile and on one short of memory.
  auto cpu = advise_models(machine(16 * GiB, 100 * GiB), sources);
  EXPECT_EQ(cpu.models[0].note, "Needs a GPU back end to be worth it. On the CPU alone it is the slowest of the three "
                                "by far.");
  EXPECT_EQ(cpu.models[2].note,
            "The lightest option — about 340 MB resident. The right choice on an older or memory-tight machine.");
  // Disk space is ample and a GPU back end is reported, which leaves memory as the only limit that
  // can shape this note.
  auto low_ram = advise_models(machine(4 * GiB, 100 * GiB, true), sources);
  EXPECT_EQ(low_ram.models[0].note, "Holds about 4.2 GB while transcribing, against your 4 GB.");
}

TEST(MachineAdvice, ReportJson) {
  MachineReport r{machine(8 * GiB, 100 * GiB), {}};
  // The field keeps its macOS name but carries the name of whatever system is running, and the
  // JSON key `macosVersion` does the same.
  r.profile.macos_version = "Debian GNU/Linux 12";
  // The advice is computed from the profile already stored in the report, so both halves of the
  // JSON describe the same machine.
  r.recommendation = advise_models(r.profile, built_model_sources());
  Json j = serialize_machine_report(r);
  // Comparing the whole text fixes key order, key spelling and number format. Byte counts must
  // stay plain integers: 8 GiB is 8589934592 and 100 GiB is 107374182400.
  EXPECT_EQ(json_text(j["profile"]),
            R"({"chip":"Intel(R) Core(TM) i7-8850H CPU @ 2.60GHz","arch":"intel","totalRamBytes":8589934592,)"
            R"("cpuCores":1,"performanceCores":null,"metal":false,"gpuName":"","macosVersion":"Debian GNU/Linux 12",)"
            R"("freeDiskBytes":107374182400,"localAnswerModel":false,"localAnswerReason":""})");
  const Json& base = j["recommendation"]["models"][2];
  // The download size covers the model and the shared detector file: 147,951,465 + 885,098 =
  // 148,836,563. The comparison stops inside the note, whose full text is checked in the test
  // above.
  EXPECT_TRUE(json_text(base).starts_with(
      R"({"id":"base","label":"Base","downloadBytes":148836563,"residentBytes":340000000,"expectedRtf":null,)"
      R"("fit":"recommended","note":"The lightest option)"))
      << json_text(base);
  EXPECT_EQ(j["recommendation"]["models"][0]["expectedRtf"], nullptr);
  EXPECT_EQ(j["recommendation"]["models"][1]["expectedRtf"], nullptr);
  EXPECT_EQ(j["recommendation"]["models"][0]["downloadBytes"], 1'625'440'373u);
}

TEST(MachineProbes, TextReaders) {
  // The trademark marks and the "CPU @ 2.60GHz" tail go. The next case shows that "8-Core
  // Processor" stays and that only the padding at the end is cut.
  EXPECT_EQ(clean_cpu_name("Intel(R) Core(TM) i7-8850H CPU @ 2.60GHz"), "Intel Core i7-8850H");
  EXPECT_EQ(clean_cpu_name("AMD Ryzen 7 5800X 8-Core Processor   "), "AMD Ryzen 7 5800X 8-Core Processor");
  // The value comes back as it stands in the text, marks and clock speed included; tidying it is
  // left to `clean_cpu_name`.
  EXPECT_EQ(cpu_model_name("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) @ 2.2GHz\n"),
            "Intel(R) Xeon(R) @ 2.2GHz");
  // Some processors report no "model name" line, and the reader then answers with a fixed word
  // instead of an empty name.
  EXPECT_EQ(cpu_model_name("processor\t: 0\nBogoMIPS\t: 50.00\n"), "Unknown");
  // The rows cover double quotes, single quotes, bare values, indented lines and escaped quotes.
  // NAME and VERSION_ID are enough without PRETTY_NAME, and PRETTY_NAME is enough without NAME. ID
  // alone is not used, so that row falls back to "Linux".
  const std::pair<const char*, const char*> systems[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12"},
      {"NAME='Ubuntu'\n  VERSION_ID=24.04\n", "Ubuntu 24.04"},
      {"NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\n", "Arch Linux"},  // rolling: no version
      {"PRETTY_NAME=\"Gentoo \\\"stable\\\"\"\n", "Gentoo \"stable\""},
      {"ID=custom\n", "Linux"},
      {"", "Linux"},
  };
  for (const auto& [text, name] : systems) EXPECT_EQ(os_release_name(text), name) << text;
}

TEST(MachineProbes, RealHelperAndMachine) {
  // The helper is run as a real process, so it must have been built into BM_BIN_DIR before this
  // test starts.
  const fs::path helper = fs::path(BM_BIN_DIR) / "brindlemoor-helper";
  auto caps = machine_capabilities(helper);
  ASSERT_TRUE(caps) << caps.error().message();
  ASSERT_TRUE(caps->is_object());
  // The exact count makes an added or dropped capability show up here, next to the type checks of
  // the three known keys.
  EXPECT_EQ(caps->size(), 3u);
  EXPECT_TRUE((*caps)["vision"].is_boolean());
  EXPECT_TRUE((*caps)["localModel"].is_boolean());
  EXPECT_TRUE((*caps)["localModelReason"].is_string());

  store::testing::TempDir dir;
  // A program that cannot be started is an Io error, which callers can tell from one that ran and
  // answered badly.
  auto missing = machine_capabilities(dir.path() / "no-helper");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::Io));
  fs::path liar = dir.path() / "liar";
  // The temporary stream closes at the end of this statement. The script must be closed before it
  // is run, since Linux refuses to execute a file that is still open for writing.
  std::ofstream(liar) << "#!/bin/sh\necho 'not json'\n";
  // A newly created file has no execute permission, and without it the test would meet a start
  // failure instead of unreadable output.
  fs::permissions(liar, fs::perms::owner_all);
  auto garbled = machine_capabilities(liar);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("sidecar capabilities: ")) << garbled.error().message();

  auto p = measure_machine(helper, dir.path());
  EXPECT_FALSE(p.metal);
  // Real figures differ from machine to machine, so these checks set only lower bounds.
  EXPECT_GT(p.total_ram_bytes, 0u);
  EXPECT_GE(p.cpu_cores, 1u);
  EXPECT_GT(p.free_disk_bytes, 0u);
  EXPECT_FALSE(p.chip.empty());
  std::ifstream release("/etc/os-release");
  // The inner parentheses keep this from being parsed as a function declaration. If the file
  // cannot be opened the text is empty, and `os_release_name` then gives its fallback name.
  std::string release_text((std::istreambuf_iterator<char>(release)), std::istreambuf_iterator<char>());
  EXPECT_EQ(p.macos_version, os_release_name(release_text));
  // Without a helper or a folder the probes fall back instead of failing.
  auto bare = measure_machine(dir.path() / "no-helper", dir.path() / "nowhere");
  // Free space that cannot be read is reported as 0, so a caller sees no room rather than an
  // error.
  EXPECT_EQ(bare.free_disk_bytes, 0u);
  EXPECT_FALSE(bare.metal);
}

}  // namespace
}  // namespace bm::audio
