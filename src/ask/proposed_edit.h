// Proposed edits of an authored note: the answering model rewrites the whole
// note as instructed (replace) or writes material to add at its end (append).
// The note itself is never changed here; the page applies the proposal and
// saves it through the ordinary save.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ask/answer_provider.h"
#include "core/json.h"
#include "store/archive_db.h"
#include "store/secrets.h"

namespace bm::ask {

// The system text shared by both modes, 1,670 bytes.
extern const std::string_view kEditSystemBase;

// "{base}\n\nSELECTED EDIT MODE: {mode}\n{mode instruction}"; none for a mode
// other than "replace" and "append".
std::optional<std::string> edit_system_text(std::string_view mode);
// "EDIT MODE: ...", the quoted title, the note and the instruction.
std::string edit_user_text(std::string_view mode, std::string_view title, std::string_view note,
                           std::string_view instruction);
// The title between double quotes with quotes, backslashes and control
// characters escaped (\n, \t, \r, else \u{hex}).
std::string quoted_title(std::string_view title);

struct EditProposal {
  std::string markdown;
  std::string mode;
  std::optional<std::string> vendor;  // display name; none on device
  std::string model;
  bool operator==(const EditProposal&) const = default;
};

// {"markdown", "mode", "vendor", "model"}.
Json edit_proposal_to_json(const EditProposal& p);

// What a proposal needs besides the archive; tests point the addresses at
// loopback servers and may shorten the silence limit.
struct EditServices {
  std::filesystem::path helper;
  std::shared_ptr<store::SecretStore> secrets;
  AnswerAddresses addresses;
  std::chrono::milliseconds silence_limit = kUncancellableSilenceLimit;
  // Set when the program closes: the model's answer is given up.
  CancelFlag cancel;
};

// Checks in order (instruction, mode, the note, an empty note to rewrite, the
// back end and its sending permission, the context budget, readiness), writes
// the ledger entry of a remote back end, then waits for the whole answer. The
// archive lock is never held while the model writes.
Result<EditProposal> authored_note_propose_edit(store::ArchiveDb& archive, std::string_view doc_id,
                                                std::string_view instruction, std::string_view mode,
                                                const EditServices& services);

}  // namespace bm::ask
