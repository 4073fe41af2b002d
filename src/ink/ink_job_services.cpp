// The program's ink job services: the helper program beside the executable and
// page conversion by tier, fed from the job's page requests.
#include "ink/ink_job_services.h"

#include "ink/page_conversion.h"
#include "store/data_dir.h"

namespace bm::ink {
namespace {

// Adapts the job's page requests to convert_ink_page. The factory from tiered_page_converter runs
// once for a job's setup and builds one immutable context; the converter it returns then copies
// each request into a page input, converts it under that context and passes on the segments, notes
// and cloud flag.
InkPageInput page_input_of(const InkPageRequest& r) {
  InkPageInput in;
  in.image_path = r.image;
  in.image_ext = r.image_ext;
  in.picture_to_read = r.picture_to_read;
  for (const PrintedLine& l : r.printed) in.document_lines.push_back({l.text, store::BBox{l.x, l.y, l.w, l.h}});
  in.document_picture_cover = r.printed_picture_cover;
  // Left unset when the request has no strokes: convert_ink_page tests for presence, and reads a
  // typed page without stroke bytes from its text layer.
  if (r.strokes) in.stroke_bytes = std::vector<uint8_t>(r.strokes->begin(), r.strokes->end());
  in.page_no = static_cast<uint64_t>(r.page_no);
  in.has_document_under = r.has_document_under;
  return in;
}

}  // namespace

MakeInkPageConverter tiered_page_converter(std::shared_ptr<store::SecretStore> secrets) {
  return [secrets = std::move(secrets)](const InkConversionSetup& setup) -> InkPageConverter {
    // The secrets pointer is copied, not moved, so the factory can be called again for another
    // job.
    auto context = std::make_shared<const InkConversionContext>(build_ink_conversion_context(
        setup.tier, setup.cloud_allowed, setup.model, secrets, setup.helper, setup.cancel));
    return [context](const InkPageRequest& r) -> Result<InkPageOutcome> {
      BM_TRY(PageOutcome out, convert_ink_page(*context, page_input_of(r)));
      return InkPageOutcome{r.page_no, std::move(out.segments), std::move(out.notes), out.used_cloud};
    };
  };
}

InkJobServices program_ink_job_services(std::shared_ptr<store::SecretStore> secrets) {
  InkJobServices s;
  s.helper = [] { return store::locate_helper_program(); };
  s.make_converter = tiered_page_converter(std::move(secrets));
  return s;
}

}  // namespace bm::ink
