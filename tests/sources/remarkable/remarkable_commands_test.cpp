// Pairing and sending against the https fake on a real archive with a
// keyring in memory: what pairing stores and switches, the device id kept
// across an unpair, refusals that send and store nothing, original and
// typeset notes (through the real helper), the 100 MiB edge, renewal after a
// 401, the ledger entry kept or taken back, and two sends of one note.
#include "sources/remarkable/remarkable_commands.h"

#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "sources/remarkable/remarkable_send.h"
#include "store/archive_open.h"
#include "store/documents.h"
#include "store/media_store.h"
#include "store/secret_store_memory.h"
#include "store/sources.h"
#include "tests/sources/remarkable/remarkable_fake.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::ingest {
namespace {

using store::testing::run_sql;
using testing::FakeRemarkableCloud;
using testing::UploadSeen;
namespace fs = std::filesystem;

// Runs pairing, unpairing and sending from end to end: the commands work on a temporary archive
// and a memory keyring, and their requests go to the fake server. The fixture ties these together
// in env_, whose helper is the binary from the build folder. A send is checked from three sides:
// the returned JSON, the upload as the server received it, and the ledger entries on the document.
// Tests that only need a paired state store a token directly, so no registration is counted for
// them. The fixture's helpers take the archive lock for a single call and release it.
const fs::path kHelper = fs::path(BM_BIN_DIR) / "brindlemoor-helper";

// The buffer is as long as the encoded text, which is always enough because decoding shrinks it.
// Input that does not decode gives a marker that is not JSON, so a caller that parses it fails
// visibly.
std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "<not base64>";
  out.resize(len);
  return out;
}

class RemarkableCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::open_archive_in(tmp_ / "data");
    ASSERT_TRUE(db) << db.error().message();
    env_.db = *db;
    env_.media_folder = tmp_ / "data" / "media";
    fs::create_directories(env_.media_folder);
    env_.secrets = secrets_;
    env_.addresses = cloud_.addresses();
    env_.helper = kHelper;
    env_.data_dir = [dir = tmp_ / "data"]() -> Result<fs::path> { return dir; };
    // The cloud source starts switched off and the USB one switched on, so pairing has to change
    // both to pass. The notes in these tests belong to "rec".
    sql([](store::Connection& c) {
      store::testing::add_source(c, "re-markable", "re-markable", "{}", false);
      store::testing::add_source(c, "re-markable-usb", "re-markable-usb", "{}", true);
      store::testing::add_source(c, "rec", "recorder", "{}", true);
      run_sql(c, "UPDATE sources SET display_name = 'Recorder' WHERE id = 'rec'");
    });
  }
  template <typename F>
  void sql(F f) {
    // The lock is held while f runs, so f should work on the connection it is given; source() and
    // ledger() would ask for the same lock again.
    auto lock = env_.db->lock();
    f(*lock);
  }
  store::Source source(const std::string& id) {
    auto lock = env_.db->lock();
    // A source that cannot be read comes back default-constructed instead of failing the test
    // here.
    return store::get_source(*lock, id).value_or(store::Source{});
  }
  std::vector<store::ProcessedBy> ledger(const std::string& doc) {
    auto lock = env_.db->lock();
    auto d = store::get_document(*lock, doc);
    // A missing document also gives an empty list, so an empty ledger alone does not show that the
    // note exists.
    return d ? d->processed_by : std::vector<store::ProcessedBy>{};
  }
  // Stores the token and nothing else: the source stays switched off and has no device id. Sending
  // works in that state, so it depends on the token and not on the switch.
  void pair() { ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Remarkable, "device-token")); }
  // A note whose media is a file of these bytes under the extension.
  void media_note(const std::string& id, const std::string& ext, const std::string& bytes,
                  const std::string& title = "Quarterly plan") {
    // The file is written first, because the row needs the hash that the media store returns. The
    // document is then added without media and pointed at the file by hash and extension.
    auto stored = store::store_media_bytes(env_.media_folder, bytes, ext);
    ASSERT_TRUE(stored);
    sql([&](store::Connection& c) {
      store::testing::add_doc(c, id, "rec", {.title = title, .modality = "document"});
      run_sql(c, "UPDATE documents SET media_sha = ?2, media_ext = ?3 WHERE id = ?1", id, stored->sha, ext);
    });
  }

  // Members are destroyed in reverse order, so env_ lets go of the archive before the server stops
  // and before the temporary folder goes.
  store::testing::TempDir tmp_;
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  FakeRemarkableCloud cloud_;
  RemarkableCommandEnv env_;
};

