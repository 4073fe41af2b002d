// Dispatch on the subcommand word. Each row of the table is one subcommand;
// adding one is adding its row.
#include "helper/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "helper/answer.h"
#include "helper/capabilities.h"
#include "helper/mcp_bridge.h"
#include "helper/output_file.h"
#include "helper/parent_watch.h"
#include "helper/pdf_page.h"
#include "helper/pdf_text.h"
#include "helper/record_command.h"
#include "helper/reply.h"
#include "helper/rtf_text.h"
#include "helper/speak_command.h"
#include "helper/text_pdf.h"
#include "helper/vision_ocr.h"

namespace bm::helper {
namespace {

constexpr Subcommand kSubcommands[] = {
    {"capabilities", run_capabilities},
    {"vision-ocr", run_vision_ocr},
    {"pdf-page", run_pdf_page},
    {"pdf-text", run_pdf_text},
    {"answer", run_answer},
    {"record", record_subcommand, true, true},
    {"speak", speak_subcommand},
    {"rtf-text", run_rtf_text},
    {"mcp-bridge", run_mcp_bridge},
    {"text-pdf", run_text_pdf},
};

constexpr std::string_view kUsage =
    "usage: brindlemoor-helper "
    "<capabilities|vision-ocr|pdf-page|pdf-text|answer|record|speak|rtf-text|mcp-bridge|text-pdf>";

void silence_stderr() {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup2(null_fd, STDERR_FILENO);
  ::close(null_fd);
}

}  // namespace

int run_helper(int argc, char** argv, const Platform& platform) {
  // A reader that goes away must not kill us in the middle of a write; writes
  // then fail and the body finishes normally.
  ::signal(SIGPIPE, SIG_IGN);
  ParentWatch parent_watch;
  Invocation inv;
  inv.platform = &platform;
  for (int i = 0; i < argc; ++i) inv.argv.emplace_back(argv[i]);
  if (argc < 2) {
    silence_stderr();
    return fail(kUsage);
  }
  const std::string word = inv.argv[1];
  inv.args.assign(inv.argv.begin() + 2, inv.argv.end());
  for (const Subcommand& sub : kSubcommands) {
    if (sub.name != word) continue;
    if (!sub.keeps_stderr) silence_stderr();
    if (!sub.own_signals) remove_part_files_on_termination();
    return sub.body(inv);
  }
  silence_stderr();
  return fail(fmt::format("unknown command: {}", word));
}

}  // namespace bm::helper
