// What this machine offers for on-device transcription: the helper's
// capabilities, the measured profile (processor, memory, cores, free space
// under the models folder), and a verdict per whisper model with the one
// recommended and why. Measuring never fails; every probe has a fallback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/model_catalogue.h"
#include "core/app_error.h"
#include "core/json.h"

namespace bm::audio {

struct MachineProfile {
  std::string chip;
  std::string arch;  // "apple-silicon" or "intel"
  uint64_t total_ram_bytes = 0;
  uint32_t cpu_cores = 1;
  std::optional<uint32_t> performance_cores;
  bool metal = false;         // a GPU back end for whisper (none in this build)
  std::string gpu_name;
  std::string macos_version;  // the Linux distribution and version, from os-release
  uint64_t free_disk_bytes = 0;
  bool local_answer_model = false;
  std::string local_answer_reason;
};

struct ModelFit {
  std::string id;
  std::string label;
  uint64_t download_bytes = 0;
  uint64_t resident_bytes = 0;
  std::optional<float> expected_rtf;
  std::string fit;  // "recommended", "workable", "not-advised", "unavailable"
  std::string note;
};

struct ModelAdvice {
  std::string recommended;
  std::string reason;
  std::vector<ModelFit> models;
  std::optional<std::string> caveat;
};

struct MachineReport {
  MachineProfile profile;
  ModelAdvice recommendation;
};

// The helper's "capabilities" reply read leniently: vision, localModel,
// localModelReason. Io when the helper cannot start, "sidecar capabilities:
// {}" when its output is not JSON.
Result<Json> machine_capabilities(const std::filesystem::path& helper);

// Measures this machine; never fails.
MachineProfile measure_machine(const std::filesystem::path& helper, const std::filesystem::path& models_dir);

// Pure: the verdicts for a profile, with each model's download size.
ModelAdvice advise_models(const MachineProfile& profile, const ModelSources& sources);

// "Intel(R) Core(TM) i7-8850H CPU @ 2.60GHz" -> "Intel Core i7-8850H".
std::string clean_cpu_name(std::string_view brand);

// The chip of /proc/cpuinfo's "model name" line, or "Unknown".
std::string cpu_model_name(std::string_view cpuinfo);
// The system an os-release text names, as "NAME VERSION_ID" ("Debian
// GNU/Linux 12"); PRETTY_NAME without NAME; NAME defaults to "Linux".
std::string os_release_name(std::string_view os_release);

Json serialize_machine_report(const MachineReport& report);

}  // namespace bm::audio
