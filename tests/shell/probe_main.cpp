// A small program that runs the desktop shell with a command sink of its own,
// for the shell's tests: it prints what reaches it as JSON lines on stdout and
// takes orders (emit an event, open or close a window, run a sign-in window)
// as JSON lines on stdin.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include <glib.h>

#include "sources/hidock/hinotes_login_command.h"
#include "sources/inq/inq_login.h"
#include "sources/plaud/plaud_login_command.h"
#include "shell/desktop_services.h"
#include "shell/desktop_shell.h"
#include "store/archive_open.h"
#include "store/launch_upkeep.h"
#include "store/secret_store_memory.h"

namespace bm::shell {
EmbeddedAssets probe_pages();
}

namespace {

std::mutex out_mu;

void print(const bm::Json& line) {
  std::lock_guard lock(out_mu);
  std::cout << bm::json_text(line) << std::endl;
}

std::string option(int argc, char** argv, const char* name, const char* fallback = "") {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

bool has_flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

std::vector<std::string> texts(const bm::Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The shell as the sign-in sees it, printing every navigation its handler
// decides on.
class PrintingWindows final : public bm::WindowHost {
 public:
  explicit PrintingWindows(bm::WindowHost& inner) : inner_(inner) {}
  bm::Status open_window(const bm::WindowRequest& request) override {
    bm::WindowRequest r = request;
    if (r.on_navigation)
      r.on_navigation = [decide = r.on_navigation, label = r.label](const std::string& to, const std::string& from) {
        bool allowed = decide(to, from);
        print(bm::Json{{"navigation", to}, {"current", from}, {"allowed", allowed}, {"window", label}});
        return allowed;
      };
    return inner_.open_window(r);
  }
  bm::Status hide_window(std::string_view label) override { return inner_.hide_window(label); }
  bool has_window(std::string_view label) const override { return inner_.has_window(label); }
  bm::Status close_window(std::string_view label) override { return inner_.close_window(label); }

 private:
  bm::WindowHost& inner_;
};

// A real archive in the order's "data" folder with the built-in sources the
// sign-ins switch.
bm::Result<bm::store::ArchiveDbPtr> sign_in_archive(const bm::Json& order) {
  using namespace bm;
  BM_TRY(auto db, store::open_archive_in(order.value("data", "")));
  auto lock = db->lock();
  for (auto kind : {store::SourceKind::Plaud, store::SourceKind::HiDock, store::SourceKind::HiDockUsb,
                    store::SourceKind::Inq})
    BM_TRY_STATUS(store::ensure_built_in_source(*lock, kind, 0));
  return db;
}

// Prints what a sign-in answered, the secret it left and whether its source
// is on: {"<key>": tag, "answer", "error", "token", "enabled"}.
void print_sign_in(const char* key, const bm::Json& order, const bm::Result<bm::Json>& answer,
                   bm::store::SecretStore& secrets, bm::store::Vendor vendor, bm::store::ArchiveDb& db,
                   const std::string& source_id) {
  using namespace bm;
  auto token = store::read_secret(secrets, vendor);
  Json line{{key, order.value("tag", 0)}, {"answer", answer ? *answer : Json(nullptr)},
            {"error", answer ? Json(nullptr) : Json(answer.error().message())},
            {"token", token ? Json(*token) : Json(nullptr)}};
  auto lock = db.lock();
  auto enabled = lock->query_text("SELECT enabled FROM sources WHERE id = '" + source_id + "'");
  line["enabled"] = enabled && *enabled && **enabled == "1";
  print(line);
}

// The sign-in commands against a real archive in `data` and a keyring in
// memory, each printing its outcome; the services' https addresses and the
// certificate that signs them come with the order.
void run_plaud_login(bm::WindowHost& shell, const bm::Json& order) {
  using namespace bm;
  auto db = sign_in_archive(order);
  if (!db) return print(Json{{"plaud", order.value("tag", 0)}, {"error", db.error().message()}});
  auto secrets = std::make_shared<store::MemorySecretStore>();
  ingest::PlaudLoginEnv env;
  env.db = *db;
  env.secrets = secrets;
  env.addresses.web_origins = texts(order["origins"]);
  env.addresses.sign_in_page = order.value("signIn", "");
  env.addresses.handover_host = order.value("handover", "");
  PrintingWindows windows(shell);
  auto answer = ingest::plaud_login_start(windows, env);
  print_sign_in("plaud", order, answer, *secrets, store::Vendor::Plaud, **db, "plaud");
}

void run_hinotes_login(bm::WindowHost& shell, const bm::Json& order) {
  using namespace bm;
  auto db = sign_in_archive(order);
  if (!db) return print(Json{{"hinotes", order.value("tag", 0)}, {"error", db.error().message()}});
  auto secrets = std::make_shared<store::MemorySecretStore>();
  ingest::HiDockCommandEnv env;
  env.db = *db;
  env.secrets = secrets;
  env.addresses = ingest::HiNotesAddresses{order.value("base", ""), order.value("handover", "")};
  if (order.contains("ca")) env.client.ca_file = order.value("ca", "");
  PrintingWindows windows(shell);
  auto answer = ingest::hidock_login_start(windows, env);
  print_sign_in("hinotes", order, answer, *secrets, store::Vendor::Hidock, **db, "hi-dock");
}

void run_inq_login(bm::WindowHost& shell, const bm::Json& order) {
  using namespace bm;
  auto db = sign_in_archive(order);
  if (!db) return print(Json{{"inq", order.value("tag", 0)}, {"error", db.error().message()}});
  auto secrets = std::make_shared<store::MemorySecretStore>();
  ingest::InqSessionEnv env;
  env.secrets = secrets;
  env.addresses.web_app = order.value("webApp", "");
  env.addresses.data_service = order.value("dataService", "");
  env.addresses.issuer = order.value("issuer", "");
  env.addresses.identity_provider = order.value("identityProvider", "");
  env.addresses.handoff_host = order.value("handover", "");
  env.auth_client = ingest::inq_auth_client_options();
  if (order.contains("ca")) env.auth_client.ca_file = order.value("ca", "");
  PrintingWindows windows(shell);
  auto answer = ingest::inq_login_start(windows, **db, env);
  print_sign_in("inq", order, answer, *secrets, store::Vendor::Inq, **db, "inq");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bm;
  const char* filter = std::getenv("BRINDLEMOOR_LOG");
  log::init_logging(log::LogOptions{filter ? std::optional<std::string>(filter) : std::nullopt,
                                    std::string("1"), stderr});
  shell::DesktopOptions options;
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  options.single_instance = shell::single_instance_wanted(std::getenv("BRINDLEMOOR_HOME"));
  options.executable = "/proc/self/exe";
  if (option(argc, argv, "--pages") == "test") options.pages = shell::probe_pages();
  // "--trust host=cert.pem": the test's https pages.
  if (std::string trust = option(argc, argv, "--trust"); trust.find('=') != std::string::npos)
    options.trusted_certificates.emplace_back(trust.substr(0, trust.find('=')), trust.substr(trust.find('=') + 1));

  std::string answer = option(argc, argv, "--answer", "Probe Source");
  std::string asset_root = option(argc, argv, "--asset-root");
  std::string fail_setup = option(argc, argv, "--fail-setup");
  Json config = Json::object();
  if (auto text = parse_json_strict(option(argc, argv, "--page-config", "{}")); text) config = *text;

  auto shell = shell::make_desktop_shell(shell::default_app_config(), options);
  shell::Shell* sh = shell.get();

  auto setup = [&]() -> Status {
    if (!fail_setup.empty()) return fail(AppError::msg(fail_setup));
    if (!asset_root.empty()) BM_TRY_STATUS(sh->allow_asset_root(asset_root));
    if (has_flag(argc, argv, "--glib-messages")) {
      g_log("Gtk", G_LOG_LEVEL_WARNING, "probe warning %d", 1);
      g_log("Gtk", G_LOG_LEVEL_INFO, "probe info %d", 2);
      g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "probe message %d", 3);
    }
    print(Json{{"setup", true}, {"pid", static_cast<int>(::getpid())}});
    (void)sh->show_window("main");
    // Orders from the test arrive on stdin once the loop runs.
    std::thread([sh] {
      std::string line;
      while (std::getline(std::cin, line)) {
        auto order = parse_json_strict(line);
        if (!order || !order->is_object()) continue;
        std::string op = order->value("op", "");
        if (op == "emit") {
          std::optional<std::string> target;
          if ((*order)["target"].is_string()) target = (*order)["target"].get<std::string>();
          auto s = sh->emit(order->value("event", ""), target, (*order)["payload"]);
          print(Json{{"emitted", s.has_value()}});
        } else if (op == "shortcut") {
          std::string accel = order->value("accelerator", "");
          auto* services = dynamic_cast<shell::DesktopServices*>(sh);
          auto s = services->register_global_shortcut(
              accel, [accel] { print(Json{{"shortcut-pressed", accel}}); });
          print(Json{{"shortcut", accel}, {"error", s ? Json(nullptr) : Json(s.error().message())}});
        } else if (op == "print") {
          // Called off the main loop, as the command thread calls it.
          auto* services = dynamic_cast<shell::DesktopServices*>(sh);
          auto s = services->print_window(order->value("label", ""));
          print(Json{{"printed", order->value("label", "")},
                     {"error", s ? Json(nullptr) : Json(s.error().message())}});
        } else if (op == "hide") {
          auto s = sh->hide_window(order->value("label", ""));
          print(Json{{"hidden", s.has_value()}});
        } else if (op == "open") {
          WindowRequest req;
          req.label = order->value("label", "");
          req.url = order->value("url", "index.html");
          req.title = req.label;
          int tag = order->value("tag", 0);
          if (order->contains("script"))
            req.page_script = PageScript{order->value("script", ""), order->value("world", "")};
          if (order->contains("deny"))
            req.on_navigation = [label = req.label, deny = texts((*order)["deny"])](const std::string& to,
                                                                                  const std::string& from) {
              bool allowed = true;
              for (const auto& prefix : deny) allowed = allowed && !to.starts_with(prefix);
              print(Json{{"navigation", to}, {"current", from}, {"allowed", allowed}, {"window", label}});
              return allowed;
            };
          req.on_closed = [label = req.label, tag] { print(Json{{"closed", label}, {"tag", tag}}); };
          auto s = sh->open_window(req);
          print(Json{{"opened", s.has_value()}});
        } else if (op == "close") {
          auto s = sh->close_window(order->value("label", ""));
          print(Json{{"closing", order->value("label", "")}, {"ok", s.has_value()}});
        } else if (op == "has") {
          std::string label = order->value("label", "");
          print(Json{{"has", label}, {"open", sh->has_window(label)}, {"ask", order->value("ask", 0)}});
        } else if (op == "plaud-login") {
          std::thread([sh, order = *order] { run_plaud_login(*sh, order); }).detach();
        } else if (op == "hinotes-login") {
          std::thread([sh, order = *order] { run_hinotes_login(*sh, order); }).detach();
        } else if (op == "inq-login") {
          std::thread([sh, order = *order] { run_inq_login(*sh, order); }).detach();
        }
      }
    }).detach();
    return {};
  };

  auto commands = [&](shell::IncomingCall call) -> bool {
    print(Json{{"command", call.command}, {"window", call.window}});
    const Json* args = std::get_if<Json>(&call.payload);
    if (call.command == "sources_list") {
      call.responder(true, Json::array({Json{{"name", answer}}}));
    } else if (call.command == "probe_config") {
      call.responder(true, config);
    } else if (call.command == "probe_report") {
      print(Json{{"report", args ? *args : Json(nullptr)}, {"window", call.window}});
      call.responder(true, Json(nullptr));
    } else if (call.command == "probe_bytes") {
      auto* bytes = std::get_if<BytesPayload>(&call.payload);
      call.responder(true, Json(bytes ? static_cast<int64_t>(bytes->bytes.size()) : -1));
    } else if (call.command == "probe_stream") {
      int64_t channel = args ? args->value("channel", int64_t{-1}) : -1;
      int count = args ? args->value("count", 0) : 0;
      // Streams from another thread, as long-running commands do.
      std::thread([call = std::move(call), channel, count] {
        for (int i = 0; i < count; ++i) call.channels->send(channel, Json{{"seq", i}});
        call.responder(true, Json("streamed"));
      }).detach();
    } else if (call.command == "probe_faults") {
      Json faults = Json::object();
      for (const auto& [key, fault] : call.argument_faults) faults[key] = fault;
      call.responder(true, faults);
    } else if (call.command == "probe_fail") {
      call.responder(false, Json("database: disk I/O error"));
    } else {
      return false;
    }
    return true;
  };

  return shell->run(setup, commands);
}
