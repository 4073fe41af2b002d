// Streaming an on-device answer: each snapshot holds the whole text so far, and
// a delta line carries what it added, counted in grapheme clusters so that no
// character is ever split across two lines.
#include "helper/answer.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "core/json.h"
#include "helper/reply.h"
#include "helper/text_units.h"

namespace bm::helper {
namespace {

// The only text reported for a bad request; run_answer drops the more specific error from the
// parser.
constexpr std::string_view kBadRequest = "could not parse the request on stdin";

}  // namespace

// Requires "system" and "user" as strings and ignores unknown keys. A missing or null "maxTokens"
// leaves the default of 900 in place.
Result<AnswerRequest> parse_answer_request(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return fail(AppError::json("the request is not an object"));
  AnswerRequest req;
  auto system = v.find("system");
  auto user = v.find("user");
  if (system == v.end() || !system->is_string()) return fail(AppError::json("system"));
  if (user == v.end() || !user->is_string()) return fail(AppError::json("user"));
  req.system = system->get<std::string>();
  req.user = user->get<std::string>();
  auto max = v.find("maxTokens");
  if (max != v.end() && !max->is_null()) {
    // A float is accepted if it is whole: 900.0 becomes 900, while 900.5 fails. The limit of
    // 9.0e15 lies below 2^53, where doubles still represent every integer exactly, and keeps the
    // cast within int64_t.
    if (max->is_number_integer()) {
      req.max_tokens = max->get<int64_t>();
    } else if (max->is_number_float() && std::trunc(max->get<double>()) == max->get<double>() &&
               std::abs(max->get<double>()) < 9.0e15) {
      req.max_tokens = static_cast<int64_t>(max->get<double>());
    } else {
      return fail(AppError::json("maxTokens"));
    }
  }
  return req;
}

// Failures before streaming return through fail. Once streaming has begun, the outcome is told by
// the last line, "done" or "error", and the exit status is 0 in both cases, so a caller has to
// read that line.
int run_answer(const Invocation& inv) {
  auto req = parse_answer_request(read_all_stdin());
  if (!req) return fail(kBadRequest);
  auto model = inv.platform->language_model();
  ModelAvailability availability = model->availability();
  if (!availability.available) {
    return fail(fmt::format("the on-device model is unavailable: {}", availability.reason));
  }
  GenerationOptions options;
  options.temperature = 0.2;
  options.max_tokens = req->max_tokens;

  // Counts the grapheme clusters already sent. If the snapshots are "Hel" and then "Hello", the
  // second counts 5 against 3 and the delta is "lo".
  std::size_t previous_chars = 0;
  Status streamed = model->stream_response(req->system, req->user, options, [&](std::string_view current) {
    std::size_t current_chars = grapheme_count(current);
    // A snapshot with no additional clusters writes nothing and leaves the count alone, so text
    // already sent is not repeated.
    if (current_chars <= previous_chars) return;
    Json delta = Json::object();
    delta["type"] = "delta";
    delta["text"] = std::string(drop_graphemes(current, previous_chars));
    write_line(delta);
    previous_chars = current_chars;
  });
  if (streamed) {
    write_line(Json{{"type", "done"}});
  } else {
    Json error = Json::object();
    error["type"] = "error";
    error["message"] = streamed.error().message();
    write_line(error);
  }
  return 0;
}

}  // namespace bm::helper
