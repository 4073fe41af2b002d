// Refresh snapshots: the payload reader's cases, the folder path that no
// payload text can steer out of ".inq-pending", the prune's keep rules
// against real job rows and real folders, and the replacement check.
#include "ingest/inq_snapshot.h"

#include <fstream>

#include "core/ids.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest {
namespace {

namespace fs = std::filesystem;
using testing::IngestArchive;

// Checks how a pending refresh is written into a job's payload, read back, turned into a folder
// path, pruned and finally allowed to replace a notebook. The payload and path tests work on plain
// strings. The Prune tests use an archive in which notes, jobs and folders are tied together by
// 64-digit hashes such as these three. There a job's payload names the snapshot folder it needs
// and the hash its note had before, and the prune and the replacement check compare that with the
// rows.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// Writes a snapshot, reads it back, then tries near misses. The result has two layers: a failed
// Result for a refresh payload that does not parse, and an empty optional for a payload that is
// not a refresh at all.
TEST(InqPayload, ReadsOnlyExactRefreshPayloads) {
  PendingSnapshot s{kA, kB, 120, {store::ProcessedBy{"inq", "sync", "notebook requests", 7}}};
  std::string payload = refresh_payload(s);
  EXPECT_TRUE(payload.starts_with("inq-refresh:{\"previous_sha\":\"" + kA + "\",\"sha\":\"" + kB +
                                  "\",\"bytes\":120,\"released\":[{\"vendor\":\"inq\""))
      << payload;
  // Both layers must hold before the double dereference below: the read succeeded, and it found a
  // snapshot.
  auto back = deserialize_pending_snapshot(payload);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, s);

  std::string body = "{\"previous_sha\":\"" + kA + "\",\"sha\":\"" + kB + "\",\"bytes\":1,\"released\":[]}";
  struct Case {
    std::optional<std::string> payload;
    const char* want;  // "none", "snapshot" or "error"
  };
  // The exact, case-sensitive prefix with its colon decides between "none" and the rest; once it
  // matches, bad JSON is an error and no longer "none". Whitespace around the JSON is accepted,
  // and so is an array giving the four fields in order. A trailing comma, an empty body, a missing
  // field and a repeated key are errors.
  std::vector<Case> cases{
      {std::nullopt, "none"},
      {"", "none"},
      {"inq-refresh", "none"},
      {"INQ-REFRESH:" + body, "none"},
      {"inq-refresh: \n" + body + " \t", "snapshot"},
      {"inq-refresh:[\"" + kA + "\",\"" + kB + "\",1,[]]", "snapshot"},
      {"inq-refresh:" + body + ",", "error"},
      {"inq-refresh:", "error"},
      {"inq-refresh:{\"previous_sha\":\"a\",\"sha\":\"b\",\"bytes\":1}", "error"},
      {"inq-refresh:{\"previous_sha\":\"a\",\"sha\":\"b\",\"sha\":\"c\",\"bytes\":1,\"released\":[]}", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.value_or("<none>"));
    auto r = deserialize_pending_snapshot(c.payload);
    if (std::string(c.want) == "error") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Json);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->has_value(), std::string(c.want) == "snapshot");
    }
  }
  // The error text has to name the absent field, here "released".
  auto missing = deserialize_pending_snapshot("inq-refresh:{\"previous_sha\":\"a\",\"sha\":\"b\",\"bytes\":1}");
  EXPECT_NE(missing.error().text().find("released"), std::string::npos) << missing.error().text();
}

TEST(InqPayload, AHostileShaNeverFormsAPath) {
  fs::path media = "/data/media";
  // Upper-case hex digits are valid, and the folder name keeps their case.
  std::string upper = std::string(32, 'A') + std::string(32, '9');
  auto ok = inq_pending_snapshot_path(media, upper);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, media / ".inq-pending" / upper);
  // The first three fail on length: 63, 65 and 0 characters. The other four are exactly 64 long,
  // so only a check of each character can refuse them; the path text, for example, is 22
  // characters plus 42 times 'a'. The last ends in a NUL byte, which counts towards the length.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(""),
                          "../../../../etc/passwd" + std::string(42, 'a'), std::string(31, 'a') + "/" + std::string(32, 'a'),
                          std::string(63, 'a') + "g", std::string(63, 'a') + '\0'}) {
    SCOPED_TRACE(bad);
    auto r = inq_pending_snapshot_path(media, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "inq returned an invalid or oversized notebook response");
  }
}

