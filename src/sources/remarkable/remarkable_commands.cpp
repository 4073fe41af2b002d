// remarkable_pair, remarkable_unpair and remarkable_send. The archive lock is
// held only for reads and writes of rows, never across the keyring, the
// helper or the network.
#include "sources/remarkable/remarkable_commands.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ids.h"
#include "core/log.h"
#include "sources/remarkable/remarkable_adapter.h"
#include "sources/remarkable/remarkable_send.h"
#include "store/documents.h"
#include "store/media_store.h"
#include "store/segments.h"
#include "store/sources.h"
#include "store/text_trim.h"

namespace bm::ingest {

namespace {

// Turns three user actions into steps over the archive, the keyring and the cloud. Pairing trades
// a one-time code for a device token, which goes into the keyring before the source row is
// switched on; unpairing deletes the token before switching it off. Sending copies the note's rows
// out of the archive, picks the original file or a typeset PDF, writes a ledger entry and then
// uploads, and the kind of failure decides whether that entry stays. Sends share the set of notes
// in flight held by the environment, while pairing and sending each build a cloud client of their
// own.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.ingest"); }

// Leaves the set when the send ends, however it ends.
class InFlightGuard {
 public:
  InFlightGuard(SendsInFlight& set, std::string id) : set_(set), id_(std::move(id)) {}
  ~InFlightGuard() { set_.remove(id_); }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

