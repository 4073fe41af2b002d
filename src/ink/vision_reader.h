// The text recogniser's located lines of a page image, read from the helper
// program's "vision-ocr" reply. It is the only source that says where each
// line sits on the page, so the other readers' text is aligned to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/helper_call.h"
#include "core/json.h"
#include "store/records.h"

namespace bm::ink {

struct VisionLine {
  std::optional<int64_t> block;
  std::string text;
  std::optional<float> confidence;
  store::BBox box;  // normalised, origin top left
  bool operator==(const VisionLine&) const = default;
};

struct VisionPage {
  std::vector<VisionLine> lines;  // in reply order
  int64_t width = 0;              // pixels, as the helper reports them
  int64_t height = 0;
  double elapsed_ms = 0;
  bool operator==(const VisionPage&) const = default;
};

// Finds the located text lines of one page image; blocks until done.
class LineLocator {
 public:
  virtual ~LineLocator() = default;
  virtual Result<VisionPage> locate_lines(const std::filesystem::path& image) = 0;
};

// Runs the helper's vision-ocr (Tesseract) on the image. Io when the helper
// cannot be started; "Tesseract: {}" with the helper's error line or the
// watchdog's message; "Tesseract returned nothing usable ({})" otherwise, with
// how the helper ended when it crashed or failed and its stderr; a reply
// line's own errors from read_vision_reply; Cancelled once `cancel` is set
// (the helper killed mid-page).
Result<VisionPage> vision_ocr_page(const std::filesystem::path& helper, const std::filesystem::path& image,
                                   std::chrono::milliseconds limit = kHelperAnswerLimit,
                                   const std::atomic<bool>* cancel = nullptr);

// One reply line of type "vision-ocr".
Result<VisionPage> read_vision_reply(const Json& reply);

// `cancel`, when given, is the job's flag: once set, the page under way is
// given up and its helper killed.
class AppleVisionReader final : public LineLocator {
 public:
  explicit AppleVisionReader(std::filesystem::path helper, std::chrono::milliseconds limit = kHelperAnswerLimit,
                             std::shared_ptr<const std::atomic<bool>> cancel = {})
      : helper_(std::move(helper)), limit_(limit), cancel_(std::move(cancel)) {}
  Result<VisionPage> locate_lines(const std::filesystem::path& image) override {
    return vision_ocr_page(helper_, image, limit_, cancel_.get());
  }

 private:
  std::filesystem::path helper_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

}  // namespace bm::ink
