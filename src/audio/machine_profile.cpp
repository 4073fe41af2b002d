// Probes of this machine (cpuinfo, os-release, sysinfo, statvfs and the
// helper program) and the pure rules that turn a profile into model advice.
#include "audio/machine_profile.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/text.h"
#include "core/helper_call.h"
#include "store/data_dir.h"

namespace bm::audio {

namespace {

// Gathers facts about the machine from the system and the helper program, then turns them into a
// verdict for each whisper model and writes both as JSON. Probing and advising are separate:
// advise_models reads only the profile and the pinned sizes, so it can be run on made-up profiles.
// The advice looks first for a GPU back end, then at memory, then at disk space, and a last step
// replaces a choice that does not fit on the disk. A failed probe leaves a low default, which
// leads to cautious advice.
constexpr uint64_t kGpuRamFloor = 1'840'000'000;
constexpr uint64_t kTurboRamFloor = 6'300'000'000;
constexpr uint64_t kSmallRamFloor = 2'600'000'000;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Streams the whole buffer instead of asking for a size, because files under /proc report a size
// of zero. A file that cannot be opened gives an empty string, which the parsers turn into
// "Unknown" or "Linux".
std::string read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

uint64_t need_bytes(uint64_t download) {
  // The room to work is half the download, but at least 1 GB. A 1.6 GB download needs 2.6 GB free,
  // and a 3 GB one needs 4.5 GB.
  uint64_t headroom = download >= 2'000'000'002 ? download / 2 : 1'000'000'000;
  return download + headroom;
}

// The fields of the helper's reply, each when it has the expected type.
struct HelperAnswer {
  std::optional<bool> vision, local_model, metal;
  std::optional<std::string> local_model_reason, gpu_name;
};

// Fails only when the helper call fails or its output is not JSON. Valid JSON that is not an
// object gives an answer with every field unset, and a field of the wrong type, such as "metal":
// 1, is unset too. Callers choose the defaults.
Result<HelperAnswer> ask_helper(const std::filesystem::path& helper) {
  BM_TRY(auto out, run_helper_call(helper, {"capabilities"}));
  auto text = trim_ascii_space(out.stdout_text);
  auto read = parse_json_strict(text);
  if (!read) return fail(AppError::msg(fmt::format("sidecar capabilities: {}", read.error().text())));
  const Json& parsed = *read;
  HelperAnswer a;
  if (!parsed.is_object()) return a;
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = parsed.find(key);
    if (it != parsed.end() && it->is_boolean()) return it->get<bool>();
    return std::nullopt;
  };
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = parsed.find(key);
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  a.vision = flag("vision");
  a.local_model = flag("localModel");
  a.metal = flag("metal");
  a.local_model_reason = text_of("localModelReason");
  a.gpu_name = text_of("gpuName");
  return a;
}

std::string gb(double bytes) { return fmt::format("{}", bytes / kGiB); }
std::string gb1(double bytes) { return fmt::format("{:.1f}", bytes / kGiB); }

}  // namespace

Result<Json> machine_capabilities(const std::filesystem::path& helper) {
  // A helper failure is passed on here, while measure_machine swallows it. Once there is an
  // answer, the three keys are always written, with false or an empty text for what the helper
  // left out.
  BM_TRY(auto a, ask_helper(helper));
  Json out = Json::object();
  out["vision"] = a.vision.value_or(false);
  out["localModel"] = a.local_model.value_or(false);
  out["localModelReason"] = a.local_model_reason.value_or("");
  return out;
}

std::string cpu_model_name(std::string_view cpuinfo) {
  size_t pos = 0;
  while (pos < cpuinfo.size()) {
    size_t end = cpuinfo.find('\n', pos);
    // The last line may lack a newline; it then ends at the end of the text, and the step past it
    // ends the loop.
    if (end == std::string_view::npos) end = cpuinfo.size();
    std::string_view line = cpuinfo.substr(pos, end - pos);
    auto colon = line.find(':');
    // The key is padded with a tab before the colon, hence the trim. The first non-empty value
    // wins, since the line repeats for each processor; a blank one lets the search go on.
    if (colon != std::string_view::npos && trim_ascii_space(line.substr(0, colon)) == "model name") {
      auto value = trim_ascii_space(line.substr(colon + 1));
      if (!value.empty()) return std::string(value);
    }
    pos = end + 1;
  }
  return "Unknown";
}

