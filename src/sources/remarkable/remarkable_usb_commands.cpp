// Status, address, connect and forget of the tablet. Connecting trusts the
// host key it meets (the one place a new one is accepted) and logs its
// fingerprint; the password goes to the tablet once and nowhere else.
#include "sources/remarkable/remarkable_usb_commands.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/utf8.h"
#include "sources/remarkable/remarkable_usb_adapter.h"
#include "store/sources.h"
#include "store/text_trim.h"
#include "tablets/ssh_keys.h"

namespace bm::ingest {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.ingest"); }

constexpr const char* kEnterPassword =
    "Enter the password shown on the tablet under Settings → Help → About → Copyrights and licenses.";
constexpr const char* kWrongPassword =
    "The reMarkable did not accept that password. It is the one on the tablet under Settings → Help → About → "
    "Copyrights and licenses, and it changes when the tablet updates.";

// The pointer is borrowed from env, so env must outlive whatever connection or session receives
// it. It is null when env holds no flag.
const std::atomic<bool>* stop_of(const RemarkableUsbCommandEnv& env) { return env.stop.get(); }

// The lock ends with this function, so callers probe the network without holding the database.
Result<store::Source> read_source(const RemarkableUsbCommandEnv& env) {
  auto lock = env.db->lock();
  return store::get_source(*lock, kRemarkableUsbSourceId);
}

}  // namespace

std::string tablet_ssh_folder(const tablets::TabletPlace& place) { return place.home + "/.ssh"; }
std::string tablet_authorized_keys(const tablets::TabletPlace& place) {
  return tablet_ssh_folder(place) + "/authorized_keys";
}

namespace {

// grep -e arguments (quoted) matching this machine's lines in authorized_keys:
// every line with this machine's key comment, and every line of the given
// keys whatever its comment.
std::string own_key_line_patterns(const std::vector<std::string>& key_lines) {
  // Text as a basic regular expression that matches only itself.
  auto bre_literal = [](std::string_view text) {
    // Base64 text may hold "+" and "/", which are plain characters in a basic expression and pass
    // through as they are. "." goes into a bracket, so "a+b.c" becomes "a+b[.]c"; "^" needs a
    // backslash instead, because "[^]" would start a negated set.
    std::string out;
    for (char c : text) {
      if (c == '.' || c == '*' || c == '[' || c == '\\')
        out += fmt::format("[{}]", c);
      else if (c == '^' || c == '$')
        out += fmt::format("\\{}", c);
      else
        out += c;
    }
    return out;
  };
  // With -e, several patterns fit in one grep call, and a pattern that begins with a dash is not
  // taken for an option.
  auto arg = [](const std::string& pattern) { return "-e " + tablets::quote_for_shell(pattern); };
  // The space required before the comment keeps a line whose longer comment merely ends in the
  // same letters. Trailing blanks are allowed, so a line edited by hand still matches.
  std::string out = arg("[[:space:]]" + bre_literal(tablets::tablet_key_comment()) + "[[:space:]]*$");
  for (const std::string& line : key_lines) {
    tablets::KeyLineParts parts = tablets::split_key_line(line);
    // With an empty type or blob the pattern would no longer name one key, so such a line adds
    // nothing; the comment pattern above still applies.
    if (parts.type.empty() || parts.blob.empty()) continue;
    std::string key = "^" + bre_literal(parts.type) + " " + bre_literal(parts.blob);
    // Two patterns per key: the blob ends the line, or a blank follows it. For type "t" and blob
    // "AAAA" they match "t AAAA" and "t AAAA note" but not "t AAAAB", which is another key.
    out += " " + arg(key + "$") + " " + arg(key + "[[:space:]]");
  }
  return out;
}

// Rewrites the file without the lines the patterns match, keeping the others
// in order. grep -v exits 1 when no line is left; anything else, or a copy
// that is not a regular file, means the copy is not whole, and rewriting the
// file from it would lose the other keys.
std::string drop_lines_step(const std::string& file, const std::string& patterns, std::string_view indent) {
  // The file argument comes already quoted for the shell; the suffix after it joins the same word.
  // "|| s=$?" records grep's status and also keeps "set -e" in the enroll script from stopping at
  // status 1. So s=0 or s=1 goes on, with an empty copy being valid for 1, while s=2 removes the
  // copy and exits before the original is touched. Writing back with cat keeps the file's own
  // owner and mode, which a rename would replace with the copy's.
  return fmt::format(
      "{2}s=0\n"
      "{2}grep -v {1} {0} > {0}.brindlemoor-new || s=$?\n"
      "{2}if [ \"$s\" -gt 1 ] || [ ! -f {0}.brindlemoor-new ]; then\n"
      "{2}  rm -f {0}.brindlemoor-new\n"
      "{2}  exit 1\n"
      "{2}fi\n"
      "{2}cat {0}.brindlemoor-new > {0} || exit 1\n"
      "{2}rm -f {0}.brindlemoor-new\n",
      file, patterns, indent);
}

}  // namespace

