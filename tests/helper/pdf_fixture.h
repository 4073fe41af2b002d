// Small PDFs written byte by byte for the tests and the helper's benchmarks,
// so page boxes (media and crop), rotation, images and text positions are
// exactly what the caller says. Text uses the standard Helvetica font.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bm::helper::testing {

struct FixturePage {
  std::string media = "0 0 600 800";
  std::optional<std::string> crop;
  int rotate = 0;       // the page's /Rotate; 0 writes none
  std::string content;  // the page's content stream
  std::string content_filter;  // entries for its dictionary, such as "/Filter /FlateDecode"
  // An image XObject the content may draw as /Im1: its dictionary entries
  // (without /Length) and its stream bytes.
  std::string image_dict;
  std::string image_data;
  // When set, a Stamp annotation over the media box whose appearance stream is
  // this content; /Im1 is then in the appearance's resources, not the page's.
  std::string stamp_appearance;
  // The appearance's /BBox, which the drawing scales onto the annotation's
  // rectangle (the media box); empty: the media box itself, drawn 1:1.
  std::string stamp_bbox;
  // A tiling pattern the content may fill with as /P1: its dictionary entries
  // (without /Length) and its cell's content stream. It sits in the
  // resources beside /Im1.
  std::string pattern_dict;
  std::string pattern_content;
  // More entries for the page's resources.
  std::string resource_entries;
};

// "BT /F1 {size} Tf {x} {y} Td ({text}) Tj ET": one run of text at a baseline.
inline std::string text_at(double x, double y, const std::string& text, double size = 12) {
  return fmt::format("BT /F1 {} Tf {} {} Td ({}) Tj ET\n", size, x, y, text);
}

// A filled rectangle in the given RGB colour.
inline std::string filled_rect(double x, double y, double w, double h, double r, double g, double b) {
  return fmt::format("{} {} {} rg {} {} {} {} re f\n", r, g, b, x, y, w, h);
}

inline std::string build_pdf(const std::vector<FixturePage>& pages) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  std::string kids;
  const int first_page_object = 4;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", first_page_object + 3 * i);
  // Annotations and their appearances follow the pages, two objects each.
  std::vector<std::string> extra;
  const std::size_t first_extra_object = first_page_object + 3 * pages.size();
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const FixturePage& p = pages[i];
    const std::size_t page_object = first_page_object + 3 * i;
    std::string crop = p.crop ? fmt::format(" /CropBox [{}]", *p.crop) : "";
    std::string rotate = p.rotate ? fmt::format(" /Rotate {}", p.rotate) : "";
    std::string image = p.image_dict.empty() ? "" : fmt::format(" /XObject << /Im1 {} 0 R >>", page_object + 2);
    if (!p.pattern_dict.empty()) {
      image += fmt::format(" /Pattern << /P1 {} 0 R >>", first_extra_object + extra.size());
      extra.push_back(fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", p.pattern_dict,
                                  p.pattern_content.size(), p.pattern_content));
    }
    std::string annots;
    if (!p.stamp_appearance.empty()) {
      const std::size_t annot_object = first_extra_object + extra.size();
      annots = fmt::format(" /Annots [{} 0 R]", annot_object);
      extra.push_back(fmt::format("<< /Type /Annot /Subtype /Stamp /Rect [{}] /AP << /N {} 0 R >> >>", p.media,
                                  annot_object + 1));
      extra.push_back(fmt::format("<< /Type /XObject /Subtype /Form /BBox [{}] /Resources <<{} >> /Length {} >>\n"
                                  "stream\n{}\nendstream",
                                  p.stamp_bbox.empty() ? p.media : p.stamp_bbox, image, p.stamp_appearance.size(),
                                  p.stamp_appearance));
      image.clear();
    }
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [{}]{}{} /Resources << /Font << /F1 3 0 R >>{}{} >>{} /Contents {} 0 R >>",
        p.media, crop, rotate, image, p.resource_entries.empty() ? "" : " " + p.resource_entries, annots,
        page_object + 1));
    objects.push_back(
        fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", p.content_filter, p.content.size(), p.content));
    objects.push_back(p.image_dict.empty()
                          ? std::string("null")
                          : fmt::format("<< {} /Length {} >>\nstream\n", p.image_dict, p.image_data.size()) +
                                p.image_data + "\nendstream");
  }
  objects.insert(objects.end(), extra.begin(), extra.end());
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

// The bytes, deflated.
inline std::string deflated(const std::string& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
            static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

// `size` zero bytes, deflated at `level`: a large image in a small file.
inline std::string deflated_zeros(uint64_t size, int level) {
  z_stream z{};
  deflateInit(&z, level);
  std::string out;
  std::vector<unsigned char> zeros(1 << 20, 0), buf(1 << 16);
  uint64_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    uInt take = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
    z.next_in = zeros.data();
    z.avail_in = take;
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// One page with one word on it.
inline std::string one_word_pdf() {
  FixturePage page;
  page.content = text_at(72, 700, "Hello");
  return build_pdf({page});
}

}  // namespace bm::helper::testing
