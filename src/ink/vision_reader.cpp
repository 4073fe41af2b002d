// Reading the helper's vision-ocr output: JSON Lines where the first
// "vision-ocr" line is the answer and an "error" line explains its absence.
// What was printed decides; how the helper ended only explains a missing reply.
#include "ink/vision_reader.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/helper_reply.h"
#include "core/utf8.h"
#include "store/text_trim.h"

namespace bm::ink {

namespace {

double number_or_zero(const Json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

// A number as a whole signed 64-bit value: fraction dropped, saturated at the
// ends, NaN and non-numbers 0.
int64_t whole_or_zero(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Why a helper gave no reply: how it ended when that was not a clean exit,
// then its complaint on standard error, so a crash never reads as nothing.
std::string what_the_helper_left(const ChildOutput& run) {
  const std::string complaint(store::trim_unicode_space(utf8_replacing_invalid(run.stderr_text)));
  std::string ended;
  if (run.exit.signal) {
    const char* name = ::sigdescr_np(*run.exit.signal);
    ended = name ? fmt::format("the helper program was killed by signal {}, {}", *run.exit.signal, name)
                 : fmt::format("the helper program was killed by signal {}", *run.exit.signal);
  } else if (run.exit.code && *run.exit.code != 0) {
    ended = fmt::format("the helper program ended with exit status {}", *run.exit.code);
  }
  if (ended.empty()) return complaint.empty() ? "the helper program ended without a reply" : complaint;
  return complaint.empty() ? ended : ended + ": " + complaint;
}

}  // namespace

Result<VisionPage> read_vision_reply(const Json& reply) {
  auto lines = reply.find("lines");
  if (lines == reply.end() || !lines->is_array()) {
    return fail(AppError::msg("Tesseract: no `lines` in the sidecar reply"));
  }
  VisionPage page;
  page.lines.reserve(lines->size());
  for (const Json& l : *lines) {
    if (!l.is_object() || !l.contains("bbox")) return fail(AppError::msg("Tesseract: a line arrived with no bbox"));
    VisionLine v;
    if (auto t = l.find("text"); t != l.end() && t->is_string()) v.text = t->get<std::string>();
    const Json& b = l["bbox"];
    v.box = {static_cast<float>(number_or_zero(b, "x")), static_cast<float>(number_or_zero(b, "y")),
             static_cast<float>(number_or_zero(b, "w")), static_cast<float>(number_or_zero(b, "h"))};
    if (auto c = l.find("obsConfidence"); c != l.end() && c->is_number()) {
      v.confidence = static_cast<float>(c->get<double>());
    } else if (auto c2 = l.find("confidence"); c2 != l.end() && c2->is_number()) {
      v.confidence = static_cast<float>(c2->get<double>());
    }
    if (auto k = l.find("block"); k != l.end() && k->is_number_integer()) {
      if (!k->is_number_unsigned() || k->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        v.block = k->get<int64_t>();
      }
    }
    page.lines.push_back(std::move(v));
  }
  page.width = whole_or_zero(reply, "width");
  page.height = whole_or_zero(reply, "height");
  page.elapsed_ms = number_or_zero(reply, "elapsedMs");
  return page;
}

Result<VisionPage> vision_ocr_page(const std::filesystem::path& helper, const std::filesystem::path& image,
                                   std::chrono::milliseconds limit, const std::atomic<bool>* cancel) {
  auto run = run_helper_call(helper, {"vision-ocr", image.string()}, {}, limit, HelperStderr::Keep, cancel);
  if (!run) {
    // The watchdog's failure fails the page like any other recogniser failure.
    if (run.error().message() == helper_timeout_error(limit).message()) {
      return fail(AppError::msg(fmt::format("Tesseract: {}", run.error().message())));
    }
    return fail(run.error());
  }
  HelperReply reply = read_helper_reply(run->stdout_text, "vision-ocr");
  if (reply.answer) return read_vision_reply(*reply.answer);
  if (reply.error) return fail(AppError::msg(fmt::format("Tesseract: {}", *reply.error)));
  return fail(AppError::msg(fmt::format("Tesseract returned nothing usable ({})", what_the_helper_left(*run))));
}

}  // namespace bm::ink
