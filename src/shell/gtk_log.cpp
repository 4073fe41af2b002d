// GLib, GTK and WebKit messages go into the program's logger under the targets
// "glib", "gtk" and "webkit", so the same filter governs them (warn by default).
#include <glib.h>

#include <cstring>
#include <mutex>

#include "core/log.h"
#include "shell/gtk_shell.h"

namespace bm::shell {

namespace {

// Feeds GLib's structured log records into the program's loggers. The writer picks the domain and
// message out of a record's fields, chooses a logger by the domain's prefix and maps the GLib
// level to an spdlog one. A record without a domain goes to "glib".
const char* target_of(const char* domain) {
  if (!domain) return "glib";
  if (g_str_has_prefix(domain, "Gtk") || g_str_has_prefix(domain, "Gdk")) return "gtk";
  if (g_str_has_prefix(domain, "WebKit") || g_str_has_prefix(domain, "JSC")) return "webkit";
  return "glib";
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  const char* domain = nullptr;
  const char* message = "";
  for (gsize i = 0; i < n; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = static_cast<const char*>(fields[i].value);
  }
  auto logger = log::get(target_of(domain));
  spdlog::level::level_enum lvl = spdlog::level::debug;
  // Tested from the gravest level down, since the flags are a bit mask; what matches none of them
  // stays at debug.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    lvl = spdlog::level::err;
  else if (level & G_LOG_LEVEL_WARNING)
    lvl = spdlog::level::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    lvl = spdlog::level::info;
  if (domain)
    logger->log(lvl, "{}: {}", domain, message ? message : "");
  else
    logger->log(lvl, "{}", message ? message : "");
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() {
  static std::once_flag once;
  // GLib accepts a writer function only once per process, so repeated calls must not reach it.
  std::call_once(once, [] { g_log_set_writer_func(writer, nullptr, nullptr); });
}

}  // namespace bm::shell
