// The closed-lid check of the recorder: a laptop's built-in microphone goes
// deaf when its lid is closed. Answers whether the current input is that
// microphone with the lid closed (tri-state: none when anything is unknown),
// keeps whether the notice stands, and traces the probe on standard error when
// BRINDLEMOOR_LID_DIAGNOSTICS is "1".
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bm::helper {

class PulseConnection;

inline constexpr std::string_view kClosedLidText =
    "The MacBook lid is closed, which disconnects its built-in microphone. Open the lid or stop "
    "and choose an external microphone. System audio can still be recorded.";
inline constexpr std::string_view kLidClearedText =
    "The closed-lid microphone warning no longer applies. Check the input meter to confirm "
    "microphone audio.";

// At most 16 lines "lid-probe stage={stage} status={status} value={value}".
class LidProbeDiagnostic {
 public:
  // The process's instance: enabled when the variable is exactly "1", writing to stderr.
  static LidProbeDiagnostic& shared();
  LidProbeDiagnostic(bool enabled, int fd) : enabled_(enabled), fd_(fd) {}

  void report(std::string_view stage, int32_t status, uint32_t value);

 private:
  std::mutex mutex_;
  int count_ = 0;
  bool enabled_;
  int fd_;
};

// Whether the closed-lid notice stands, and the notice added to a warning.
class LidWarning {
 public:
  // Takes a known answer of microphone_blocked (an unknown one changes
  // nothing) and returns the text with the closed-lid or cleared notice added.
  std::string route_message(std::string_view text, std::optional<bool> blocked);
  bool warned() const { return warned_; }
  void set_warned(bool warned) { warned_ = warned; }

 private:
  bool warned_ = false;
};

// The lid state from ACPI's button files under `root`: one folder per lid with
// a "state" file reading "open" or "closed". None when there is no such file.
std::optional<bool> lid_closed_from_acpi(const std::filesystem::path& root);
// The lid state from UPower on the system bus, when it reports a lid.
std::optional<bool> lid_closed_from_upower();
// ACPI first, then UPower; reports the "lid" stage when known.
std::optional<bool> lid_closed(LidProbeDiagnostic& diagnostic);

// Whether the source `device` (the input being recorded; none when there is
// no stream) is a built-in microphone behind a closed lid.
std::optional<bool> microphone_blocked(PulseConnection& connection,
                                       const std::optional<std::string>& device,
                                       LidProbeDiagnostic& diagnostic);

}  // namespace bm::helper
