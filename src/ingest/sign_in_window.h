// The run every sign-in window shares: open it with a navigation rule, wait
// without a time limit for the one outcome its handlers send (a hand-over
// the rule accepts, or the window going away) or the program's stop, then
// close it. The handlers run on the shell's event thread and meet the
// waiting command only in the one-shot slot.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/app_error.h"
#include "core/events.h"
#include "core/one_shot.h"

namespace bm::ingest {

// What a window's rule makes of one address: whether it loads, and, when it
// ends the sign-in, the outcome it hands over.
template <typename T>
struct HandOver {
  bool allow = true;
  std::optional<T> outcome;
};

template <typename T>
using HandOverRule = std::function<HandOver<T>(const std::string& address, const std::string& current_page)>;

// True when a window with `label` is open; it is then brought to the front.
inline bool focus_open_window(WindowHost& windows, const std::string& label) {
  if (!windows.has_window(label)) return false;
  WindowRequest focus;
  focus.label = label;
  (void)windows.open_window(focus);
  return true;
}

// Opens `request` (label, address, title, size and page script set; its
// handlers are replaced) and waits for the first outcome `rule` hands over,
// or `closed` when the window goes first. A window whose page handed over
// is closed; one that went away, or was another call's already open (the
// shell then reports it closed at once), is left alone. Errors: the shell's
// refusal to open the window, and Cancelled once `stopped` (asked every
// 25 ms) answers true; the window is then closed.
template <typename T>
Result<T> wait_for_hand_over(WindowHost& windows, WindowRequest request, HandOverRule<T> rule, T closed,
                             const std::function<bool()>& stopped = nullptr) {
  struct Ending {
    T outcome;
    bool window_gone = false;
  };
  auto slot = std::make_shared<OneShot<Ending>>();
  request.on_navigation = [slot, rule = std::move(rule)](const std::string& address, const std::string& current) {
    HandOver<T> step = rule(address, current);
    if (step.outcome) slot->send(Ending{std::move(*step.outcome), false});
    return step.allow;
  };
  request.on_closed = [slot, closed = std::move(closed)] { slot->send(Ending{closed, true}); };
  const std::string label = request.label;
  if (auto opened = windows.open_window(request); !opened) return fail(opened.error());
  request = {};  // the shell holds the handlers now

  std::optional<Ending> ending;
  while (!(ending = slot->wait_for(std::chrono::milliseconds(25))))
    if (stopped && stopped()) {
      (void)windows.close_window(label);
      return fail(AppError::cancelled());
    }
  if (!ending->window_gone) (void)windows.close_window(label);
  return std::move(ending->outcome);
}

}  // namespace bm::ingest