class Prune : public IngestArchive {
 protected:
  // The base set-up comes first because it opens db_ and creates media_. All three notes start
  // with kA as their current media hash, so a refresh whose previous hash is kA still fits its
  // note.
  void SetUp() override {
    IngestArchive::SetUp();
    add_source("inq", store::SourceKind::Inq);
    for (const char* id : {"n1", "n2", "n3"})
      sql(fmt::format("INSERT INTO documents (id, source_id, external_id, title, modality, status, "
                      "captured_at, media_sha, media_ext, created_at, updated_at) VALUES ('inq:{0}', 'inq', "
                      "'{0}', 'T', 'ink', 'ready', 1, '{1}', 'inqmanifest', 1, 1)",
                      id, kA));
  }
  // A snapshot folder laid out like the store, with one 10-byte manifest.
  void snapshot_folder(const std::string& sha) {
    // The snapshot's hash names the outer folder, its first two digits the inner one, and the
    // whole hash again the file.
    fs::path dir = media_ / ".inq-pending" / sha / sha.substr(0, 2);
    fs::create_directories(dir);
    std::ofstream(dir / (sha + ".inqmanifest")) << "0123456789";
  }
  void refresh_job(const std::string& doc, const std::string& state, const std::string& previous,
                   const std::string& sha, int64_t created) {
    // The counter runs on across tests in the same process, so a test must read a job's id from
    // the table and not assume "j1".
    static int n = 0;
    PendingSnapshot s{previous, sha, 10, {}};
    auto lock = db_->lock();
    store::testing::run_sql(*lock,
                            "INSERT INTO jobs (id, kind, state, doc_id, label, unit, payload, created_at) "
                            "VALUES (?1, 'ink-convert', ?2, ?3, 'l', 'pages', ?4, ?5)",
                            fmt::format("j{}", ++n), state, doc, refresh_payload(s), created);
  }
  bool exists(const std::string& rel) { return fs::exists(media_ / rel); }
};

