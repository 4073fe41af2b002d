// Shortcut texts as the settings hold them ("CommandOrControl+Shift+Space")
// turned into GTK's accelerator form. On Linux "Command" is the Super key and
// "CommandOrControl" is Control.
#include <fmt/format.h>

#include <cctype>
#include <optional>

#include "shell/desktop_services.h"

namespace bm::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> modifier(const std::string& m) {
  if (m == "commandorcontrol" || m == "cmdorctrl" || m == "control" || m == "ctrl") return "<Control>";
  if (m == "command" || m == "cmd" || m == "super" || m == "meta") return "<Super>";
  if (m == "shift") return "<Shift>";
  if (m == "alt" || m == "option" || m == "altgr") return "<Alt>";
  return std::nullopt;
}

std::optional<std::string> key(std::string_view k) {
  std::string l = lower(k);
  if (l.size() == 1 && std::isalnum(static_cast<unsigned char>(l[0]))) return l;
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"space", "space"},       {"enter", "Return"},      {"return", "Return"},
      {"tab", "Tab"},           {"escape", "Escape"},     {"esc", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},   {"insert", "Insert"},
      {"home", "Home"},         {"end", "End"},           {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"}, {"up", "Up"},            {"down", "Down"},
      {"left", "Left"},         {"right", "Right"},       {"plus", "plus"},
      {"minus", "minus"},       {"comma", "comma"},       {"period", "period"},
  };
  for (const auto& [name, sym] : kNamed)
    if (l == name) return std::string(sym);
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (char c : l.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return fmt::format("F{}", n);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> gtk_accelerator(std::string_view shortcut) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= shortcut.size()) {
    size_t plus = shortcut.find('+', start);
    parts.push_back(shortcut.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty())
    return fail(AppError::msg(fmt::format("\"{}\" names no key", shortcut)));
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier(lower(parts[i]));
    if (!m) return fail(AppError::msg(fmt::format("\"{}\" is not a modifier key", parts[i])));
    if (out.find(*m) == std::string::npos) out += *m;
  }
  auto k = key(parts.back());
  if (!k) return fail(AppError::msg(fmt::format("\"{}\" is not a key", parts.back())));
  return out + *k;
}

}  // namespace bm::shell