namespace {

// One os-release value: surrounding quotes removed and the shell escapes of a
// double-quoted value undone.
std::string os_release_value(std::string_view v) {
  // Single quotes keep backslashes literal, so the inner text is returned as it stands. The length
  // test stops a lone quote character from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
  if (quoted) v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Only a backslash before a double quote, backslash, dollar sign or backtick is dropped, as in
    // a shell. Any other backslash stays, and so does one that ends the value.
    if (quoted && v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos)
      ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::string os_release_name(std::string_view text) {
  std::string name, version, pretty;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_ascii_space(text.substr(pos, end - pos));
    auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = line.substr(0, eq);
      std::string value = os_release_value(line.substr(eq + 1));
      // A later line with the same key replaces an earlier one, as it would if a shell read the
      // file.
      if (key == "NAME") name = std::move(value);
      else if (key == "VERSION_ID") version = std::move(value);
      else if (key == "PRETTY_NAME") pretty = std::move(value);
    }
    pos = end + 1;
  }
  // PRETTY_NAME is returned alone, without VERSION_ID, because it usually carries the version
  // already. With neither name, VERSION_ID=12 gives "Linux 12".
  if (name.empty() && !pretty.empty()) return pretty;
  // os-release itself names a system without NAME "Linux".
  if (name.empty()) name = "Linux";
  return version.empty() ? name : name + " " + version;
}

