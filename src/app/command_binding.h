// What every binding file of the composition root shares: handlers that
// fetch AppState first, and binding a name that must be in the command table.
#pragma once

#include <memory>
#include <string_view>

#include "app/app_state.h"
#include "app/dispatcher.h"

namespace bm::app {

// A handler that needs AppState; the state is fetched before any argument.
template <typename F>
Handler with_state(F body) {
  return [body](CommandCall& call) -> Result<Json> {
    BM_TRY(std::shared_ptr<AppState> state, call.state<AppState>());
    return body(call, *state);
  };
}

// A binding outside the command table is a programming error: it ends the
// program at once, naming the command.
void bind_checked(Dispatcher& d, std::string_view name, Handler h, Wait wait = Wait::Short,
                  Order order = Order::Any);

}  // namespace bm::app
