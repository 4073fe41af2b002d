// The entries shared by the libFuzzer targets and the corpus replay tests:
// each runs one reader over arbitrary bytes and checks what comes back.
// Returns a description of the first broken rule, if any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace bm::fuzz {

// The strict JSON reader: what it accepts, nlohmann's own parser accepts as
// the same value, and it reads back unchanged from its own serialisation.
std::optional<std::string> check_json_strict(const uint8_t* data, size_t size);

// The URL reader and the model-server address check: hosts serialise to ASCII
// and read back the same; an accepted address has an ASCII authority and a
// connect_url that is itself accepted with the same reading.
std::optional<std::string> check_address(const uint8_t* data, size_t size);

// The library filter reader behind the commands: a filter read from JSON
// writes back to JSON that reads to the same filter, and its SQL condition
// binds every value (one placeholder per parameter, no value in the text).
std::optional<std::string> check_library_filter(const uint8_t* data, size_t size);

// Citation checking and the streaming hold-back: only given ids survive, the
// spacing is tidy, and the hold-back passes on a prefix of the stream and
// holds back nothing but a possible marker.
std::optional<std::string> check_citation_text(const uint8_t* data, size_t size);

// The helper's RTF reader: never more output than the input can produce,
// valid UTF-8, deterministic.
std::optional<std::string> check_rtf_text(const uint8_t* data, size_t size);

// The tablet stroke-file reader: any bytes give a page or one message; a page
// holds only drawable strokes within the bounds, reads the same twice, and
// draws.
std::optional<std::string> check_rm_lines(const uint8_t* data, size_t size);

// The readers of tablet document files (".content", notebook manifests,
// bundles), picked by the first byte: one message or a value, never a crash;
// manifests read back from their own writing; bundle peeks agree with reads.
std::optional<std::string> check_rm_documents(const uint8_t* data, size_t size);

// The inq record readers, picked by the first byte: one message or a value,
// never a crash; manifests with finite points read back from their own
// writing; the stroke-batch checks hold the point limit.
std::optional<std::string> check_inq_records(const uint8_t* data, size_t size);

}  // namespace bm::fuzz