// Makes the script that leaves key_line as the last line of authorized_keys and prints "present"
// if that exact line was there before, else "added". Any step that fails ends it with a nonzero
// status, which connect reports as a refusal of the key.
std::string build_enroll_script(std::string_view key_line, const tablets::TabletPlace& place,
                                const std::vector<std::string>& earlier_lines) {
  std::string dir = tablets::quote_for_shell(tablet_ssh_folder(place));
  std::string file = tablets::quote_for_shell(tablet_authorized_keys(place));
  std::string line = tablets::quote_for_shell(key_line);
  // This machine's earlier lines go (its key is new at every connect), so the
  // tablet holds one line of this machine, at the end.
  std::string patterns = own_key_line_patterns(earlier_lines);
  // The order matters. "present" is worked out before the drop step, which may delete the very
  // line it looks for. The folder and file get modes 700 and 600 because SSH servers commonly
  // ignore keys that others could write. The tail test counts line breaks in the last byte: 0
  // means the last line is unfinished, and without the added break the new key would be glued onto
  // that line and spoil both. "-s" skips the test for an empty file.
  return fmt::format(
      "set -e\n"
      "mkdir -p {0}\n"
      "chmod 700 {0}\n"
      "touch {1}\n"
      "chmod 600 {1}\n"
      "present=no\n"
      "if grep -qxF {2} {1}; then present=yes; fi\n"
      "if grep -q {3} {1}; then\n"
      "{4}"
      "fi\n"
      "if [ -s {1} ] && [ \"$(tail -c 1 {1} | wc -l)\" -eq 0 ]; then\n"
      "  printf '\\n' >> {1}\n"
      "fi\n"
      "printf '%s\\n' {2} >> {1}\n"
      "if [ \"$present\" = yes ]; then printf 'present\\n'; else printf 'added\\n'; fi\n",
      dir, file, line, patterns, drop_lines_step(file, patterns, "  "));
}

std::string build_removal_script(std::string_view key_line, const tablets::TabletPlace& place) {
  std::string path = tablets::quote_for_shell(tablet_authorized_keys(place));
  // Every line of this machine: its key comment, or this key under any comment.
  std::string patterns = own_key_line_patterns({std::string(key_line)});
  // A missing file and a file without a matching line both print "absent" and exit 0, so running
  // this twice is harmless. A nonzero status comes from the drop step when the file could not be
  // rewritten.
  return fmt::format(
      "if [ ! -f {0} ]; then printf 'absent\\n'; exit 0; fi\n"
      "if grep -q {1} {0}; then\n"
      "{2}"
      "  printf 'removed\\n'\n"
      "else\n"
      "  printf 'absent\\n'\n"
      "fi\n",
      path, patterns, drop_lines_step(path, patterns, "  "));
}

Result<Json> read_tablet_status(const RemarkableUsbCommandEnv& env) {
  BM_TRY(store::Source source, read_source(env));
  std::optional<std::string> address = tablets::configured_tablet_address(source.config);
  std::optional<tablets::TabletLink> link;
  // USB is tried first, and the configured address is probed just when USB does not answer; a
  // tablet reachable both ways is reported as USB. No login happens here, so "connected" says
  // nothing about whether the key is accepted.
  if (tablets::probe_ssh_port(env.place.usb_address, env.place, env.timings, stop_of(env)))
    link = tablets::TabletLink::Usb;
  else if (address && tablets::probe_ssh_port(*address, env.place, env.timings, stop_of(env)))
    link = tablets::TabletLink::Network;
  Json status = Json::object();
  status["connected"] = link.has_value();
  status["link"] = link ? Json(std::string(tablets::to_text(*link))) : Json(nullptr);
  // A key in a locked keyring is still this computer's key: enrolling again
  // would mint a new one.
  auto present = store::secret_present(*env.secrets, store::Vendor::RemarkableUsb);
  // A locked keyring counts as enrolled; any other keyring error counts as not enrolled.
  status["enrolled"] = present ? *present : store::is_keyring_locked(present.error());
  status["address"] = json_opt(address);
  status["enabled"] = source.enabled;
  return status;
}

