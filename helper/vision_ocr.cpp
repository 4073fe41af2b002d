// vision-ocr on Tesseract: the image is checked by its header, decoded once by
// Leptonica (first image only, orientation tags not applied), recognised, and
// every line box goes through the one geometry conversion. Tesseract reports
// confidences from 0 to 100; the reply carries them from 0 to 1.
#include "helper/vision_ocr.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include <allheaders.h>
#include <fmt/format.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "helper/ocr_languages.h"
#include "helper/output_file.h"
#include "helper/reply.h"
#include "helper/text_units.h"
#include "helper/vision_geometry.h"

namespace bm::helper {
namespace {

struct PixDestroy {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDestroy>;

const std::string* option_value(const std::vector<std::string>& argv, std::string_view name) {
  auto it = std::find(argv.begin(), argv.end(), name);
  if (it == argv.end() || it + 1 == argv.end()) return nullptr;
  return &*(it + 1);
}

bool truth_word(const std::string* value) {
  if (!value) return false;
  std::string v = *value;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "on" || v == "true" || v == "yes" || v == "1";
}

float read_float(const std::string* value) {
  if (!value || value->empty() || std::isspace(static_cast<unsigned char>((*value)[0]))) return 0;
  char* end = nullptr;
  float f = std::strtof(value->c_str(), &end);
  return end == value->c_str() + value->size() ? f : 0;
}

// Decodes the first image of the file, refusing one whose header promises
// more pixels than the cap. Colour maps, 16-bit samples and alpha are folded
// into what the recogniser reads (alpha over white).
PixPtr read_image(int fd) {
  // The open file, so what was checked is what is read.
  const std::string path = fd_path(fd);
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (pixReadHeader(path.c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0) return nullptr;
  if (w <= 0 || h <= 0 || static_cast<long long>(w) * h > kMaxImagePixels) return nullptr;
  PixPtr pix(pixRead(path.c_str()));
  if (!pix) return nullptr;
  if (pixGetColormap(pix.get())) pix.reset(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
  if (pix && pixGetDepth(pix.get()) == 16) pix.reset(pixConvert16To8(pix.get(), L_MS_BYTE));
  if (pix && pixGetDepth(pix.get()) == 32 && pixGetSpp(pix.get()) == 4) {
    pix.reset(pixAlphaBlendUniform(pix.get(), 0xffffff00));
  }
  return pix;
}

struct OcrLine {
  std::string text;
  float confidence = 0;
  BBox bbox;
  int block = 0;
};

class Recogniser {
 public:
  // Loads English first, which also reveals which languages are installed,
  // then the requested ones when they differ.
  Status init(const VisionSettings& settings) {
    std::vector<std::string> names, values;
    if (!settings.use_language_correction) {
      names = {"load_system_dawg", "load_freq_dawg"};
      values = {"0", "0"};
    }
    if (api_.Init(nullptr, "eng", tesseract::OEM_DEFAULT, nullptr, 0, &names, &values, false) != 0) {
      return fail(AppError::msg("the recognition data for eng could not be loaded"));
    }
    std::vector<std::string> installed;
    api_.GetAvailableLanguagesAsVector(&installed);
    std::string wanted =
        tesseract_language_list(settings.languages, settings.automatically_detect_language, installed);
    if (wanted != "eng" &&
        api_.Init(nullptr, wanted.c_str(), tesseract::OEM_DEFAULT, nullptr, 0, &names, &values, false) != 0) {
      return fail(AppError::msg(fmt::format("the recognition data for {} could not be loaded", wanted)));
    }
    return {};
  }

  Result<std::vector<OcrLine>> recognise(Pix* pix, float min_height_fraction) {
    const double width = pixGetWidth(pix), height = pixGetHeight(pix);
    api_.SetImage(pix);
    if (api_.Recognize(nullptr) != 0) return fail(AppError::msg("the recognizer could not read the image"));
    std::vector<OcrLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (!it) return lines;
    int paragraph = -1;
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_PARA)) ++paragraph;
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      std::string_view text = raw ? trim_white_space(raw.get()) : std::string_view();
      int l = 0, t = 0, r = 0, b = 0;
      if (text.empty() || !it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
      if ((b - t) / height < min_height_fraction) continue;
      // Tesseract's pixel box, as corners in bottom-left unit terms, through
      // the one conversion every recognised box takes.
      const BottomLeftPoint corners[] = {{l / width, 1 - t / height},
                                         {r / width, 1 - t / height},
                                         {r / width, 1 - b / height},
                                         {l / width, 1 - b / height}};
      OcrLine line;
      line.text = std::string(text);
      line.confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
      line.bbox = clamped_to_unit_square(bbox_top_left(corners));
      line.block = paragraph < 0 ? 0 : paragraph;
      lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return lines;
  }

  ~Recogniser() { api_.End(); }

 private:
  tesseract::TessBaseAPI api_;
};

Json line_json(const OcrLine& line, std::size_t index) {
  Json j = Json::object();
  j["index"] = index;
  j["ord"] = index;
  j["text"] = line.text;
  j["bbox"] = {{"x", json_f64(line.bbox.x)},
               {"y", json_f64(line.bbox.y)},
               {"w", json_f64(line.bbox.w)},
               {"h", json_f64(line.bbox.h)}};
  j["confidence"] = json_f32(line.confidence);
  j["obsConfidence"] = json_f32(line.confidence);
  j["block"] = line.block;
  return j;
}

// Tesseract's OpenMP threads spin against each other: one thread reads a page
// many times faster. The OpenMP run time reads its thread limit only when it
// is loaded, so the process starts itself again with the limit set (once: a
// limit already present is left as it is).
void run_single_threaded(const std::vector<std::string>& argv) {
  if (std::getenv("OMP_THREAD_LIMIT")) return;
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv("/proc/self/exe", args.data());
  // When that is impossible, recognition still runs, only slower.
}

}  // namespace

VisionSettings VisionSettings::from_arguments(const std::vector<std::string>& argv) {
  VisionSettings s;
  s.use_language_correction = truth_word(option_value(argv, "--language-correction"));
  s.automatically_detect_language = truth_word(option_value(argv, "--auto-language"));
  if (const std::string* langs = option_value(argv, "--languages")) {
    s.languages.clear();
    std::string_view rest = *langs;
    while (true) {
      auto comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      if (!piece.empty()) s.languages.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  s.minimum_text_height_fraction = read_float(option_value(argv, "--min-text-height"));
  return s;
}

std::string float_text(float v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

Json VisionSettings::echo() const {
  std::string joined;
  for (std::size_t i = 0; i < languages.size(); ++i) joined += (i ? "," : "") + languages[i];
  Json j = Json::object();
  j["useLanguageCorrection"] = use_language_correction ? "true" : "false";
  j["automaticallyDetectLanguage"] = automatically_detect_language ? "true" : "false";
  j["languages"] = joined;
  j["minimumTextHeightFraction"] = float_text(minimum_text_height_fraction);
  return j;
}

int run_vision_ocr(const Invocation& inv) {
  if (inv.args.empty()) return fail("usage: vision-ocr <image-path>");
  const std::string& path = inv.args[0];
  if (path == "--self-test") return geometry_self_test();

  run_single_threaded(inv.argv);
  VisionSettings settings = VisionSettings::from_arguments(inv.argv);
  const std::string cannot = fmt::format("could not read an image at {}", path);
  // A named pipe or a device is refused at once instead of blocking the read.
  auto file = open_regular_input(path);
  if (!file) return fail(file_error(cannot, file.error()));
  PixPtr pix = read_image(file->get());
  if (!pix) return fail(cannot);

  Recogniser recogniser;
  if (auto ready = recogniser.init(settings); !ready) {
    return fail(fmt::format("Vision failed: {}", ready.error().message()));
  }
  auto start = std::chrono::steady_clock::now();
  auto lines = recogniser.recognise(pix.get(), settings.minimum_text_height_fraction);
  double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!lines) return fail(fmt::format("Vision failed: {}", lines.error().message()));

  Json reply = Json::object();
  reply["type"] = "vision-ocr";
  reply["engine"] = "documents";
  reply["settings"] = settings.echo();
  reply["width"] = pixGetWidth(pix.get());
  reply["height"] = pixGetHeight(pix.get());
  reply["elapsedMs"] = json_f64(elapsed_ms);
  reply["lineCount"] = lines->size();
  Json out = Json::array();
  for (std::size_t i = 0; i < lines->size(); ++i) out.push_back(line_json((*lines)[i], i));
  reply["lines"] = std::move(out);
  write_line(reply);
  return 0;
}

}  // namespace bm::helper