TEST_F(RemarkableCommandsTest, PairStoresTokenSwitchesSourcesAndKeepsTheDeviceId) {
  // White space surrounds both the answer and the pairing code below; the stored token and the
  // code in the request must come out trimmed.
  cloud_.device_answer(200, "  device-token-1\n");
  ASSERT_TRUE(remarkable_pair(env_, "  abcd1234 "));
  EXPECT_EQ(store::read_secret(*secrets_, store::Vendor::Remarkable).value_or(""), "device-token-1");
  store::Source s = source("re-markable");
  EXPECT_TRUE(s.enabled);
  ASSERT_TRUE(s.config.contains("device_id"));
  // The id is created during pairing, so the test reads it back from the config and compares it
  // with the one in the request and with the one used after unpairing.
  std::string device = s.config["device_id"];
  EXPECT_FALSE(source("re-markable-usb").enabled) << "one way in at a time";
  ASSERT_EQ(cloud_.device_requests().size(), 1u);
  EXPECT_EQ(cloud_.device_requests()[0], (Json{{"code", "abcd1234"}, {"deviceDesc", "desktop-macos"}, {"deviceID", device}}));
  EXPECT_EQ(cloud_.authorizations().back(), "Bearer") << "no user token goes with a registration";

  ASSERT_TRUE(remarkable_unpair(env_));
  EXPECT_FALSE(store::has_secret(*secrets_, store::Vendor::Remarkable));
  EXPECT_FALSE(source("re-markable").enabled);
  EXPECT_FALSE(source("re-markable-usb").enabled) << "unpairing does not turn the USB source back on";
  EXPECT_EQ(source("re-markable").config["device_id"], device);
  ASSERT_TRUE(remarkable_unpair(env_)) << "nothing stored counts as removed";

  ASSERT_TRUE(remarkable_pair(env_, "second"));
  // Index 1 is the second pairing, since unpairing sends no registration. The same id shows that
  // it was taken from the config and not created anew.
  EXPECT_EQ(cloud_.device_requests()[1]["deviceID"], device);
}

TEST_F(RemarkableCommandsTest, PairRefusalsStoreNothing) {
  auto blank = remarkable_pair(env_, " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Paste the code from my.remarkable.test/device/desktop/connect.");
  // A blank code is refused before anything is sent.
  EXPECT_EQ(cloud_.device_registrations(), 0);

  // This answer stays in force until the next device_answer call, unlike the queued statuses for
  // blobs and uploads.
  cloud_.device_answer(400, "bad code");
  auto refused = remarkable_pair(env_, "abc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "reMarkable did not accept that code (HTTP 400). Codes are single-use and expire quickly — get a fresh one "
            "at my.remarkable.test/device/desktop/connect.");
  cloud_.device_answer(200, "   ");
  auto empty = remarkable_pair(env_, "abc");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "reMarkable accepted the code but returned nothing.");
  EXPECT_FALSE(store::has_secret(*secrets_, store::Vendor::Remarkable));
  EXPECT_FALSE(source("re-markable").enabled);
  // The device id is written only when pairing succeeds; the two failed registrations above must
  // not leave one behind.
  EXPECT_FALSE(source("re-markable").config.contains("device_id"));

  // No default addresses: an http override is no address at all.
  env_.addresses.auth_base.clear();
  sql([&](store::Connection& c) {
    ASSERT_TRUE(store::set_source_config(c, "re-markable", Json{{"auth_base", "http://127.0.0.1:1"}}));
  });
  auto http = remarkable_pair(env_, "abc");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(), "reMarkable cloud is not configured in this build. See the README.");
  // An https override serves in its place.
  sql([&](store::Connection& c) {
    // The path and query are dropped from the override, so the registration still reaches the
    // fake's own route.
    ASSERT_TRUE(store::set_source_config(c, "re-markable", Json{{"auth_base", cloud_.origin() + "/x?y"}}));
  });
  cloud_.device_answer(200, "tok");
  EXPECT_TRUE(remarkable_pair(env_, "abc"));
  // The three are the 400, the empty 200 and the final success. The blank code and the unusable
  // address did not get as far as the server.
  EXPECT_EQ(cloud_.device_registrations(), 3);
}