std::string clean_cpu_name(std::string_view brand) {
  std::string s(brand);
  for (std::string_view mark : {"(R)", "(TM)"})
    for (size_t p; (p = s.find(mark)) != std::string::npos;) s.erase(p, mark.size());
  // This longer cut must come before the plain " @" one, which would leave "CPU" behind: "Intel(R)
  // Xeon(R) CPU @ 2.20GHz" becomes "Intel Xeon". The second cut serves names with a model number
  // in between, such as "Xeon CPU E5-2680 v4 @ 2.40GHz". Splitting into words afterwards collapses
  // the gaps and padding that remain.
  if (auto p = s.find(" CPU @"); p != std::string::npos) s.resize(p);
  if (auto p = s.find(" @"); p != std::string::npos) s.resize(p);
  std::istringstream words(s);
  std::string word, out;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

MachineProfile measure_machine(const std::filesystem::path& helper, const std::filesystem::path& models_dir) {
  MachineProfile p;
  p.chip = cpu_model_name(read_text("/proc/cpuinfo"));
  struct utsname u{};
  // These two strings are the whole vocabulary of the field: aarch64 gives the first, and any
  // other machine, or a failed uname, the second.
  p.arch = (::uname(&u) == 0 && std::string_view(u.machine) == "aarch64") ? "apple-silicon" : "intel";
  // Whisper runs on the CPU here; the helper says there is no GPU back end, and
  // a silent helper means the same.
  if (auto a = ask_helper(helper)) {
    p.metal = a->metal.value_or(false);
    p.gpu_name = a->gpu_name.value_or("");
    p.local_answer_model = a->local_model.value_or(false);
    p.local_answer_reason = a->local_model_reason.value_or("");
  }
  p.macos_version = os_release_name(read_text("/etc/os-release"));
  struct sysinfo si{};
  // totalram counts blocks of mem_unit bytes, so it is widened to 64 bits before the product. On
  // failure the total stays 0, which falls into the lowest memory tier.
  if (::sysinfo(&si) == 0) p.total_ram_bytes = static_cast<uint64_t>(si.totalram) * si.mem_unit;
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  p.cpu_cores = cores > 0 ? static_cast<uint32_t>(cores) : 1;
  // When the space cannot be read it stays 0. Every model needs at least 1 GB of headroom, so each
  // is then "unavailable".
  if (auto free = store::free_disk_bytes(models_dir)) p.free_disk_bytes = *free;
  return p;
}

ModelAdvice advise_models(const MachineProfile& p, const ModelSources& sources) {
  auto specs = whisper_model_specs(sources);
  // Gives the model's pinned bytes plus the speech detector's. An unknown id or a model without a
  // repository gives 0, which leaves a need of 1 GB.
  auto download = [&](std::string_view id) -> uint64_t {
    for (const auto& s : specs)
      if (s.id == id) return whisper_total_bytes(sources, s);
    return 0;
  };
  const uint64_t ram = p.total_ram_bytes;
  const double free = static_cast<double>(p.free_disk_bytes);
  const uint64_t need_turbo = need_bytes(download("large-v3-turbo"));
  const uint64_t need_small = need_bytes(download("small"));
  const uint64_t need_base = need_bytes(download("base"));
  auto fits = [&](uint64_t need) { return p.free_disk_bytes >= need; };
  auto shortfall = [&](uint64_t need) {
    // The values are unsigned, so the comparison keeps a need that is already met from wrapping
    // round to a huge number.
    return static_cast<double>(need > p.free_disk_bytes ? need - p.free_disk_bytes : 0);
  };

  ModelAdvice advice;
  // The order decides: without a GPU back end, base is chosen however much memory there is. Memory
  // comes next, so 4 GiB (4,294,967,296 bytes) falls in the small tier and 8 GiB passes both
  // floors. Of these branches only the last two look at the disk.
  if (!p.metal) {
    advice.recommended = "base";
    advice.reason = fmt::format(
        "No GPU back end, so transcription runs on the processor and a large model would be slow. base is the "
        "lightest model and keeps transcription usable on {}.",
        clean_cpu_name(p.chip));
    advice.caveat =
        "This build has no GPU back end. Transcription runs on the CPU, so the smaller models are the only "
        "practical choice.";
  } else if (ram < kGpuRamFloor) {
    advice.recommended = "base";
    advice.reason = fmt::format(
        "{} GB of memory. base holds about 340 MB while transcribing, so it leaves the machine usable.",
        gb(ram));
    advice.caveat = fmt::format("With {} GB of memory, a large model would swap rather than run.", gb(ram));
  } else if (ram < kTurboRamFloor) {
    advice.recommended = "small";
    advice.reason = fmt::format(
        "{} GB of memory. large-v3-turbo holds about 4.2 GB while transcribing, which is most of what you have — "
        "small is a quarter of that and faster.",
        gb(ram));
    advice.caveat = fmt::format(
        "large-v3-turbo is available, but on {} GB it will compete with everything else you have open.", gb(ram));
  } else if (fits(need_turbo)) {
    advice.recommended = "large-v3-turbo";
    advice.reason = fmt::format(
        "{} with {} GB and a GPU back end. large-v3-turbo is the most accurate model, and this machine has the "
        "memory and the disk space for it.",
        clean_cpu_name(p.chip), gb(ram));
  } else {
    advice.recommended = "small";
    advice.reason = fmt::format("Only {} GB free. large-v3-turbo needs {:.1f} GB plus room to work; small needs "
                                "{:.1f} GB.",
                                gb1(free), download("large-v3-turbo") / 1e9, download("small") / 1e9);
    advice.caveat =
        fmt::format("Free up about {} GB and large-v3-turbo becomes the better choice.", gb1(shortfall(need_turbo)));
  }

  // A copy, because the disk step below may overwrite advice.recommended and still needs the first
  // choice for its tests and texts.
  const std::string first = advice.recommended;
  auto verdict = [&](std::string_view id, uint64_t need, const char* otherwise) -> std::string {
    // Disk space outranks the rest: a model that does not fit is "unavailable" even when it is the
    // first choice.
    if (!fits(need)) return "unavailable";
    if (first == id) return "recommended";
    return otherwise;
  };
  // No real-time figure is promised: none has been measured on this platform.
  ModelFit turbo{"large-v3-turbo", "Large v3 Turbo", download("large-v3-turbo"), 4'200'000'000, std::nullopt, "",
                 ""};
  turbo.fit = verdict("large-v3-turbo", need_turbo,
                      (!p.metal || ram < kTurboRamFloor) ? "not-advised" : "workable");
  if (!p.metal)
    turbo.note = "Needs a GPU back end to be worth it. On the CPU alone it is the slowest of the three by far.";
  else if (ram < kTurboRamFloor)
    turbo.note = fmt::format("Holds about 4.2 GB while transcribing, against your {} GB.", gb(ram));
  else
    turbo.note = "The most accurate model.";
  ModelFit small{"small", "Small", download("small"), 1'100'000'000, std::nullopt,
                 verdict("small", need_small, ram < kSmallRamFloor ? "not-advised" : "workable"),
                 "A quarter of Turbo's memory and faster. How its transcripts compare to Turbo's was not measured "
                 "here."};
  ModelFit base{"base", "Base", download("base"), 340'000'000, std::nullopt, verdict("base", need_base, "workable"),
                "The lightest option — about 340 MB resident. The right choice on an older or memory-tight "
                "machine."};
  advice.models = {turbo, small, base};

  // The first choice does not fit on the disk: the largest that does, if any.
  const bool first_fits = first == "small" ? fits(need_small) : first == "base" ? fits(need_base) : true;
  if (!first_fits) {
    if (!fits(need_small) && !fits(need_turbo) && !fits(need_base)) {
      // Nothing fits, so all three verdicts stay "unavailable" and base is named only as the one
      // to make room for.
      advice.recommended = "base";
      advice.reason = fmt::format("Only {} GB free. Even the smallest model needs about {} GB to install.", gb1(free),
                                  gb1(static_cast<double>(need_base)));
      advice.caveat = fmt::format(
          "There is not enough disk space for any transcription model. Free up about {} GB, then choose one.",
          gb1(shortfall(need_base)));
    } else {
      std::string chosen = fits(need_small) ? "small" : "base";
      advice.recommended = chosen;
      // The replacement was "workable" or "not-advised" until now and has to match
      // advice.recommended. The first choice is already "unavailable", so only one model ends up
      // marked. If small needs 1.5 GB, base 1.15 GB and 1.2 GB is free, a first choice of small
      // gives way to base.
      for (auto& m : advice.models)
        if (m.id == chosen) m.fit = "recommended";
      advice.reason = fmt::format(
          "Only {} GB free — not enough for {}. {} fits and is the largest model this machine has room for.", gb1(free),
          first, chosen);
      advice.caveat = fmt::format("Free up about {} GB to use {}.",
                                  gb1(shortfall(first == "small" ? need_small : need_base)), first);
    }
  }
  return advice;
}

// The key names are what readers of the report depend on, so renaming a field in the structs must
// not change them. The models keep the order advise_models gave them.
Json serialize_machine_report(const MachineReport& r) {
  const auto& p = r.profile;
  Json profile = Json::object();
  profile["chip"] = p.chip;
  profile["arch"] = p.arch;
  profile["totalRamBytes"] = p.total_ram_bytes;
  profile["cpuCores"] = p.cpu_cores;
  profile["performanceCores"] = json_opt(p.performance_cores);
  profile["metal"] = p.metal;
  profile["gpuName"] = p.gpu_name;
  profile["macosVersion"] = p.macos_version;
  profile["freeDiskBytes"] = p.free_disk_bytes;
  profile["localAnswerModel"] = p.local_answer_model;
  profile["localAnswerReason"] = p.local_answer_reason;
  Json models = Json::array();
  for (const auto& m : r.recommendation.models) {
    Json e = Json::object();
    e["id"] = m.id;
    e["label"] = m.label;
    e["downloadBytes"] = m.download_bytes;
    e["residentBytes"] = m.resident_bytes;
    // The key is written even without a figure, as null, so readers can tell "not measured" from a
    // number.
    e["expectedRtf"] = m.expected_rtf ? json_f32(*m.expected_rtf) : Json(nullptr);
    e["fit"] = m.fit;
    e["note"] = m.note;
    models.push_back(std::move(e));
  }
  Json rec = Json::object();
  rec["recommended"] = r.recommendation.recommended;
  rec["reason"] = r.recommendation.reason;
  rec["models"] = std::move(models);
  rec["caveat"] = json_opt(r.recommendation.caveat);
  Json out = Json::object();
  out["profile"] = std::move(profile);
  out["recommendation"] = std::move(rec);
  return out;
}

}  // namespace bm::audio
