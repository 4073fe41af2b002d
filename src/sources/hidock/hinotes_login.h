// What the HiNotes sign-in window decides about each address its page is
// about to load, and the script it runs in every page. The script hands the
// service's session token over by navigating to a reserved address under
// ".invalid" that is never loaded; that hand-over counts only with this
// window's nonce in its query and while a HiNotes page is showing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sources/hidock/hinotes_adapter.h"

namespace bm::ingest {

// 16 to 4,096 characters, each an ASCII letter, a digit, ".", "_", "=" or "-".
bool is_hinotes_token(std::string_view token);

struct HiNotesNavigation {
  bool allow = true;
  // A hand-over that counts: the token, or none (the sign-in ends with null).
  std::optional<std::optional<std::string>> outcome;
};

// `address` is about to load while `current_page` shows. Addresses on the
// hand-over host are always refused; one counts when its query carries
// "n={nonce}" and the current page is on the service's origin, and then
// carries the token only when it is https, its path is exactly "/hinotes/"
// and its fragment is a well-formed token. Any other address loads only
// over https.
HiNotesNavigation hinotes_navigation(std::string_view address, std::string_view current_page,
                                     const HiNotesAddresses& addresses, std::string_view nonce);

// The service's sign-in page: the base address followed by "/login".
std::string hinotes_sign_in_page(const HiNotesAddresses& addresses);

// The script run at the start of every page of the window: in the top frame
// of the service's origin only, it clears a stale "accessToken" on "/login"
// and, checking at once and every 700 ms, hands a well-formed one over once.
std::string hinotes_page_script(const HiNotesAddresses& addresses, std::string_view nonce);

}  // namespace bm::ingest
