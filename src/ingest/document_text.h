// The text of an imported document as paragraphs: plain text and Markdown
// read here, RTF through the helper program, Word files from the XML inside
// their zip. Blocking: callers run it in a job, never on a front-end thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace bm::ingest {

// What is read of a text file, a Word file's main part or the helper's
// answer; past it the text is not read at all.
inline constexpr size_t kDocumentTextCap = size_t{64} << 20;
inline constexpr std::string_view kDocumentTooLarge =
    "that file is larger than 64 MiB, so its text was not read";
// A Word file is a zip: a small file can unpack to far more than it holds.
inline constexpr std::string_view kDocumentUnpacksTooLarge =
    "that Word file unpacks to more than 64 MiB of text, so its text was not read";

// Whether a document of this kind is refused by its size alone: a plain-text
// or Markdown file past kDocumentTextCap, whose text is never read. (What a
// Word or RTF file holds is known only once it is unpacked or read.)
bool document_too_large(std::string_view ext, uint64_t size);

// By the extension, ASCII case-insensitive: txt/text, md/markdown, rtf, docx.
// Refusals name the file as `named_as` when it is given: the user's own path
// for a copy in the media store.
Result<std::vector<std::string>> read_document_text(const std::filesystem::path& path,
                                                    std::string_view ext,
                                                    const std::filesystem::path& helper,
                                                    const std::filesystem::path& named_as = {});

// The whole file; bytes that are not UTF-8 are read as ISO 8859-1.
Result<std::string> read_text_file(const std::filesystem::path& path,
                                   const std::filesystem::path& named_as = {});

// Lines joined into paragraphs at blank lines, each trimmed, none empty.
std::vector<std::string> text_paragraphs(std::string_view text);

// The w:t runs of a Word main part, one entry per non-empty w:p.
std::vector<std::string> docx_paragraphs(std::string_view xml);

}  // namespace bm::ingest