TEST_F(RemarkableCommandsTest, SendInABuildWithoutTheCloudSaysSoBeforeAskingToPair) {
  // The default build: no addresses compiled in, none in the source's config.
  env_.addresses = RemarkableAddresses{};
  sql([](store::Connection& c) { store::testing::add_doc(c, "note", "rec", {.title = "Note"}); });
  // The first pass has no token and the second has one. The same message in both shows that the
  // address is checked ahead of the pairing.
  for (bool paired : {false, true}) {
    if (paired) pair();
    auto sent = remarkable_send(env_, "note");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "reMarkable cloud is not configured in this build. See the README.") << paired;
  }
  EXPECT_TRUE(ledger("note").empty());
  EXPECT_TRUE(cloud_.uploads().empty());
}

TEST_F(RemarkableCommandsTest, SendRefusalsLeaveNoTrace) {
  // The note does not exist either, yet the pairing message wins: the token is checked before the
  // note is looked up. Once paired, the same id gives NotFound.
  auto unpaired = remarkable_send(env_, "no-such-note");
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().message(), "Pair your reMarkable first, in Settings → Sources → reMarkable.");
  pair();
  EXPECT_TRUE(remarkable_send(env_, "no-such-note").error().is(ErrorKind::NotFound));
  sql([](store::Connection& c) {
    store::testing::add_doc(c, "silent", "rec", {.title = "Silence"});
    // Lines holding only white space count as no text.
    store::testing::add_lines(c, "silent", {"   ", ""});
    // This note has real words, so its deletion mark is the only ground for refusing it.
    store::testing::add_doc(c, "binned", "rec", {.title = "Old", .deleted_at = 5});
    store::testing::add_lines(c, "binned", {"words"});
  });
  EXPECT_EQ(remarkable_send(env_, "silent").error().message(), kNothingToSend);
  EXPECT_EQ(remarkable_send(env_, "binned").error().message(), "This note is in the Trash. Restore it to send it.");
  // A PDF note whose file is gone and that has no lines has nothing to send.
  media_note("lost", "pdf", "%PDF-lost");
  // Media files are found by the hash of their bytes, so the path can be worked out here from the
  // same content.
  fs::remove(*store::media_path(env_.media_folder, sha256_hex("%PDF-lost"), "pdf"));
  EXPECT_EQ(remarkable_send(env_, "lost").error().message(), kNothingToSend);
  EXPECT_TRUE(cloud_.uploads().empty());
  // The refusals come before a session is asked for, so not even a renewal was sent.
  EXPECT_EQ(cloud_.renewals(), 0);
  EXPECT_TRUE(ledger("silent").empty());
  EXPECT_TRUE(ledger("lost").empty());
}

