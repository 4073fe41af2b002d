// Shortcut texts as the settings hold them ("CommandOrControl+Shift+Space")
// turned into GTK's accelerator form and into the form people read on Linux
// ("Ctrl+Shift+Space"). On Linux "Command" is the Super key and
// "CommandOrControl" is Control.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "shell/desktop_services.h"

namespace bm::shell {

namespace {

// Lowercases byte by byte; the cast to unsigned char is needed because std::tolower is undefined
// for the negative values a plain char can hold for non-ASCII bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One modifier: its GTK form and the name people read on Linux.
struct Modifier {
  std::string_view gtk;
  std::string_view shown;
};

// Expects text already lowercased, as parse passes it. Aliases collapse into one GTK form, which
// is what lets parse recognise a repeated modifier. An empty part, as in "Ctrl++A", matches
// nothing and gives nullopt.
std::optional<Modifier> modifier(const std::string& m) {
  if (m == "commandorcontrol" || m == "cmdorctrl" || m == "control" || m == "ctrl") return Modifier{"<Control>", "Ctrl"};
  if (m == "command" || m == "cmd" || m == "super" || m == "meta") return Modifier{"<Super>", "Super"};
  if (m == "shift") return Modifier{"<Shift>", "Shift"};
  if (m == "alt" || m == "option" || m == "altgr") return Modifier{"<Alt>", "Alt"};
  return std::nullopt;
}

// One key: its GTK key name and the name people read.
struct Key {
  std::string gtk;
  std::string shown;
};

// Tries a single letter or digit first, then the named keys, then F1 to F24; the letter case of
// the input does not matter.
std::optional<Key> key(std::string_view k) {
  std::string l = lower(k);
  // GTK's name takes the lowercase letter and the shown name the uppercase one: "A" gives "a" and
  // "A".
  if (l.size() == 1 && std::isalnum(static_cast<unsigned char>(l[0])))
    return Key{l, std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(l[0]))))};
  static constexpr struct {
    std::string_view name, sym, shown;
  } kNamed[] = {
      {"space", "space", "Space"},           {"enter", "Return", "Enter"},     {"return", "Return", "Enter"},
      {"tab", "Tab", "Tab"},                 {"escape", "Escape", "Esc"},      {"esc", "Escape", "Esc"},
      {"backspace", "BackSpace", "Backspace"}, {"delete", "Delete", "Delete"}, {"insert", "Insert", "Insert"},
      {"home", "Home", "Home"},              {"end", "End", "End"},            {"pageup", "Page_Up", "Page Up"},
      {"pagedown", "Page_Down", "Page Down"}, {"up", "Up", "Up"},              {"down", "Down", "Down"},
      {"left", "Left", "Left"},              {"right", "Right", "Right"},      {"plus", "plus", "Plus"},
      {"minus", "minus", "Minus"},           {"comma", "comma", "Comma"},      {"period", "period", "Period"},
  };
  for (const auto& named : kNamed)
    if (l == named.name) return Key{std::string(named.sym), std::string(named.shown)};
  // A lone "f" has already been returned as a letter. "f12" builds n as 1, then 12; "f0" and "f25"
  // fail the range test and end in nullopt. The length limit keeps n below 100.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (char c : l.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return Key{fmt::format("F{}", n), fmt::format("F{}", n)};
  }
  return std::nullopt;
}

// The shortcut's modifiers (each once, in the order written) and its key.
struct Parsed {
  std::vector<Modifier> modifiers;
  Key key;
};

Result<Parsed> parse(std::string_view shortcut) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes size() so that a trailing plus still yields an empty last part: for "Ctrl+"
  // the second pass starts at 5, the text's length, and pushes "", which the check after the loop
  // rejects as naming no key.
  while (start <= shortcut.size()) {
    size_t plus = shortcut.find('+', start);
    parts.push_back(shortcut.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty())
    return fail(AppError::msg(fmt::format("\"{}\" names no key", shortcut)));
  Parsed out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier(lower(parts[i]));
    if (!m) return fail(AppError::msg(fmt::format("\"{}\" is not a modifier key", parts[i])));
    // Compared by GTK form rather than by spelling, so "Ctrl+Control+A" keeps one <Control>.
    const bool seen = std::any_of(out.modifiers.begin(), out.modifiers.end(),
                                  [&](const Modifier& held) { return held.gtk == m->gtk; });
    if (!seen) out.modifiers.push_back(*m);
  }
  auto k = key(parts.back());
  if (!k) return fail(AppError::msg(fmt::format("\"{}\" is not a key", parts.back())));
  out.key = std::move(*k);
  return out;
}

}  // namespace

Result<std::string> gtk_accelerator(std::string_view shortcut) {
  BM_TRY(Parsed parsed, parse(shortcut));
  std::string out;
  for (const Modifier& m : parsed.modifiers) out += m.gtk;
  return out + parsed.key.gtk;
}

// "cmd+shift+pageup" becomes "Super+Shift+Page Up". The result is for display only: parse knows
// "pageup" but not "Page Up", so it must not be stored or passed to gtk_accelerator.
std::string shown_accelerator(std::string_view shortcut) {
  auto parsed = parse(shortcut);
  if (!parsed) return std::string(shortcut);
  std::string out;
  for (const Modifier& m : parsed->modifiers) {
    out += m.shown;
    out += '+';
  }
  return out + parsed->key.shown;
}

}  // namespace bm::shell
