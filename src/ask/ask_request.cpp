// One request from settings to closing event.
#include "ask/ask_request.h"

#include "core/log.h"
#include "store/settings_store.h"
#include "store/sources.h"

namespace bm::ask {

namespace {

// Takes one question from the stored settings to the event that closes its channel. The body loads
// settings and sources, picks a back end they permit, creates the sink and hands over to run_ask;
// afterwards its outcome and the sink's state decide whether a closing event is still owed.
std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.ask"); }

}  // namespace

AskScope ask_scope_of(const AskRequest& request) {
  AskScope scope;
  // note_only without a note id falls through to an archive-wide search; a note id without
  // note_only merely becomes the focus.
  if (request.note_only && request.doc_id) {
    scope.note = request.doc_id;
    return scope;
  }
  if (request.filter) scope.filter = *request.filter;
  scope.focus = request.doc_id;
  return scope;
}

void run_ask_request(store::ArchiveDb& archive, const AskRequest& request, const AskChannel& channel,
                     const CancelFlag& cancel, const std::filesystem::path& helper,
                     std::shared_ptr<store::SecretStore> secrets) {
  // Declared outside body because it is read after body returns. It stays empty when settings,
  // permission or readiness fail, and the closing event then goes straight to the channel.
  std::optional<AskEventSink> sink;
  auto body = [&]() -> Status {
    if (cancel.is_set()) return fail(AppError::cancelled());
    store::Settings settings;
    {
      auto lock = archive.lock();
      BM_TRY(settings, store::load_settings(*lock));
    }
    std::vector<store::Source> sources;
    {
      auto lock = archive.lock();
      BM_TRY(sources, store::list_source_rows(*lock));
    }
    BM_TRY(AnswerProviderPtr provider,
           choose_answer_provider(settings, archive_answer_consent(sources), helper, std::move(secrets)));
    BM_TRY_STATUS(provider->check_ready());
    ArchivePassageRetriever retriever(archive, kQuestionPassageLimit);
    AskScope scope = ask_scope_of(request);
    auto label = provider->vendor_label();
    if (label) logger()->info("answering somewhere other than this machine vendor={}", *label);
    sink.emplace(channel, cancel, label, model_label(*provider), &archive);
    return run_ask(request.question, scope, retriever, *provider, *sink, cancel, &archive);
  };
  Status outcome = body();
  // One closing event always goes out: a cancel that came after run_ask's
  // last look made the sink drop "done", and the channel still needs an end.
  if (sink && sink->terminal_sent()) return;
  // Tested ahead of the outcome, so a cancel is not reported as an error. It bypasses the sink,
  // which drops events once the flag is set.
  if (cancel.is_set()) {
    send_ask_event(channel, AskEvent::cancelled());
  } else if (!outcome) {
    send_ask_event(channel, AskEvent::error(outcome.error().message()));
  }
}

}  // namespace bm::ask
