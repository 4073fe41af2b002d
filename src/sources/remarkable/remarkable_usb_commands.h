// The four commands of the tablet in the sources view: its status (found on
// the cable or the network, key kept, address, switch), the address setting,
// connecting (one password login that enrolls a new key for this machine and
// pins the tablet's host key) and forgetting (the key taken off the tablet
// when it can be reached, and always out of the keyring and the config).
// The archive lock is held only while the source row is read or written.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "store/archive_db.h"
#include "store/secrets.h"
#include "tablets/ssh_session.h"

namespace bm::ingest {

struct RemarkableUsbCommandEnv {
  store::ArchiveDbPtr db;
  std::shared_ptr<store::SecretStore> secrets;
  tablets::TabletPlace place = tablets::default_tablet_place();
  tablets::SshTimings timings;
  // Set when the program ends: every wait on the tablet then ends at once
  // (the command answers Cancelled, or forget goes on without the tablet).
  std::shared_ptr<const std::atomic<bool>> stop;
};

// {connected, link, enrolled, address, enabled}.
Result<Json> read_tablet_status(const RemarkableUsbCommandEnv& env);
// Trimmed address stored, or removed when blank; answers null.
Result<Json> remarkable_usb_set_address(const RemarkableUsbCommandEnv& env, std::string_view address);
// Logs in once with the password (sent as typed), adds a new key's line to the
// tablet, keeps the key, pins the host key, switches the source on; answers
// the status.
Result<Json> remarkable_usb_connect(const RemarkableUsbCommandEnv& env, const std::string& password,
                                    const std::optional<std::string>& address);
// {keyRemovedHere, keyRemovedOnDevice, message}.
Result<Json> remarkable_usb_forget(const RemarkableUsbCommandEnv& env);

// "{home}/.ssh" and its "authorized_keys".
std::string tablet_ssh_folder(const tablets::TabletPlace& place);
std::string tablet_authorized_keys(const tablets::TabletPlace& place);

// The script that leaves the line in the tablet's authorized keys once, as
// its last line, in place of this machine's earlier lines (every line with
// this machine's key comment, and every line of earlier_lines' keys whatever
// its comment), printing "present" when the line
// was there already and "added" otherwise; every part is quoted.
std::string build_enroll_script(std::string_view key_line, const tablets::TabletPlace& place,
                                const std::vector<std::string>& earlier_lines = {});
// The script that removes every line of this machine (its key comment, or
// the line's key whatever its comment), keeping the other lines in order; the file is rewritten
// only from a copy that was written whole.
std::string build_removal_script(std::string_view key_line, const tablets::TabletPlace& place);

}  // namespace bm::ingest
