// Model catalogue and pinned downloads against a loopback model host: resume,
// the 200/206/416 rules, the size cap, the digest check, cancel and resume,
// redirects, the on-disk status and the byte texts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "audio/model_files.h"
#include "tests/audio/model_host.h"
#include "tests/store/store_test_util.h"

namespace bm::audio {
namespace {

using testing::HostMode;
using testing::kRevision;
using testing::ModelHost;
using store::testing::TempDir;

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string rather than an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Creates the parent folders first and replaces any earlier content. The temporary stream is
// closed when the statement ends, so the file is complete before the caller goes on.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Units step by 1000, not 1024, and a trailing ".0" is dropped. 99,950 bytes are 99.95 kB, which
// rounds up to "100 kB". TB is the last unit, so 2,000,000,000,000,000 bytes stay "2000 TB".
TEST(HumanBytes, DecimalUnitsInShortestForm) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},          {999, "999 bytes"},         {1000, "1 kB"},
               {99'950, "100 kB"},      {1'500, "1.5 kB"},          {487'601'967, "488 MB"},
               {1'624'555'275, "1.6 GB"}, {2'000'000'000'000'000, "2000 TB"}};
  for (const auto& c : cases) EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
}

TEST(ModelCatalogue, PinsAreCheckedBeforeUse) {
  EXPECT_TRUE(valid_revision(kRevision));
  // One character short of a full commit id. The next case has the right length but upper-case
  // letters, which are refused as well.
  EXPECT_FALSE(valid_revision(kRevision.substr(1)));
  EXPECT_FALSE(valid_revision("0123456789ABCDEF0123456789abcdef01234567"));
  EXPECT_TRUE(valid_sha256(std::string(64, 'a')));
  EXPECT_FALSE(valid_sha256(std::string(63, 'a')));
  // The length is right here and only the last character is not a hex digit, so the check must
  // look at each character and not just at the count.
  EXPECT_FALSE(valid_sha256(std::string(63, 'a') + "g"));
  EXPECT_TRUE(valid_repository("owner/name.cpp"));
  // The repository becomes part of a URL path. Parent steps, empty segments, a query mark, a
  // leading slash and spaces would each change which address is asked, so they are refused.
  for (const char* bad : {"", "../x", "owner/..", "a//b", "a/b?c", "/abs", "a b"})
    EXPECT_FALSE(valid_repository(bad)) << bad;
  // A file name may contain a folder, as the ONNX files do, but no parent step: the name is also
  // joined to the local model folder and must not lead out of it.
  EXPECT_TRUE(valid_pin_name("onnx/model.onnx"));
  EXPECT_FALSE(valid_pin_name("onnx/../../x"));
}