TEST_F(Prune, KeepsWhatAJobMayStillNeedAndNothingElse) {
  snapshot_folder(kA);  // a queued refresh names it
  snapshot_folder(kB);  // the newest refresh of n2 failed before applying: a retry needs it
  snapshot_folder(kC);  // an older refresh of n2, superseded by a newer ended one
  std::string kD(64, 'd'), kE(64, 'e');
  snapshot_folder(kD);  // n3's refresh is done (the document moved on): not needed
  snapshot_folder(kE);  // named by nobody
  // The queued job keeps kA although its previous hash "x" does not match the note: waiting work
  // is enough. For ended jobs the previous hash and the order of creation matter: n2's job from
  // time 6 replaces kA, the note's current hash, and is newer than the one from time 5, so kB
  // stays and kC goes.
  refresh_job("inq:n1", "queued", "x", kA, 10);
  refresh_job("inq:n2", "failed", kC, kC, 5);
  refresh_job("inq:n2", "failed", kA, kB, 6);
  refresh_job("inq:n3", "failed", "not the current hash", kD, 7);
  // Entries the prune never touches: a file, a 63-digit folder, a symbolic link.
  fs::create_directories(media_ / ".inq-pending" / std::string(63, 'f'));
  std::ofstream(media_ / ".inq-pending" / std::string(64, '1')) << "x";
  fs::create_directory_symlink(media_ / ".inq-pending" / kA, media_ / ".inq-pending" / std::string(64, '2'));

  // Resume folders: kept for a live or retryable fetch of an inq note.
  std::string keep_resume = inq_resume_folder_name("inq", "n1");
  std::string drop_resume = inq_resume_folder_name("inq", "n2");
  EXPECT_EQ(keep_resume, sha256_hex("inq:n1"));
  fs::create_directories(media_ / ".inq-resume" / keep_resume);
  fs::create_directories(media_ / ".inq-resume" / drop_resume / "batches");
  std::ofstream(media_ / ".inq-resume" / drop_resume / "batches" / "b1") << "12345";
  // Only n1 has a fetch job, a failed one that may be retried, so its resume folder stays and n2's
  // goes.
  sql("INSERT INTO jobs (id, kind, state, doc_id, label, unit, created_at) VALUES "
      "('f1', 'fetch', 'failed', 'inq:n1', 'l', 'stroke batches', 1)");

  auto report = prune_inq_pending_files(media_, *db_);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(exists(".inq-pending/" + kA));
  EXPECT_TRUE(exists(".inq-pending/" + kB));
  EXPECT_FALSE(exists(".inq-pending/" + kC));
  EXPECT_FALSE(exists(".inq-pending/" + kD));
  EXPECT_FALSE(exists(".inq-pending/" + kE));
  EXPECT_TRUE(exists(".inq-pending/" + std::string(63, 'f')));
  EXPECT_TRUE(exists(".inq-pending/" + std::string(64, '1')));
  // Asks about the link itself, since exists() would follow it to the folder of kA.
  EXPECT_TRUE(fs::is_symlink(media_ / ".inq-pending" / std::string(64, '2')));
  EXPECT_TRUE(exists(".inq-resume/" + keep_resume));
  EXPECT_FALSE(exists(".inq-resume/" + drop_resume));
  // Three snapshots of 10 bytes (kC, kD, kE) and one resume folder of 5 bytes make 4 blobs and 35
  // bytes.
  EXPECT_EQ(prune_report_to_json(*report).dump(), R"({"documents":0,"blobs":4,"bytes":35,"blobsKept":0})");

  // Once a newer refresh of n2 ends done, the failed one is not needed either.
  refresh_job("inq:n2", "done", kA, kC, 8);
  // The note still has hash kA, so it is the newer finished job, from time 8 against 6, that
  // releases kB.
  ASSERT_TRUE(prune_inq_pending_files(media_, *db_));
  EXPECT_FALSE(exists(".inq-pending/" + kB));
  // No working areas at all is nothing to do.
  fs::remove_all(media_ / ".inq-pending");
  fs::remove_all(media_ / ".inq-resume");
  auto empty = prune_inq_pending_files(media_, *db_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->blobs, 0);
}

TEST_F(Prune, TheReplacementCheckFollowsTheJobAndTheDocument) {
  // The job's previous hash equals the note's current one and the job is running, so the first
  // check passes. Each later step breaks one condition.
  refresh_job("inq:n1", "running", kA, kB, 1);
  std::string job_id = text("SELECT id FROM jobs WHERE doc_id = 'inq:n1'");
  Replacement r{job_id, "inq:n1", PendingSnapshot{kA, kB, 10, {}}};
  EXPECT_TRUE(check_replacement_step(*db_, r));
  sql("UPDATE documents SET deleted_at = 3 WHERE id = 'inq:n1'");
  EXPECT_EQ(check_replacement_step(*db_, r).error().message(),
            "This notebook changed while its replacement was converting");
  sql("UPDATE documents SET deleted_at = NULL, media_sha = 'other' WHERE id = 'inq:n1'");
  EXPECT_EQ(check_replacement_step(*db_, r).error().message(),
            "This notebook changed while its replacement was converting");
  // Puts the right hash back first, so that the cancelled job is the only reason left to refuse.
  sql("UPDATE documents SET media_sha = '" + kA + "' WHERE id = 'inq:n1'");
  sql("UPDATE jobs SET state = 'cancelled'");
  EXPECT_EQ(check_replacement_step(*db_, r).error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace bm::ingest
