// The tablet tests' common ground: a real archive with the source
// "re-markable-usb", a keyring in memory, the sshd stand-in of
// tests/fakes/tablet_sshd.h and small writers of the tablet's files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "sources/remarkable/remarkable_usb_adapter.h"
#include "sources/remarkable/remarkable_usb_commands.h"
#include "store/archive_open.h"
#include "store/secret_store_memory.h"
#include "store/sources.h"
#include "tests/fakes/tablet_sshd.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::ingest::testing {

class TabletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BM_REQUIRE_TABLET_SSHD();
    auto db = store::open_archive_in(tmp_ / "data");
    ASSERT_TRUE(db) << db.error().message();
    env_.db = *db;
    env_.secrets = secrets_;
    media_ = tmp_ / "data" / "media";
    std::filesystem::create_directories(media_);
    {
      auto lock = env_.db->lock();
      store::testing::add_source(*lock, kRemarkableUsbSourceId, "re-markable-usb", "{}", false);
      store::testing::add_source(*lock, "re-markable", "re-markable", "{}", true);
    }
    sshd_.emplace(sshd_options());
    sshd_->start();
    env_.place = sshd_->place();
  }
  virtual bm::testing::TabletSshd::Options sshd_options() { return {}; }

  store::Source source(const std::string& id = kRemarkableUsbSourceId) {
    auto lock = env_.db->lock();
    return store::get_source(*lock, id).value_or(store::Source{});
  }
  // Connects with the stand-in's password; the test fails when it does not.
  void connect() {
    auto status = remarkable_usb_connect(env_, sshd_->password(), std::nullopt);
    ASSERT_TRUE(status) << status.error().message();
  }
  RemarkableUsbAdapter adapter() const { return RemarkableUsbAdapter(secrets_, env_.place, env_.timings); }
  SyncContext context() {
    SyncContext ctx;
    ctx.source = source();
    ctx.media_folder = media_;
    ctx.progress = [this](const SyncProgress& p) { progress_.push_back(p); };
    return ctx;
  }
  // A document's ".metadata" in the tablet's folder.
  void metadata(const std::string& id, const std::string& json) {
    bm::testing::TabletSshd::write_file(sshd_->documents() / (id + ".metadata"), json);
  }
  void document_file(const std::string& name, const std::string& bytes) {
    bm::testing::TabletSshd::write_file(sshd_->documents() / name, bytes);
  }

  store::testing::TempDir tmp_;
  std::filesystem::path media_;
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  RemarkableUsbCommandEnv env_;
  std::optional<bm::testing::TabletSshd> sshd_;
  std::vector<SyncProgress> progress_;
};

}  // namespace bm::ingest::testing