 private:
  SendsInFlight& set_;
  std::string id_;
};

// The client lives for one command, so its user session starts empty and a send has to derive a
// user token from the stored device token before it can upload. Callers check the bases for being
// empty first.
RemarkableCloudClient command_client(const RemarkableCommandEnv& env, const RemarkableBases& bases) {
  std::function<bool()> stopped;
  // Copying the shared pointer into the lambda keeps the flag alive as long as the transport.
  // Without a stop flag the function stays empty.
  if (env.stop) stopped = [stop = env.stop] { return stop->load(); };
  return RemarkableCloudClient(
      bases.auth, bases.sync,
      std::make_shared<RemarkableHttp>(env.addresses.ca_file, env.limits.body_bytes, std::move(stopped)),
      std::make_shared<DeviceTokenSource>(env.secrets));
}

}  // namespace

// Check and insert happen under one hold of the mutex, so when two sends of the same note race,
// exactly one gets true.
bool SendsInFlight::try_add(const std::string& doc_id) {
  std::lock_guard lock(mu_);
  return ids_.insert(doc_id).second;
}

void SendsInFlight::remove(const std::string& doc_id) {
  std::lock_guard lock(mu_);
  ids_.erase(doc_id);
}

Result<Json> remarkable_pair(const RemarkableCommandEnv& env, std::string_view code_arg) {
  store::Source source;
  {
    auto lock = env.db->lock();
    BM_TRY(source, store::get_source(*lock, kRemarkableSourceId));
  }
  RemarkableBases bases = remarkable_bases(source.config, env.addresses);
  // A missing upload base does not stop pairing, only a send.
  if (bases.auth.empty() || bases.sync.empty() || env.addresses.connect_host.empty())
    return fail(remarkable_not_configured());
  std::string connect = remarkable_connect_page(env.addresses);
  std::string code(store::trim_unicode_space(code_arg));
  if (code.empty()) return fail(AppError::msg(fmt::format("Paste the code from {}.", connect)));

  // A device id saved by an earlier pairing is used again, so pairing once more keeps the same
  // identity. An id that is missing, empty or not a string is replaced by a new UUID.
  std::string device_id;
  if (source.config.is_object())
    if (auto it = source.config.find("device_id"); it != source.config.end() && it->is_string())
      device_id = it->get<std::string>();
  if (device_id.empty()) device_id = uuid_v4();

  RemarkableCloudClient client = command_client(env, bases);
  Json body = Json::object();
  body["code"] = code;
  body["deviceDesc"] = "desktop-macos";
  body["deviceID"] = device_id;
  BM_TRY(HttpAnswer answer, client.transport().post_json(bases.auth + "/token/json/2/device/new", "", body));
  if (answer.status < 200 || answer.status > 299)
    return fail(AppError::msg(fmt::format(
        "reMarkable did not accept that code (HTTP {}). Codes are single-use and expire quickly — get a fresh one at {}.",
        answer.status, connect)));
  std::string token(store::trim_unicode_space(answer.body));
  if (token.empty()) return fail(AppError::msg("reMarkable accepted the code but returned nothing."));
  // The token is stored before the source row changes: if the keyring refuses it, the command ends
  // here and the source is neither switched on nor given the device id.
  BM_TRY_STATUS(store::store_secret(*env.secrets, store::Vendor::Remarkable, token));

  // The row is read again because the lock was free during the request and the keyring write.
  // Adding the id to the config copied at the start would overwrite a setting saved in the
  // meantime.
  auto lock = env.db->lock();
  BM_TRY(store::Source current, store::get_source(*lock, kRemarkableSourceId));
  Json config = current.config.is_object() ? current.config : Json::object();
  config["device_id"] = device_id;
  BM_TRY_STATUS(store::set_source_config(*lock, kRemarkableSourceId, config));
  BM_TRY_STATUS(store::set_source_enabled(*lock, kRemarkableSourceId, true));
  logger()->info("paired with the reMarkable cloud");
  return Json(nullptr);
}

Result<Json> remarkable_unpair(const RemarkableCommandEnv& env) {
  // If the token cannot be deleted, the command ends before the source is switched off, so a
  // failed delete leaves the row as it was.
  BM_TRY_STATUS(store::delete_secret(*env.secrets, store::Vendor::Remarkable));
  auto lock = env.db->lock();
  BM_TRY_STATUS(store::set_source_enabled(*lock, kRemarkableSourceId, false));
  return Json(nullptr);
}

Result<Json> remarkable_send(const RemarkableCommandEnv& env, std::string_view doc_id_arg) {
  const std::string doc_id(doc_id_arg);
  // A build without the cloud's addresses cannot pair either, so asking the
  // user to pair first would send them round in a circle.
  Json cloud_config;
  {
    auto lock = env.db->lock();
    BM_TRY(store::Source cloud, store::get_source_uncounted(*lock, kRemarkableSourceId));
    cloud_config = cloud.config;
  }
  RemarkableBases bases = remarkable_bases(cloud_config, env.addresses);
  if (bases.auth.empty() || bases.sync.empty() || bases.upload.empty()) return fail(remarkable_not_configured());
  BM_TRY(bool paired, store::secret_present(*env.secrets, store::Vendor::Remarkable));
  if (!paired)
    return fail(AppError::msg("Pair your reMarkable first, in Settings → Sources → reMarkable."));
  store::Document doc;
  std::vector<store::Segment> segments;
  store::SpeakerNames speakers;
  std::string source_name;
  {
    // The note, its segments, speakers and source name are copied out under one hold of the lock,
    // so they belong together and the slow steps below work on copies.
    auto lock = env.db->lock();
    BM_TRY(doc, store::get_document(*lock, doc_id));
    BM_TRY(segments, store::list_segments(*lock, doc_id));
    BM_TRY(speakers, store::load_speaker_names(*lock, doc_id));
    BM_TRY(store::Source source, store::get_source_uncounted(*lock, doc.source_id));
    source_name = source.display_name;
  }
  if (doc.deleted_at) return fail(AppError::msg("This note is in the Trash. Restore it to send it."));
  // The id is claimed before a file is read or typeset, so a second send is refused before it does
  // that work. The guard may be created only once the claim has succeeded, since its destructor
  // would otherwise release the other send's claim.
  if (!env.in_flight->try_add(doc_id))
    return fail(AppError::msg("This note is already being sent to your reMarkable. Wait for that to finish."));
  InFlightGuard guard(*env.in_flight, doc_id);

  // This stays empty when the note has no media or its file is gone from the folder;
  // build_send_document then falls back to the note's text.
  std::optional<std::filesystem::path> media;
  if (doc.media_sha && doc.media_ext)
    if (auto path = store::media_path(env.media_folder, *doc.media_sha, *doc.media_ext))
      media = existing_path(*path);
  BM_TRY(SendDocument send, build_send_document(doc, segments, speakers, media, source_name,
                                                format_send_date(doc.captured_at)));
  std::string name = tablet_document_name(doc.title);
  std::string content_type;
  std::string bytes;
  std::optional<int64_t> pages;
  bool original = std::holds_alternative<OriginalFile>(send);
  if (original) {
    const OriginalFile& file = std::get<OriginalFile>(send);
    content_type = file.content_type;
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(file.path, ec);
    if (ec) return fail(AppError::io(fmt::format("{}: {}", file.path.string(), ec.message())));
    // The size comes from the file system first, so a file over the limit is refused without being
    // read into memory.
    if (size > kSendFileLimit) return fail(send_file_too_large(size));
    std::ifstream in(file.path, std::ios::binary);
    if (!in) return fail(AppError::io(fmt::format("{}: could not be opened", file.path.string())));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(AppError::io(fmt::format("{}: could not be read", file.path.string())));
  } else {
    if (!env.data_dir) return fail(AppError::msg("the PDF could not be made: no data folder"));
    BM_TRY(std::filesystem::path data_dir, env.data_dir());
    BM_TRY(TypesetPdf pdf, typeset_send_pdf(env.helper, std::get<TextPdfRequest>(send), data_dir, env.stop.get()));
    content_type = "application/pdf";
    bytes = std::move(pdf.bytes);
    pages = pdf.pages;
  }

  RemarkableCloudClient client = command_client(env, bases);
  // Written before the upload, so a program that dies midway leaves a trace of the send. The same
  // value is kept to name the entry if it has to be taken back below.
  store::ProcessedBy entry{"remarkable", original ? "file" : "text", "send-to-tablet", unix_millis_now(),
                           std::nullopt, static_cast<int64_t>(bytes.size()), "bytes"};
  {
    auto lock = env.db->lock();
    BM_TRY_STATUS(store::append_processed_by(*lock, doc_id, entry));
  }
  auto uploaded = upload_to_tablet(client, bases.upload, name, content_type, bytes);
  if (!uploaded) {
    UploadFailure failure = std::move(uploaded).error();
    // The program's stop: the entry stays when the note may have arrived.
    const bool stopped = failure.error.is(ErrorKind::Cancelled);
    if (failure.may_have_arrived && !stopped)
      return fail(AppError::msg(fmt::format(
          "reMarkable did not confirm the upload ({}). It may have arrived: check the top of My files on your tablet "
          "before sending it again.",
          failure.error.message())));
    if (!failure.may_have_arrived) {
      auto lock = env.db->lock();
      // A failed removal is only logged, so the user still sees why the upload failed rather than
      // a ledger error.
      if (auto taken = store::remove_processed_by(*lock, doc_id, entry); !taken)
        logger()->warn("a send that never left is still in the ledger error={}", taken.error().message());
    }
    return fail(std::move(failure.error));
  }
  logger()->info("sent a note to the reMarkable kind={} bytes={}", original ? "original" : "typeset", bytes.size());
  Json result = Json::object();
  result["name"] = name;
  result["kind"] = original ? "original" : "typeset";
  // Null for an original, whose pages are not counted here; a typeset PDF carries the helper's
  // count.
  result["pages"] = json_opt(pages);
  result["bytes"] = bytes.size();
  return result;
}

}  // namespace bm::ingest
