// Invariants of the inq record readers on any bytes: the first byte picks the
// reader (manifest, notebook, the two list answers, a batch list), the rest is
// its input. A read gives a value or one message; a manifest with finite
// points writes back to bytes that read to the same manifest and write the
// same again; the batch checks never pass more points than their limit.
#include <cmath>

#include "fuzz_checks.h"
#include "tablets/inq_catalog.h"
#include "tablets/inq_records.h"

namespace bm::fuzz {
namespace {

namespace inq = tablets::inq;

bool finite_points(const std::vector<inq::StrokeGroup>& groups) {
  for (const auto& g : groups)
    for (const auto& s : g.strokes)
      for (const auto& c : s.coordinates)
        if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.pressure)) return false;
  return true;
}

std::optional<std::string> check_groups(const inq::Notebook& notebook, const std::vector<inq::StrokeGroup>& groups) {
  uint64_t points = 0;
  for (const auto& g : groups)
    for (const auto& s : g.strokes) points += s.coordinates.size();
  auto valid = inq::validate_inq_stroke_groups(notebook, groups);
  if (valid && points > inq::kMaxInqPoints) return "more points than the limit passed the checks";
  if (!valid && valid.error().message().empty()) return "a check failure without a message";
  return std::nullopt;
}

template <typename R>
std::optional<std::string> failure_has_text(const R& r) {
  if (!r && r.error().message().empty()) return "a failure without a message";
  return std::nullopt;
}

std::optional<std::string> check_manifest(std::string_view text) {
  auto m = inq::deserialize_inq_manifest(text);
  if (!m) return failure_has_text(m);
  if (auto problem = check_groups(m->notebook, m->groups)) return problem;
  (void)inq::check_inq_notebook_layout(m->notebook);
  if (!finite_points(m->groups)) return std::nullopt;  // written as null, which does not read back
  const std::string written = inq::serialize_inq_manifest(*m);
  auto back = inq::deserialize_inq_manifest(written);
  if (!back) return "a written manifest does not read back: " + back.error().message();
  if (*back != *m) return "a manifest changed in a write and read";
  if (inq::serialize_inq_manifest(*back) != written) return "writing a manifest twice gave different bytes";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_inq_records(const uint8_t* data, size_t size) {
  if (size == 0) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      return check_manifest(text);
    case 1: {
      auto n = inq::deserialize_inq_notebook(text);
      if (!n) return failure_has_text(n);
      auto back = inq::deserialize_inq_notebook(json_text(inq::inq_notebook_json(*n)));
      if (!back || *back != *n) return "a notebook changed in a write and read";
      return std::nullopt;
    }
    case 2: {
      auto e = inq::deserialize_inq_notebook_envelope(text);
      return failure_has_text(e);
    }
    case 3: {
      auto e = inq::deserialize_inq_stroke_group_envelope(text);
      if (!e) return failure_has_text(e);
      inq::Notebook notebook;
      notebook.notebook_type_id = inq::load_inq_notebook_catalog().notebook_type_id;
      if (!e->items.empty()) notebook.id = e->items[0].notebook_id;
      return check_groups(notebook, e->items);
    }
    default: {
      auto g = inq::deserialize_inq_stroke_groups(text);
      return failure_has_text(g);
    }
  }
}

}  // namespace bm::fuzz
