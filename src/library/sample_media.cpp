// The sample files are assembled straight into read-only data (.incbin), so
// a third of a megabyte of media needs no generated source.
#include "library/sample_media.h"

#ifndef BM_SAMPLES_DIR
#error "BM_SAMPLES_DIR names the folder of the sample files"
#endif

// The two labels bracket the included bytes, so their length is the distance between them and no
// size is stored. BM_SAMPLES_DIR has to be a string literal, because it is joined to its
// neighbours by literal concatenation. The extern "C" declarations keep the C++ names equal to the
// assembler labels, and .previous returns to the section that was current before.
#define BM_SAMPLE_FILE(sym, file)                                      \
  __asm__(".section .rodata\n"                                          \
          ".global " #sym "_start\n"                                    \
          ".balign 16\n" #sym "_start:\n"                               \
          ".incbin \"" BM_SAMPLES_DIR "/" file "\"\n"                  \
          ".global " #sym "_end\n" #sym "_end:\n"                       \
          ".previous\n");                                               \
  extern "C" const char sym##_start[];                                  \
  extern "C" const char sym##_end[];

BM_SAMPLE_FILE(bm_sample_set, "sample_set.json")
BM_SAMPLE_FILE(bm_sample_interview, "interview.m4a")
BM_SAMPLE_FILE(bm_sample_page, "page-1.png")

namespace bm::library {

namespace {

std::string_view bytes(const char* start, const char* end) {
  return std::string_view(start, static_cast<size_t>(end - start));
}

}  // namespace

std::string_view sample_set_text() { return bytes(bm_sample_set_start, bm_sample_set_end); }

// Names match exactly, case included. A new sample file needs its own BM_SAMPLE_FILE line and a
// branch here.
std::optional<std::string_view> sample_file(std::string_view name) {
  if (name == "interview.m4a") return bytes(bm_sample_interview_start, bm_sample_interview_end);
  if (name == "page-1.png") return bytes(bm_sample_page_start, bm_sample_page_end);
  return std::nullopt;
}

}  // namespace bm::library
