// What the Plaud sign-in window decides about each address its page is about
// to load: only the reserved hand-over host is intercepted, and a hand-over
// counts only with this window's nonce and while a Plaud page is showing, so
// a foreign page cannot plant a token of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "sources/plaud/plaud_adapter.h"

namespace bm::ingest {

enum class PlaudOutcomeKind { Token, NoToken, Closed };
struct PlaudOutcome {
  PlaudOutcomeKind kind = PlaudOutcomeKind::Closed;
  std::string token;  // with Token only
};

struct PlaudNavigation {
  bool allow = true;
  std::optional<PlaudOutcome> outcome;  // a hand-over that counts
};

// `address` is about to load while `current_page` shows. A hand-over address
// ("https://{handover host}/plaud/...") is always denied; it yields Token or
// NoToken only when its query carries "n={nonce}" and the current page is on
// one of the web app's origins.
PlaudNavigation plaud_navigation(std::string_view address, std::string_view current_page,
                                 const PlaudAddresses& addresses, std::string_view nonce);

// 32 lower-case hex digits from the system's random source.
Result<std::string> new_plaud_nonce();

}  // namespace bm::ingest