TEST_F(RemarkableCommandsTest, SendsTheOriginalFileWithItsLedgerEntry) {
  pair();
  const std::string pdf = "%PDF-1.4 the original";
  // The control characters are dropped and the name is cut to 120 characters: "Plan for Q3 " has
  // 12, which leaves room for 108 of the 300 x's.
  media_note("doc", "PDF", pdf, std::string("Plan\x07 for\x1b Q3 ") + std::string(300, 'x'));
  auto sent = remarkable_send(env_, "doc");
  ASSERT_TRUE(sent) << sent.error().message();
  std::string name = std::string("Plan for Q3 ") + std::string(108, 'x');
  // An original is sent byte for byte and its pages are not counted, hence the null.
  EXPECT_EQ(*sent, (Json{{"name", name}, {"kind", "original"}, {"pages", nullptr}, {"bytes", pdf.size()}}));
  ASSERT_EQ(cloud_.uploads().size(), 1u);
  const UploadSeen up = cloud_.uploads()[0];
  EXPECT_EQ(up.body, pdf);
  // The stored extension is "PDF" in capitals and must still be recognised as this type.
  EXPECT_EQ(up.headers[1].second, "application/pdf");
  EXPECT_EQ(Json::parse(decode_base64(up.headers[2].second)), (Json{{"file_name", name}}));
  EXPECT_EQ(up.headers[3].second, "RoR-Browser");
  // A token whose first part encodes a JSON object begins with "ey", so the upload carries the
  // user token and not "device-token".
  EXPECT_TRUE(up.headers[0].second.starts_with("Bearer ey"));
  auto entries = ledger("doc");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].vendor, "remarkable");
  EXPECT_EQ(entries[0].payload, "file");
  EXPECT_EQ(entries[0].purpose, "send-to-tablet");
  EXPECT_EQ(entries[0].units, static_cast<int64_t>(pdf.size()));
  EXPECT_EQ(entries[0].unit_kind, "bytes");
  EXPECT_FALSE(entries[0].model);
}

TEST_F(RemarkableCommandsTest, HundredMebibytesIsTheLargestOriginal) {
  pair();
  // The limit is 100 × 1,048,576 = 104,857,600 bytes, tried exactly and with one byte more.
  for (uint64_t size : {uint64_t{104'857'600}, uint64_t{104'857'601}}) {
    std::string bytes(size, 'p');
    // Replaces five bytes with five, so the size under test stays the same.
    bytes.replace(0, 5, "%PDF-");
    media_note(fmt::format("big{}", size), "pdf", bytes);
  }
  auto too_big = remarkable_send(env_, "big104857601");
  ASSERT_FALSE(too_big);
  // The size is rounded up to the next tenth: a single byte over the limit reads 100.1, where
  // ordinary rounding would give a puzzling 100.0.
  EXPECT_EQ(too_big.error().message(), "This file is 100.1 MB; reMarkable accepts uploads up to 100 MB.");
  EXPECT_TRUE(cloud_.uploads().empty());
  auto fits = remarkable_send(env_, "big104857600");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ((*fits)["bytes"], 104'857'600);
  ASSERT_EQ(cloud_.uploads().size(), 1u);
  EXPECT_EQ(cloud_.uploads()[0].body.size(), 104'857'600u);
}

TEST_F(RemarkableCommandsTest, TypesetsANoteThroughTheHelper) {
  pair();
  sql([](store::Connection& c) {
    // One speaker has a name and the other only a label, and one text has spaces around it. The
    // checks below cover the PDF signature, the size and the page count, not the wording on the
    // page.
    store::testing::add_doc(c, "talk", "rec", {.title = "Stand-up", .duration_ms = 3'725'000});
    run_sql(c, "INSERT INTO segments (doc_id, ord, t_start_ms, speaker, text) VALUES ('talk', 0, 75500, 'S1', ' Hello ')");
    run_sql(c, "INSERT INTO segments (doc_id, ord, t_start_ms, speaker, text) VALUES ('talk', 1, 3725000, 'S2', 'Bye')");
    run_sql(c, "INSERT INTO speaker_names (doc_id, label, name) VALUES ('talk', 'S1', 'Ana')");
  });
  auto sent = remarkable_send(env_, "talk");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ((*sent)["kind"], "typeset");
  EXPECT_EQ((*sent)["name"], "Stand-up");
  EXPECT_GE((*sent)["pages"].get<int64_t>(), 1);
  ASSERT_EQ(cloud_.uploads().size(), 1u);
  EXPECT_TRUE(cloud_.uploads()[0].body.starts_with("%PDF"));
  EXPECT_EQ((*sent)["bytes"], cloud_.uploads()[0].body.size());
  EXPECT_EQ(ledger("talk").at(0).payload, "text");
  // fs::is_empty throws for a folder that does not exist, so this also requires the send to have
  // created data/tmp.
  EXPECT_TRUE(fs::is_empty(tmp_ / "data" / "tmp")) << "the typeset PDF is removed once read";
}