Result<Json> remarkable_usb_set_address(const RemarkableUsbCommandEnv& env, std::string_view address) {
  // One lock spans the read and the write, so no other change to the config can fall between them
  // and be lost.
  auto lock = env.db->lock();
  BM_TRY(store::Source source, store::get_source(*lock, kRemarkableUsbSourceId));
  if (!source.config.is_object()) return fail(AppError::msg("bad source config"));
  // Blank text removes the address, and "  tablet " is stored as "tablet".
  std::string_view trimmed = store::trim_unicode_space(address);
  if (trimmed.empty())
    source.config.erase("address");
  else
    source.config["address"] = std::string(trimmed);
  BM_TRY_STATUS(store::set_source_config(*lock, kRemarkableUsbSourceId, source.config));
  return Json(nullptr);
}

Result<Json> remarkable_usb_connect(const RemarkableUsbCommandEnv& env, const std::string& password,
                                    const std::optional<std::string>& address) {
  if (store::trim_unicode_space(password).empty()) return fail(AppError::msg(kEnterPassword));
  Json config;
  {
    // This block ends the lock before the network work below, which can take long.
    auto lock = env.db->lock();
    BM_TRY(store::Source source, store::get_source(*lock, kRemarkableUsbSourceId));
    config = source.config;
    std::string_view given = address ? store::trim_unicode_space(*address) : std::string_view{};
    if (!given.empty()) {
      if (!config.is_object()) config = Json::object();
      config["address"] = std::string(given);
      // Saved before the tablet is looked for, so the address stays even when the rest of the
      // connect fails.
      BM_TRY_STATUS(store::set_source_config(*lock, kRemarkableUsbSourceId, config));
    }
  }
  BM_TRY(tablets::TabletAddress where, tablets::find_tablet(config, env.place, env.timings, stop_of(env)));
  BM_TRY(tablets::TabletKeyPair key, tablets::make_tablet_key_pair());
  // The key this one replaces: its line goes too, whatever its comment.
  std::vector<std::string> earlier_lines;
  // An earlier key that is missing or unreadable does not stop the connect; its line is then found
  // by its comment alone.
  if (auto earlier = store::read_secret(*env.secrets, store::Vendor::RemarkableUsb))
    if (auto line = tablets::tablet_key_line(*earlier)) earlier_lines.push_back(std::move(*line));
  BM_TRY(tablets::TabletConnection connection,
         tablets::connect_tablet_ssh(where.address, env.place, env.timings, stop_of(env)));
  std::string fingerprint = connection.host_key_fingerprint();
  // config still holds the old pin here; it is overwritten further down, once the tablet has taken
  // the key.
  std::optional<std::string> pinned = tablets::pinned_host_fingerprint(config);
  logger()->info("the reMarkable presented host key {}", fingerprint);
  if (pinned && *pinned != fingerprint)
    logger()->warn("the reMarkable's host key changed from {} to {}; connecting accepts the new one", *pinned,
                   fingerprint);
  auto login = tablets::password_login(connection, password);
  // Cancelled passes unchanged, so the caller can tell a stop from a refusal.
  if (!login && login.error().is(ErrorKind::Cancelled)) return fail(std::move(login).error());
  if (!login)
    return fail(AppError::msg(fmt::format("The reMarkable refused the connection: {}", login.error().text())));
  // A wrong password arrives as a successful result with the value Rejected, not as an error, so
  // it needs its own test.
  if (*login == tablets::PasswordLogin::Rejected) return fail(AppError::msg(kWrongPassword));

  // The connection is moved into the session, which is why its fingerprint was read earlier.
  tablets::TabletSession session = tablets::open_tablet_sftp(std::move(connection), where.link);
  auto ran = tablets::run_tablet_command(session, build_enroll_script(key.key_line, env.place, earlier_lines),
                                         tablets::kMaxCommandOutput, env.timings);
  // The result is kept in ran and examined after the close, so the session is closed on failure
  // too.
  tablets::close_tablet_session(session);
  BM_TRY(tablets::CommandOutput out, std::move(ran));
  if (out.exit_status != 0u)
    return fail(AppError::msg(
        fmt::format("The reMarkable would not accept this computer's key: {}", tablets::command_failure_text(out))));
  bool already_present = utf8_replacing_invalid(out.stdout_bytes).find("present") != std::string::npos;

  // The new private key replaces the earlier one after the tablet has accepted its line; a failure
  // before this point leaves the keyring as it was.
  BM_TRY_STATUS(store::store_secret(*env.secrets, store::Vendor::RemarkableUsb, key.private_text));
  if (!config.is_object()) return fail(AppError::msg("bad source config"));
  config["host_fingerprint"] = fingerprint;
  config["link"] = std::string(tablets::to_text(where.link));
  {
    // The pin is written before the source is enabled, so a failed config write does not switch it
    // on.
    auto lock = env.db->lock();
    BM_TRY_STATUS(store::set_source_config(*lock, kRemarkableUsbSourceId, config));
    BM_TRY_STATUS(store::set_source_enabled(*lock, kRemarkableUsbSourceId, true));
  }
  logger()->info("connected to a reMarkable over SSH link={} already_present={}", tablets::to_text(where.link),
                 already_present);
  return read_tablet_status(env);
}

