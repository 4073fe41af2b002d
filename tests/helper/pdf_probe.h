// Reads PDFs back with poppler for the tests: page count, metadata, page size,
// page text and where a text stands.
#pragma once

#include <glib.h>
#include <poppler.h>

#include <filesystem>
#include <optional>
#include <string>

namespace bm::helper::testing {

class PdfProbe {
 public:
  explicit PdfProbe(const std::string& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
    doc_ = uri ? poppler_document_new_from_file(uri, nullptr, &error) : nullptr;
    g_free(uri);
    if (error) g_error_free(error);
  }
  ~PdfProbe() {
    if (doc_) g_object_unref(doc_);
  }
  PdfProbe(const PdfProbe&) = delete;
  PdfProbe& operator=(const PdfProbe&) = delete;

  bool ok() const { return doc_ != nullptr; }
  int pages() const { return doc_ ? poppler_document_get_n_pages(doc_) : 0; }
  std::string title() const { return take(doc_ ? poppler_document_get_title(doc_) : nullptr); }
  std::string creator() const { return take(doc_ ? poppler_document_get_creator(doc_) : nullptr); }

  // Page size in points (page index from 0).
  std::pair<double, double> size(int page) const {
    double w = 0, h = 0;
    with_page(page, [&](PopplerPage* p) { poppler_page_get_size(p, &w, &h); });
    return {w, h};
  }
  std::string text(int page) const {
    std::string out;
    with_page(page, [&](PopplerPage* p) { out = take(poppler_page_get_text(p)); });
    return out;
  }
  // Top edge (from the top of the page, in points) of the first match of `needle`.
  std::optional<double> top_of(int page, const std::string& needle) const {
    std::optional<double> top;
    with_page(page, [&](PopplerPage* p) {
      double w = 0, h = 0;
      poppler_page_get_size(p, &w, &h);
      GList* found = poppler_page_find_text(p, needle.c_str());
      if (found) {
        auto* rect = static_cast<PopplerRectangle*>(found->data);
        top = h - rect->y2;  // find_text answers in PDF space, y up
      }
      g_list_free_full(found, reinterpret_cast<GDestroyNotify>(poppler_rectangle_free));
    });
    return top;
  }

 private:
  static std::string take(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }
  template <typename F>
  void with_page(int index, F&& f) const {
    if (!doc_) return;
    PopplerPage* p = poppler_document_get_page(doc_, index);
    if (!p) return;
    f(p);
    g_object_unref(p);
  }
  PopplerDocument* doc_ = nullptr;
};

}  // namespace bm::helper::testing
