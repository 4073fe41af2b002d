// Lid state from ACPI or UPower, the probe trace, and the notice bookkeeping.
#include "helper/lid_check.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "helper/pulse_connection.h"
#include "helper/route_input.h"

namespace bm::helper {

// Works out whether the recorded input is a built-in microphone behind a closed lid.
// microphone_blocked looks up the source, has its route classified from evidence read over the
// same connection, and asks for the lid state only when the route is built in. ACPI's answer is
// preferred and UPower is the fallback; a step that can't be answered gives none rather than a
// guess. LidWarning turns successive answers into notice text, and the steps leave a short trace
// through LidProbeDiagnostic.
LidProbeDiagnostic& LidProbeDiagnostic::shared() {
  // Never deleted, so reports made while the process shuts down still find a live object. The
  // environment is read only on the first call.
  static LidProbeDiagnostic* instance = [] {
    const char* v = std::getenv("BRINDLEMOOR_LID_DIAGNOSTICS");
    return new LidProbeDiagnostic(v != nullptr && std::string_view(v) == "1", STDERR_FILENO);
  }();
  return *instance;
}

void LidProbeDiagnostic::report(std::string_view stage, int32_t status, uint32_t value) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  if (count_ >= 16) return;
  ++count_;
  // The line is built first and written with one call, under the lock, so lines from several
  // threads don't mix.
  std::string line = fmt::format("lid-probe stage={} status={} value={}\n", stage, status, value);
  (void)!::write(fd_, line.data(), line.size());
}

// The cleared notice appears once, on the change from blocked to not blocked. Answers of true,
// none, false, false add the closed text, the closed text again, the cleared text, then nothing.
std::string LidWarning::route_message(std::string_view text, std::optional<bool> blocked) {
  bool old = warned_;
  if (blocked) warned_ = *blocked;
  if (warned_) return fmt::format("{} {}", text, kClosedLidText);
  if (blocked && !*blocked && old) return fmt::format("{} {}", text, kLidClearedText);
  return std::string(text);
}

std::optional<bool> lid_closed_from_acpi(const std::filesystem::path& root) {
  std::error_code ec;
  // With the error code passed in, a missing folder gives an empty loop instead of an exception,
  // and so no answer.
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::ifstream f(entry.path() / "state");
    std::string label, value;
    // Extraction skips blanks, so "state:      closed" splits into label and value however wide
    // the gap. The first lid with a recognised value decides.
    if (f >> label >> value && label == "state:") {
      if (value == "closed") return true;
      if (value == "open") return false;
    }
  }
  return std::nullopt;
}

std::optional<bool> lid_closed_from_upower() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  auto read_bool = [&](const char* property) -> std::optional<bool> {
    GError* err = nullptr;
    // The call waits at most 500 ms and does not start UPower if it isn't running, so a system
    // without it gives none.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.UPower", "/org/freedesktop/UPower",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.UPower", property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &err);
    if (!reply) {
      g_clear_error(&err);
      return std::nullopt;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::optional<bool> out;
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) {
      out = g_variant_get_boolean(inner) != 0;
    }
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return out;
  };
  std::optional<bool> result;
  // Comparing with true fails for both false and none, so LidIsClosed is read only when a lid is
  // known to exist.
  if (read_bool("LidIsPresent") == true) result = read_bool("LidIsClosed");
  g_object_unref(bus);
  return result;
}

std::optional<bool> lid_closed(LidProbeDiagnostic& diagnostic) {
  std::optional<bool> closed = lid_closed_from_acpi("/proc/acpi/button/lid");
  if (!closed) closed = lid_closed_from_upower();
  if (closed) diagnostic.report("lid", 0, *closed ? 1 : 0);
  return closed;
}

std::optional<bool> microphone_blocked(PulseConnection& connection,
                                       const std::optional<std::string>& device,
                                       LidProbeDiagnostic& diagnostic) {
  if (!device) {
    diagnostic.report("no-audio-unit", 0, 0);
    return std::nullopt;
  }
  auto current = connection.source(*device);
  // Two checks: the lookup itself may fail, or it may succeed and find no such source.
  if (!current || !*current) {
    diagnostic.report("current-device", -1, 0);
    return std::nullopt;
  }
  diagnostic.report("current-device", 0, (*current)->index);

  // Handed to resolve_input_route, which calls it with source names; none tells it that a source's
  // evidence could not be read.
  EvidenceReader read = [&](const std::string& name) -> std::optional<DeviceEvidence> {
    auto source = connection.source(name);
    if (!source || !*source) {
      diagnostic.report("transport", -1, 0);
      return std::nullopt;
    }
    const PulseSource& s = **source;
    DeviceEvidence e = evidence_from_properties(s.properties, s.is_monitor, s.spec.channels);
    diagnostic.report("transport", 0, e.transport_type);
    diagnostic.report("input-stream-bytes", 0, e.has_input_streams ? s.spec.channels * 4u : 0u);
    if (e.members) diagnostic.report("active-subdevices", 0, uint32_t(e.members->size()));
    return e;
  };
  InputRoute route = resolve_input_route(*device, read);
  diagnostic.report("input-route", 0, uint32_t(route));
  switch (route) {
    case InputRoute::unknown:
      return std::nullopt;
    case InputRoute::no_input:
    // Any input that isn't built in is a definite no, so the lid isn't probed and a standing
    // notice can be cleared.
    case InputRoute::other:
      return false;
    case InputRoute::built_in:
      return lid_closed(diagnostic);
  }
  return std::nullopt;
}

}  // namespace bm::helper