TEST_F(RemarkableCommandsTest, UploadOutcomesKeepOrTakeBackTheLedgerEntry) {
  pair();
  media_note("doc", "epub", "PK-epub");
  struct Case {
    std::deque<int> statuses;
    std::optional<std::string> error;
    // The rows share one document, so the count builds up: the first row leaves 1, the second
    // failure keeps it at 1, the 502 raises it to 2 and the 413 keeps it there.
    size_t ledger_entries;  // after the send
    int renewals;
  };
  auto refused = [](int status, std::string_view hint) {
    return fmt::format("reMarkable refused to hand over the upload to your reMarkable (HTTP {}).{}", status, hint);
  };
  // A clear refusal leaves no entry of its own, as the file was not accepted. After a 502 the file
  // may have reached the service, so the entry stays and the message asks the user to look first.
  // Each send opens its own session, hence at least one renewal per row.
  const Case cases[] = {
      {{401, 201}, std::nullopt, 1, 2},
      {{401, 401},
       refused(401,
                   " This computer's pairing with your reMarkable may have been removed; pair it again in Settings → Sources."),
       1, 2},
      {{502},
       "reMarkable did not confirm the upload (" +
           refused(502, " reMarkable's service is having trouble; try again shortly.") +
           "). It may have arrived: check the top of My files on your tablet before sending it again.",
       2, 1},
      {{413}, refused(413, ""), 2, 1},
  };
  for (const auto& c : cases) {
    cloud_.upload_statuses(c.statuses);
    int before = cloud_.renewals();
    auto sent = remarkable_send(env_, "doc");
    if (c.error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), *c.error);
    } else {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ((*sent)["kind"], "original");
    }
    EXPECT_EQ(ledger("doc").size(), c.ledger_entries) << c.statuses.front();
    EXPECT_EQ(cloud_.renewals() - before, c.renewals) << c.statuses.front();
  }
  EXPECT_EQ(cloud_.uploads().back().headers[1].second, "application/epub+zip");
}

TEST_F(RemarkableCommandsTest, TwoSendsOfOneNoteAtOnce) {
  pair();
  media_note("doc", "pdf", "%PDF-x");
  // Must be closed before the first send starts; otherwise that send could finish before the
  // second one begins.
  cloud_.close_upload_gate();
  auto first = std::async(std::launch::async, [&] { return remarkable_send(env_, "doc"); });
  // Waits until the first upload is inside the server's handler. Without this the second call
  // might run first and be the one that is accepted.
  ASSERT_TRUE(cloud_.wait_for_uploads(1));
  // Has to be refused before it uploads: with the gate still closed, a second upload would hang in
  // the handler.
  auto second = remarkable_send(env_, "doc");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "This note is already being sent to your reMarkable. Wait for that to finish.");
  cloud_.open_upload_gate();
  // The gate is open by now, or this would wait forever. get() returns only after the first send
  // has ended, which is what lets the note be sent again.
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(remarkable_send(env_, "doc")) << "a new send is accepted once the first ended";
  EXPECT_EQ(cloud_.uploads().size(), 2u);
}

}  // namespace
}  // namespace bm::ingest
