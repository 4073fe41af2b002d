// The program as it runs on a desktop (the GTK shell, the whole setup and
// every command), with one addition for the tests: requests in the headless
// JSON Lines form on stdin reach the same command sink the page's calls do,
// and their answers come back on stdout. Logs go to stderr.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/compose.h"
#include "app/setup.h"
#include "core/clock.h"
#include "core/log.h"
#include "shell/desktop_shell.h"

namespace {

std::mutex out_mu;

void print(const bm::Json& line) {
  std::lock_guard lock(out_mu);
  std::cout << bm::json_text(line) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bm;
  capture_local_utc_offset();
  log::init_logging(stderr);
  shell::DesktopOptions options;
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  options.single_instance = shell::single_instance_wanted(std::getenv("BRINDLEMOOR_HOME"));
  std::shared_ptr<shell::Shell> sh = shell::make_desktop_shell(shell::default_app_config(), std::move(options));
  auto states = std::make_shared<app::StateRegistry>();
  app::Dispatcher dispatcher;
  app::bind_program_commands(dispatcher, sh);
  app::SetupHooks hooks = app::program_setup_hooks(sh);
  shell::CommandSink sink = [&](shell::IncomingCall call) {
    return dispatcher.dispatch_command(app::CommandCall(std::move(call.command), std::move(call.payload),
                                                        std::move(call.window), std::move(call.responder),
                                                        std::move(call.channels), states,
                                                        std::move(call.argument_faults)));
  };
  int status = sh->run(
      [&]() -> Status {
        BM_TRY_STATUS(app::setup_app(*sh, *states, hooks));
        print(Json{{"ready", true}});
        std::thread([&sink] {
          std::string line;
          while (std::getline(std::cin, line)) {
            auto req = parse_json_strict(line);
            if (!req || !req->is_object()) continue;
            Json id = (*req)["id"];
            shell::IncomingCall call;
            call.command = req->value("cmd", "");
            call.payload = req->contains("args") ? (*req)["args"] : Json::object();
            call.window = "main";
            call.responder = [id](bool ok, const Json& payload) {
              print(Json{{"id", id}, {ok ? "ok" : "error", payload}});
            };
            if (!sink(std::move(call))) print(Json{{"id", id}, {"error", "no such command"}});
          }
        }).detach();
        return {};
      },
      sink);
  std::fflush(nullptr);
  std::_Exit(status);
}