Result<Json> remarkable_usb_forget(const RemarkableUsbCommandEnv& env) {
  BM_TRY(store::Source source, read_source(env));
  bool removed_on_device = false;
  // The tablet part is tried once; nothing there fails the command.
  auto try_device = [&] {
    // Each early return leaves removed_on_device false, and the command goes on to clear this
    // computer's side.
    auto key_text = store::read_secret(*env.secrets, store::Vendor::RemarkableUsb);
    if (!key_text) return;
    auto where = tablets::find_tablet(source.config, env.place, env.timings, stop_of(env));
    if (!where) return;
    auto line = tablets::tablet_key_line(*key_text);
    if (!line) return;
    // Unlike connect, this hands over the stored pin together with the key, rather than accepting
    // whatever host key it meets.
    auto session = tablets::open_tablet_session(where->address, *key_text,
                                                tablets::pinned_host_fingerprint(source.config), where->link,
                                                env.place, env.timings, stop_of(env));
    if (!session) {
      logger()->info("the reMarkable's copy of this key stays: {}", session.error().message());
      return;
    }
    auto out = tablets::run_tablet_command(*session, build_removal_script(*line, env.place),
                                           tablets::kMaxCommandOutput, env.timings);
    // "absent" also exits 0, so a key already gone from the tablet counts as removed.
    removed_on_device = out && out->exit_status == 0u;
    if (out && !removed_on_device)
      logger()->warn("the reMarkable kept this key: {}", tablets::command_failure_text(*out));
    tablets::close_tablet_session(*session);
  };
  // Must run before the secret is deleted, since logging in to the tablet needs that key.
  try_device();

  auto deleted = store::delete_secret(*env.secrets, store::Vendor::RemarkableUsb);
  if (!deleted) {
    const AppError& e = deleted.error();
    // Keyring and Msg errors pass as they are; other kinds are turned into Keyring with the same
    // message. The source then stays enabled with its pin.
    return fail(e.is(ErrorKind::Keyring) || e.is(ErrorKind::Msg) ? e : AppError::keyring(e.message()));
  }
  {
    auto lock = env.db->lock();
    // Without the pin, the next connect has nothing to compare the host key with and logs no
    // change. The address and link stay in the config.
    if (source.config.is_object()) source.config.erase("host_fingerprint");
    BM_TRY_STATUS(store::set_source_config(*lock, kRemarkableUsbSourceId, source.config));
    BM_TRY_STATUS(store::set_source_enabled(*lock, kRemarkableUsbSourceId, false));
  }
  Json report = Json::object();
  // Always true here, because a failed deletion has already returned.
  report["keyRemovedHere"] = true;
  report["keyRemovedOnDevice"] = removed_on_device;
  report["message"] =
      removed_on_device
          ? "This computer's key has been removed from the keyring and from the tablet."
          : "This computer's key has been removed from the keyring. The tablet was not reachable, so its copy is "
            "still in /home/root/.ssh/authorized_keys — the line ending in “brindlemoor”.";
  return report;
}

}  // namespace bm::ingest
