// Start-up of the main program: the offset is captured before any thread
// exists, then the logger is installed, then the shell runs the setup hook and
// delivers the pages' calls to the dispatcher.
#include "app/run_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/app_state.h"
#include "app/compose.h"
#include "core/clock.h"
#include "core/private_temp.h"
#include "core/log.h"
#include "shell/desktop_shell.h"
#include "shell/headless_shell.h"

namespace bm::app {

namespace {
constexpr const char* kVersion = "1.2.0";
constexpr const char* kUsage =
    "Usage: brindlemoor [--headless] [--version]\n"
    "  --headless  run without a window, speaking JSON Lines on stdin/stdout\n"
    "  --version   print the version and exit\n";
}  // namespace

int run_app(int argc, char** argv) {
  capture_local_utc_offset();
  auto launched = std::chrono::steady_clock::now();
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("brindlemoor %s\n", kVersion);
      return 0;
    }
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strncmp(argv[i], "brindlemoor:", 12) != 0) {
      std::fprintf(stderr, "unknown argument: %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // In headless mode stdout carries the JSON Lines replies, so logs go to stderr.
  log::init_logging(headless ? stderr : stdout);
  // What a copy that was killed left in its private temporary folder (a
  // helper's half-written narration, a staged PDF) is nobody's any more.
  if (std::size_t stale = remove_stale_private_temp_dirs(); stale > 0)
    log::get("brindlemoor.app")->info("removed temporary folders left by an ended run folders={}", stale);

  auto states = std::make_shared<StateRegistry>();
  Dispatcher dispatcher;
  std::shared_ptr<shell::Shell> shell;
  if (headless) {
    auto headless_shell = std::make_shared<shell::HeadlessShell>(std::cin, std::cout);
    // At the end of input every wait is stopped at once, so the commands
    // still owed an answer end with it; running answers get their time,
    // also one a command read just before the end has yet to start.
    headless_shell->on_input_end([weak = std::weak_ptr<StateRegistry>(states), &dispatcher] {
      auto registry = weak.lock();
      if (!registry) return;
      if (auto state = registry->get<AppState>("state", "shutdown"); state)
        stop_waits(**state, kAnswerDrainLimit,
                   [&dispatcher](std::chrono::milliseconds limit) { (void)dispatcher.wait_for_tasks_for(limit); });
    });
    shell = std::move(headless_shell);
  } else {
    shell::DesktopOptions options;
    for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
    options.single_instance = shell::single_instance_wanted(std::getenv("BRINDLEMOOR_HOME"));
    shell = shell::make_desktop_shell(shell::default_app_config(), std::move(options));
  }

  bind_program_commands(dispatcher, shell);
  SetupHooks hooks = program_setup_hooks(shell);
  int status = shell->run([&] { return setup_app(*shell, *states, hooks, launched); },
                    [&](shell::IncomingCall call) {
                      return dispatcher.dispatch_command(
                          CommandCall(std::move(call.command), std::move(call.payload),
                                      std::move(call.window), std::move(call.responder),
                                      std::move(call.channels), states,
                                      std::move(call.argument_faults)));
                    });
  // The loop has ended (end of input, or the last window closed): every
  // wait is stopped (a closed window cancels running answers at once; the
  // end of headless input already gave them their time), then every
  // background thread stops and is joined before the process ends.
  {
    auto state = states->get<AppState>("state", "shutdown");
    if (state) stop_waits(**state, std::chrono::milliseconds(0));
    if (auto background = states->get<BackgroundWork>("background", "shutdown"); background)
      (*background)->stop_and_join();
    dispatcher.wait_for_tasks();
    if (state) (*state)->blocking->join_all();
  }
  // The registered services go with the registry: the tool server joins its
  // threads and the archive closes.
  states.reset();
  // The process ends without static destructors, so the private temporary
  // folder is removed here, on every road out (a failed start included).
  remove_private_temp_dir_if_empty();
  // Static destructors are not run: the shell's libraries keep threads of
  // their own. Every reply line is already flushed.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace bm::app
