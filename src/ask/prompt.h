// The prompt of a question: the system text every answer is asked with, the
// block by which one passage enters a prompt (also used by summaries), the
// cut of passages to a back end's excerpt budget, and the user text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/passages.h"
#include "store/records.h"

namespace bm::ask {

// 21 lines, 1,564 characters.
inline constexpr std::string_view ASK_SYSTEM_TEXT =
    "You answer questions about the user's own notes — voice recordings they made and pages they wrote by hand — using ONLY the excerpts provided.\n"
    "\n"
    "CITATION FORMAT — MANDATORY.\n"
    "Each excerpt starts with an id in the form [[c:NN]].\n"
    "After EVERY sentence that uses an excerpt, write that excerpt's id verbatim.\n"
    "A sentence drawn from an excerpt with no id after it is a formatting error.\n"
    "Cite ONLY ids that appear in the excerpts. Never invent one.\n"
    "Never write a timestamp, a date or a page number as a citation — the application resolves an id to the exact moment in the audio or the exact lines on the page, and a timestamp you write yourself points nowhere.\n"
    "\n"
    "Example of a correct answer:\n"
    "The budget was cut in March [[c:12]]. Priya owns the rollout [[c:7]].\n"
    "\n"
    "WHAT THE EXCERPTS ARE\n"
    "Voice excerpts came from automatic speech-to-text and contain errors. When a passage looks garbled or a name looks misheard, say so rather than confidently repeating it.\n"
    "Handwriting excerpts came from handwriting recognition and have the same problem, often worse on proper nouns.\n"
    "Speaker names were assigned by the user, not heard in the audio. Trust them as labels for who was talking; do not treat a name as something anyone said.\n"
    "\n"
    "HOW TO ANSWER\n"
    "If the excerpts do not contain the answer, say so plainly. Do not infer, and do not fill the gap from general knowledge — the user is asking about their own life, and a plausible invention is worse than nothing.\n"
    "Be concise by default. Expand when asked for depth.\n"
    "Answer in the user's own terms. These are their notes; they know the context.";

// Unicode scalar values of (valid) UTF-8 text.
int64_t char_count(std::string_view text);

// "Plaud", "HiDock", ..., "Sample notes".
std::string_view source_kind_label(store::SourceKind kind);

// "[[c:{id}]] {title} · {date} · {source}\n{speaker: }{text}".
std::string format_excerpt_block(const search::Passage& passage, std::string_view speaker = {});

// How many leading passages fit the budget (characters of blocks and the
// separators between them); the first always does. None: all of them.
size_t count_fitting_excerpts(const std::vector<search::Passage>& passages, std::optional<int64_t> budget,
                              const std::vector<std::string>& speakers = {});

// The blocks joined with "\n\n---\n\n"; no passage gives "".
std::string join_excerpt_blocks(const std::vector<search::Passage>& passages,
                                const std::vector<std::string>& speakers = {});

// The user text of a question over the excerpt text.
std::string ask_user_text(std::string_view question, std::string_view excerpt_text);

}  // namespace bm::ask