TEST(ModelCatalogue, FiguresAndLookups) {
  const ModelSources& built = built_model_sources();
  auto specs = whisper_model_specs(built);
  ASSERT_EQ(specs.size(), 3u);
  // Each total is the model plus the shared detector of 885,098 bytes, for example 487,601,967 +
  // 885,098 = 488,487,065 for small.
  uint64_t totals[] = {1'625'440'373, 488'487'065, 148'836'563};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(whisper_total_bytes(built, specs[i]), totals[i]) << specs[i].id;
  EXPECT_EQ(specs[0].id, "large-v3-turbo");

  auto missing = whisper_model_spec(built, "tiny");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: no downloadable whisper model tiny");
  // The folder does not exist either, yet the error names the model: an unknown id is reported as
  // such rather than as a model that is missing on disk.
  auto embed = model_status(built, "/nonexistent", ModelKind::Embed, "bge-large");
  ASSERT_FALSE(embed);
  EXPECT_EQ(embed.error().message(), "not found: embedding model bge-large");

  // A build without pins refuses with a text that says why.
  WhisperModelSpec unpinned = specs[1];
  // Only this copy loses its revision; the built-in catalogue is shared and stays as it is.
  unpinned.revision = "";
  auto refused = check_whisper_pins(built, unpinned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Whisper Small (488 MB, faster) cannot be downloaded: this build has no pinned source for it. See the "
            "README.");
}

// What a default build downloads: the host, the repositories, the commits and
// the digests it pins, and the sizes those files have.
TEST(ModelCatalogue, ADefaultBuildPinsEveryModel) {
  const ModelSources& built = built_model_sources();
  EXPECT_EQ(built.host, "https://huggingface.co");
  EXPECT_EQ(built.whisper_repository, "ggerganov/whisper.cpp");
  EXPECT_EQ(built.whisper_revision, "5359861c739e955e79d9a303bcbc70fb988958b1");
  EXPECT_EQ(built.detector_repository, "ggml-org/whisper-vad");
  EXPECT_EQ(built.detector_revision, "9ffd54a1e1ee413ddf265af9913beaf518d1639b");
  EXPECT_EQ(built.detector.sha256, "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987");
  // The rows stand in catalogue order and are compared by index with what `whisper_model_specs`
  // returns. Reordering the catalogue means reordering this table, and the indexes used in other
  // tests.
  struct Pin {
    const char* id;
    const char* file;
    uint64_t bytes;
    const char* sha256;
  } whisper[] = {
      {"large-v3-turbo", "ggml-large-v3-turbo.bin", 1'624'555'275,
       "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"},
      {"small", "ggml-small.bin", 487'601'967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
      {"base", "ggml-base.bin", 147'951'465, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
  };
  auto specs = whisper_model_specs(built);
  // Must stop the test on a mismatch, because the loop below indexes the table with the position
  // in `specs`.
  ASSERT_EQ(specs.size(), std::size(whisper));
  for (size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(whisper[i].id);
    EXPECT_EQ(specs[i].id, whisper[i].id);
    EXPECT_EQ(specs[i].model.name, whisper[i].file);
    EXPECT_EQ(specs[i].model.bytes, whisper[i].bytes);
    EXPECT_EQ(specs[i].model.sha256, whisper[i].sha256);
    EXPECT_TRUE(check_whisper_pins(built, specs[i]));
  }
  ASSERT_EQ(built.embed.size(), 2u);
  // Both embedding variants share repository, commit and tokenizer. They differ in the ONNX file,
  // so its digest is checked for each of them after the loop.
  for (const auto& spec : built.embed) {
    SCOPED_TRACE(spec.id);
    EXPECT_EQ(spec.repo, "Xenova/bge-small-en-v1.5");
    EXPECT_EQ(spec.revision, "ea104dacec62c0de699686887e3f920caeb4f3e3");
    EXPECT_EQ(spec.tokenizer_sha256, "d241a60d5e8f04cc1b2b3e9ef7a4921b27bf526d9f6050ab90f9267a1f9e5c66");
    EXPECT_TRUE(check_embed_pins(built, spec));
  }
  EXPECT_EQ(built.embed[0].onnx_sha256, "828e1496d7fabb79cfa4dcd84fa38625c0d3d21da474a00f08db0f559940cf35");
  EXPECT_EQ(built.embed[1].onnx_sha256, "6c9c6101a956d62dfb5e7190c538226c0c5bb9cb27b651234b6df063ee7dbfe4");
}

// The download road with the build's own repositories and commits, served by
// a loopback host with small stand-in files (and their digests) under exactly
// those paths.
TEST(ModelCatalogue, PinnedPathsDownloadFromTheHost) {
  ModelHost host;
  // A copy, so that replacing the host and the pins below leaves the shared built-in catalogue
  // untouched.
  ModelSources sources = built_model_sources();
  // Only the origin changes. Repository and revision stay the real ones, which lets the request
  // paths below be compared with the full public paths.
  sources.host = host.origin();
  const std::string repo = sources.whisper_repository, rev = sources.whisper_revision;
  sources.whisper_files[2] = host.add(repo, rev, "ggml-base.bin", 50'000);
  // Installing a speech model also fetches the detector, so the host must serve it too.
  sources.detector = host.add(sources.detector_repository, sources.detector_revision, "ggml-silero-v6.2.0.bin", 9'000);
  TempDir dir;
  const fs::path models = dir.path() / "models";
  auto client = net::HttpClient::create({.redirects = net::RedirectPolicy::Follow});
  ASSERT_TRUE(client);
  std::atomic<bool> cancel{false};

  // A part left by an earlier run is resumed with a Range request.
  const fs::path folder = models / "whisper" / rev;
  const std::string base = host.bytes(repo, rev, "ggml-base.bin");
  ASSERT_TRUE(whisper_model_dir(models, rev));
  // The part must be a true prefix of the served file: the digest is taken over the whole file, so
  // 20,000 kept bytes plus 30,000 new ones have to equal the original.
  write_file(folder / "ggml-base.bin.part", base.substr(0, 20'000));
  // Taken after the pins were replaced, since each spec carries the pin of its model file.
  auto specs = whisper_model_specs(sources);
  auto ok = install_model_files(sources, models, specs[2], *client, {}, cancel);
  ASSERT_TRUE(ok) << ok.error().message();
  // The order matters: the detector is fetched first and the model second. That is also why the
  // last Range header below belongs to the model.
  EXPECT_EQ(host.paths(),
            (std::vector<std::string>{
                "/ggml-org/whisper-vad/resolve/9ffd54a1e1ee413ddf265af9913beaf518d1639b/ggml-silero-v6.2.0.bin",
                "/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base.bin"}));
  EXPECT_EQ(host.ranges().back(), "bytes=20000-");
  EXPECT_EQ(read_file(folder / "ggml-base.bin"), base);
  EXPECT_EQ(model_status(sources, models, ModelKind::Whisper, "base")->state, "installed");

  // A file whose bytes do not match its pin is refused and nothing is left.
  sources.whisper_files[1] = host.add(repo, rev, "ggml-small.bin", 30'000);
  // The digest is changed after the host has registered the file, so the transfer itself succeeds
  // and only the final check can refuse it.
  sources.whisper_files[1].sha256 = std::string(64, '0');
  auto refused = install_model_files(sources, models, whisper_model_specs(sources)[1], *client, {}, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "ggml-small.bin does not match its pinned checksum and was discarded. Nothing was installed.");
  // Neither the final file nor the part may remain. A kept part with wrong bytes would be resumed
  // by the next run and fail again.
  EXPECT_FALSE(fs::exists(folder / "ggml-small.bin"));
  EXPECT_FALSE(fs::exists(folder / "ggml-small.bin.part"));

  // The embedding model's files go under embed/<model id>/<revision>.
  const search::EmbedModelSpec& int8 = sources.embed[1];
  ModelPin onnx = host.add(int8.repo, int8.revision, int8.onnx_file, 40'000);
  fs::path embed_dir = search::embed_model_dir(int8, models);
  EXPECT_EQ(embed_dir, models / "embed" / "bge-small-en-v1.5-int8" / "ea104dacec62c0de699686887e3f920caeb4f3e3");
  // The source holds a pointer to the client and does not own it, so the client must outlive each
  // download that uses the source.
  FileSource src{sources.host, int8.repo, int8.revision, &*client};
  ASSERT_TRUE(download_embed_file(embed_dir, src, int8.id, onnx, 0, {}, cancel));
  EXPECT_EQ(host.paths().back(),
            "/Xenova/bge-small-en-v1.5/resolve/ea104dacec62c0de699686887e3f920caeb4f3e3/onnx/model_quantized.onnx");
  // The pinned name includes the "onnx/" folder, and the download keeps that folder below the
  // revision directory.
  EXPECT_EQ(read_file(embed_dir / "onnx/model_quantized.onnx"), host.bytes(int8.repo, int8.revision, int8.onnx_file));
}

// Gives each test its own host, folder and client, with base as the file under test. Calls to
// `download()` within one test share the folder and the cancel flag, so a second call meets
// whatever the first one left behind.
class ModelDownloadTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so `host` must stay declared before
  // `sources`, which is built from it.
  ModelDownloadTest() : sources(testing::loopback_sources(host)) {
    client = *net::HttpClient::create({.redirects = net::RedirectPolicy::Follow});
    folder = *whisper_model_dir(dir.path() / "models", kRevision);
    pin = sources.whisper_files[2];  // ggml-base.bin, 60,000 bytes
    // Points into the `client` member, so it can be filled only after the client has been created.
    source = {sources.host, sources.whisper_repository, kRevision, &*client};
  }
  Result<fs::path> download(const DownloadSink& sink = {}) {
    return download_model_file(folder, source, pin, sink, cancel);
  }
  fs::path final_path() const { return folder / pin.name; }
  fs::path part_path() const { return folder / (pin.name + ".part"); }
  // The bytes the host holds for the pin, whatever its mode, and so the reference for a correct
  // install.
  std::string served() { return host.bytes("whisper/models", kRevision, pin.name); }

  ModelHost host;
  ModelSources sources;
  TempDir dir;
  std::optional<net::HttpClient> client;
  fs::path folder;
  ModelPin pin;
  FileSource source;
  std::atomic<bool> cancel{false};
};

TEST_F(ModelDownloadTest, FreshDownloadIsVerifiedAndMovedIntoAPrivateFolder) {
  std::vector<uint64_t> seen;
  // The sink records the running byte count. It has to begin at 0 and end at the pinned size, so
  // that a progress display starts empty and finishes full.
  auto path = download([&](const DownloadEvent& e) { seen.push_back(e.done); });
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, final_path());
  EXPECT_EQ(read_file(*path), served());
  EXPECT_FALSE(fs::exists(part_path()));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), pin.bytes);
  // Each level is checked, not just the innermost folder, because a parent made with default
  // permissions would be open to other users.
  for (const fs::path& p : {dir.path() / "models", dir.path() / "models" / "whisper", folder}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that `st_mode` also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Installed and verified: no second request.
  ASSERT_TRUE(download());
  // The host logs one entry per request, with an empty text when no Range was sent, so the length
  // of the list is the number of requests.
  EXPECT_EQ(host.ranges().size(), 1u);
}

// Each row prepares a part file, sets how the host answers, makes one call and checks the header
// sent and what is left on disk. With a 60,000-byte pin, a part of 25,000 asks for "bytes=25000-".
// If the host answers 200 with the whole file, the part must be overwritten, since appending would
// give 85,000 bytes.
TEST_F(ModelDownloadTest, ResumeRules) {
  const std::string full = served();
  struct Case {
    const char* name;
    HostMode mode;
    size_t part;           // bytes of ".part" before the call
    const char* range;     // the header sent ("" for none)
    const char* error;     // empty: installs
    bool part_kept;
  } cases[] = {
      {"206 resumes", HostMode::Honest, 25'000, "bytes=25000-", "", false},
      {"200 to a Range restarts", HostMode::IgnoreRange, 25'000, "bytes=25000-", "", false},
      {"416 at the exact size installs", HostMode::Honest, 60'000, "bytes=60000-", "", false},
      {"416 elsewhere discards", HostMode::Refuse416, 25'000, "bytes=25000-",
       "The server refused to resume ggml-base.bin from byte 25000. The partial download was discarded — start it "
       "again.",
       false},
      {"longer than the pin starts over", HostMode::Honest, 70'000, "", "", false},
      {"a body past the pin stops", HostMode::Longer, 0, "",
       "Model download exceeded its pinned size. Nothing was installed.", false},
      {"other bytes are discarded", HostMode::OtherBytes, 0, "",
       "ggml-base.bin does not match its pinned checksum and was discarded. Nothing was installed.", false},
      {"another status keeps the part", HostMode::NotFound, 25'000, "bytes=25000-",
       "Could not download ggml-base.bin (404). The model was not installed.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A verified final file from the row before would end the call without a request, so it has to
    // go first.
    fs::remove(final_path());
    fs::remove(part_path());
    // Parts up to the full size are real prefixes and can pass the digest check once completed.
    // The 70,000-byte part is longer than the file, so it is filler that must be thrown away
    // without asking for a resume.
    if (c.part > 0) write_file(part_path(), c.part <= full.size() ? full.substr(0, c.part) : std::string(c.part, 'z'));
    host.mode = c.mode;
    size_t before = host.ranges().size();
    auto got = download();
    auto ranges = host.ranges();
    // One request per call in each row. A refused resume is reported to the caller and not retried
    // within the same call, even though its part has been discarded.
    ASSERT_EQ(ranges.size(), before + 1);
    EXPECT_EQ(ranges.back(), c.range);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(read_file(final_path()), full);
      EXPECT_FALSE(fs::exists(part_path()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_FALSE(fs::exists(final_path()));
      // Only the 404 row keeps its part: that status says nothing against the bytes already on
      // disk, so a later run may still resume from them.
      EXPECT_EQ(fs::exists(part_path()), c.part_kept);
    }
  }
}

TEST_F(ModelDownloadTest, AFinalFileWithTheWrongDigestIsFetchedAgain) {
  // Right size but wrong content, which a comparison of sizes cannot notice.
  write_file(final_path(), std::string(pin.bytes, 'q'));
  auto st = model_status(sources, dir.path() / "models", ModelKind::Whisper, "base");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->have_bytes, pin.bytes);  // sizes only
  // Reads the content and compares the digest, unlike the status call above. Its text differs from
  // the download's because nothing is discarded here.
  auto verified = verify_model_file(final_path(), pin);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), "ggml-base.bin does not match its pinned checksum. The file was not installed.");
  // The download checks an existing final file before accepting it, so the bad one is replaced
  // instead of being reported as installed.
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(final_path()), served());
}

TEST_F(ModelDownloadTest, CancelKeepsThePartAndTheNextRunResumes) {
  auto got = download([&](const DownloadEvent& e) {
    // Sets the flag from inside the transfer, at the first report of 20,000 bytes or more. Where
    // exactly the transfer stops depends on the chunk sizes, so the test checks only that the part
    // lies between nothing and the full 60,000 bytes.
    if (e.done >= 20'000) cancel = true;
  });
  ASSERT_FALSE(got);
  // Cancelling has its own error kind, so callers can tell it from a failed download.
  EXPECT_TRUE(got.error().is(ErrorKind::Cancelled));
  ASSERT_TRUE(fs::exists(part_path()));
  auto kept = fs::file_size(part_path());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, pin.bytes);

  // The download reads the flag but does not clear it. Left set, it would stop the second run as
  // well.
  cancel = false;
  ASSERT_TRUE(download());
  // The resume point is the size of the part on disk, not the last count reported to the sink.
  EXPECT_EQ(host.ranges().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(final_path()), served());
}

TEST_F(ModelDownloadTest, ARedirectedFileDownloads) {
  // Works only because the fixture's client was created to follow redirects.
  host.mode = HostMode::Redirect;
  auto got = download();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(read_file(final_path()), served());
}

TEST_F(ModelDownloadTest, InstallAndStatus) {
  fs::path models = dir.path() / "models";
  auto specs = whisper_model_specs(sources);
  // Looks at the disk anew on each call, so the same id can be asked before and after an install.
  auto status = [&](const char* id) { return *model_status(sources, models, ModelKind::Whisper, id); };
  EXPECT_EQ(status("small").state, "missing");
  // The total includes the shared detector: 120,000 bytes for the model and 40,000 for the
  // detector.
  EXPECT_EQ(status("small").total_bytes, 120'000u + 40'000u);

  write_file(folder / "ggml-small.bin.part", host.bytes("whisper/models", kRevision, "ggml-small.bin").substr(0, 1000));
  EXPECT_EQ(status("small").state, "partial");
  // Bytes in a part file count as present, although the model is not usable yet.
  EXPECT_EQ(status("small").have_bytes, 1000u);

  std::vector<std::string> files;
  auto ok = install_model_files(sources, models, specs[1], *client,
                                [&](const DownloadEvent& e) {
                                  // Keeps one name for each run of events about the same file,
                                  // which turns the stream of progress reports into the order of
                                  // the files.
                                  if (files.empty() || files.back() != e.file) files.push_back(e.file);
                                },
                                cancel);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(files, (std::vector<std::string>{"ggml-silero-v6.2.0.bin", "ggml-small.bin"}));
  auto st = status("small");
  EXPECT_EQ(st.state, "installed");
  EXPECT_EQ(st.have_bytes, st.total_bytes);
  // The detector is shared: base now counts it.
  EXPECT_EQ(status("base").state, "partial");
  // Base has none of its own 60,000 bytes yet. The detector's 40,000 alone move it from missing to
  // partial.
  EXPECT_EQ(status("base").have_bytes, 40'000u);
}

TEST_F(ModelDownloadTest, EmbedFilesUseTheirOwnTexts) {
  fs::path embed_dir = dir.path() / "models" / "embed" / "m" / kRevision;
  ModelPin onnx = host.add("embed/repo", kRevision, "onnx/model.onnx", 700'000);
  FileSource src{sources.host, "embed/repo", kRevision, &*client};
  std::vector<uint64_t> reports;
  // The 1000 is the count already done before this file and is added to each report, so several
  // files can share one progress figure. The last report is therefore 1000 + 700,000 = 701,000.
  auto ok = download_embed_file(embed_dir, src, "m", onnx, 1000, [&](uint64_t d) { reports.push_back(d); }, cancel);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(read_file(embed_dir / "onnx/model.onnx"), host.bytes("embed/repo", kRevision, "onnx/model.onnx"));
  EXPECT_EQ(reports.back(), 701'000u);
  // 512 KiB are 524,288 bytes, so 700,000 bytes pass that step once. With the start and the end
  // that makes about three reports, and the limit leaves room for one more.
  EXPECT_LE(reports.size(), 4u);  // once per 512 KiB, plus start and end

  ModelPin wrong = onnx;
  wrong.name = "onnx/other.onnx";
  // The returned pin is not used: the file only has to exist on the host, so that the download
  // gets as far as the digest check.
  host.add("embed/repo", kRevision, "onnx/other.onnx", 700'000);
  wrong.sha256 = std::string(64, '0');
  auto bad = download_embed_file(embed_dir, src, "m", wrong, 0, {}, cancel);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("m / onnx/other.onnx does not match its pinned SHA-256 (expected 000"))
      << bad.error().message();
  EXPECT_FALSE(fs::exists(embed_dir / "onnx/other.onnx"));
  EXPECT_FALSE(fs::exists(embed_dir / "onnx/other.onnx.part"));

  write_file(embed_dir / "onnx/third.onnx.part", "abc");
  // Three of ten bytes are on disk. The host refuses the resume, so the call ends before this
  // digest is compared.
  ModelPin third{"onnx/third.onnx", std::string(64, '0'), 10};
  host.add("embed/repo", kRevision, "onnx/third.onnx", 10);
  host.mode = HostMode::Refuse416;
  auto refused = download_embed_file(embed_dir, src, "m", third, 0, {}, cancel);
  ASSERT_FALSE(refused);
  // This text gives the full address and the resume offset, which is the size of the part. The
  // speech model's text for the same refusal names only the file.
  EXPECT_EQ(refused.error().message(),
            sources.host + "/embed/repo/resolve/" + kRevision +
                "/onnx/third.onnx rejected a resume from byte 3; the partial download has been discarded — run the "
                "install again");
}

}  // namespace
}  // namespace bm::audio
