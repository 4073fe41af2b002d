// Wiring of subsystems into setup and the command table.
#include "app/compose.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/command_binding.h"
#include "app/archive_changed.h"
#include "app/duration_repair.h"
#include "app/export_bindings.h"
#include "app/library_bindings.h"
#include "app/library_upkeep_bindings.h"
#include "app/library_args.h"
#include "app/quick_add.h"
#include "app/recorder_bindings.h"
#include "app/inq_bindings.h"
#include "app/plaud_bindings.h"
#include "app/hidock_bindings.h"
#include "app/import_bindings.h"
#include "app/remarkable_bindings.h"
#include "app/settings_bindings.h"
#include "app/source_bindings.h"
#include "ask/ask_request.h"
#include "ask/capabilities.h"
#include "ask/summaries.h"
#include "audio/machine_profile.h"
#include "audio/narrate_job.h"
#include "audio/model_download_job.h"
#include "audio/provider_catalogue.h"
#include "audio/provider_factory.h"
#include "audio/recording_files.h"
#include "audio/transcribe_commands.h"
#include "audio/transcribe_job.h"
#include "audio/waveform_job.h"
#include "core/ids.h"
#include "core/log.h"
#include "net/shared_client.h"
#include "export/export_run.h"
#include "export/export_scheduling.h"
#include "ingest/ingest_job.h"
#include "ingest/inq_snapshot.h"
#include "ingest/source_registry.h"
#include "ink/ink_commands.h"
#include "ink/ink_job.h"
#include "ink/ink_job_services.h"
#include "jobs/queue_commands.h"
#include "jobs/queue_recovery.h"
#include "jobs/workers.h"
#include "mcp/mcp_commands.h"
#include "search/chunker_slot.h"
#include "search/embed_job.h"
#include "search/embedder_install.h"
#include "search/index_sweep.h"
#include "search/local_embedder.h"
#include "search/search_command.h"
#include "search/vector_arm.h"
#include "search/vector_store.h"
#include "shell/desktop_services.h"
#include "sources/source_adapters.h"
#include "store/backup_exclusion.h"
#include "store/data_dir.h"
#include "store/launch_upkeep.h"
#include "store/secrets.h"
#include "store/settings_store.h"

namespace bm::app {

// Joins the subsystems into one program: it fills the setup hooks for recovery, workers and the
// tool server, and binds handlers to command names. Closures that outlive these functions capture
// shared pointers or have AppState handed to them per call. The chunker slot and the embedder
// installer are function statics made on first use, which is how startup, the index sweep, the
// download job and the upkeep and settings commands reach the same instances. A bad argument ends
// a handler before its work begins; a failed binding ends the program.
std::shared_ptr<search::ChunkerSlot> program_chunker_slot() {
  static auto slot = std::make_shared<search::ChunkerSlot>();
  return slot;
}

// The program's embedder installations, one at a time on a thread of their own.
std::shared_ptr<search::EmbedderInstaller> program_embedder_installer() {
  // The lambda runs once, on the first call, and C++ makes other threads wait for it. Startup, a
  // settings change and a finished model download therefore all work with one installer and one
  // set of services.
  static auto installer = [] {
    search::InstallServices services;
    services.secrets = store::system_secret_store();
    services.models_dir = [] { return store::models_dir(); };
    services.load_local = [](const search::EmbedModelSpec& spec,
                             const std::filesystem::path& models) -> Result<search::EmbedderHandle> {
      BM_TRY(auto loaded, search::load_local_embedder(spec, models));
      return search::EmbedderHandle(std::move(loaded));
    };
    return std::make_shared<search::EmbedderInstaller>(std::move(services));
  }();
  return installer;
}

// The model download job's services: the program's models folder, the shared
// client for whisper files, and the embedder installation for a new local model.
audio::ModelDownloadServices program_model_download_services() {
  audio::ModelDownloadServices services;
  services.models_dir = [] { return store::models_dir(); };
  services.download_client = &net::shared_download_client();
  services.install_embedder = [](store::ArchiveDb& db) -> Status {
    store::Settings settings;
    {
      // The inner scope drops the archive lock as soon as the settings are read. install_embedder
      // is given the archive itself, not this connection, and must not start while the lock is
      // still held here.
      auto lock = db.lock();
      BM_TRY(settings, store::load_settings(*lock));
    }
    // With another provider chosen, a downloaded local model changes nothing about the embedder,
    // and that counts as success.
    if (settings.embed_provider != store::EmbedProviderKind::Local) return {};
    // Installs on the calling thread with the installer's services instead of scheduling it, so a
    // failure comes back to the caller as this status.
    BM_TRY_STATUS(search::install_embedder(db, program_embedder_installer()->services()));
    return {};
  };
  return services;
}

SetupHooks program_setup_hooks(const std::shared_ptr<shell::Shell>& shell) {
  SetupHooks hooks;
  hooks.set_backup_exclusion = [](bool exclude) { return store::set_backup_exclusion(exclude); };
  hooks.repair_missing_durations = repair_missing_durations;
  hooks.recover_interrupted_recordings = [](const store::ArchiveDbPtr& db, const std::filesystem::path& media,
                                            const std::filesystem::path& recordings,
                                            StateRegistry& states) -> Result<size_t> {
    // Filled by the recovery call with recordings it reports as in use. When there are some, they
    // move into a LateRecordingImports object that the state registry keeps alive; the returned
    // count is only of what was recovered now.
    std::vector<std::filesystem::path> in_use;
    size_t recovered = audio::recover_interrupted_recordings(*db, media, recordings, &in_use).size();
    if (!in_use.empty()) states.manage(std::make_shared<audio::LateRecordingImports>(db, media, std::move(in_use)));
    return recovered;
  };
  hooks.register_clip_shortcut = [shell](const std::string& shortcut) {
    // The cast gives null when the shell offers no desktop services, and register_clip_shortcut is
    // handed that null along with the shell.
    return register_clip_shortcut({*shell, dynamic_cast<shell::DesktopServices*>(shell.get())}, shortcut);
  };
  hooks.load_settings = [](store::ArchiveDb& db) -> Result<SetupSettings> {
    // The lock lasts until the hook returns, so the settings are read in full under it. Only the
    // three values setup needs are copied out.
    auto lock = db.lock();
    BM_TRY(store::Settings s, store::load_settings(*lock));
    return SetupSettings{s.time_machine_backup, s.clip_shortcut_enabled, s.clip_shortcut};
  };
  hooks.start_workers = [shell](store::ArchiveDbPtr db, std::filesystem::path media,
                                std::shared_ptr<jobs::WorkerStop> stop)
      -> Result<std::unique_ptr<jobs::WorkerSet>> {
    // env is filled first because the services and registries below copy its archive pointer and
    // media folder; moving this block down would hand them empty values.
    jobs::WorkerEnv env;
    env.db = std::move(db);
    env.media_dir = std::move(media);
    env.stop = std::move(stop);
    env.notify_archive_changed = ArchiveChangedNotifier(shell);
    // The slot filled by install_chunker is the one the index sweep below reads and the library
    // upkeep commands receive, so installing once reaches all of them.
    auto chunker = program_chunker_slot();
    jobs::StartupServices services;
    services.install_chunker = [chunker] { chunker->install(search::standard_chunker()); };
    auto installer = program_embedder_installer();
    // A copy of the shared pointer for the two closures below, which run after this function's env
    // may be gone.
    auto db_for_install = env.db;
    // Two ways to the same installation: this one does the work on the calling thread and returns
    // its status, while schedule_embedder_install only hands the archive to the installer's own
    // thread.
    services.install_embedder = [installer, db_for_install] {
      return search::install_embedder(*db_for_install, installer->services());
    };
    services.schedule_embedder_install = [installer, db_for_install] { installer->schedule(db_for_install); };
    services.prune_orphan_vectors = [](store::ArchiveDb& db) { return search::prune_orphan_vectors(db); };
    services.export_rules = export_::make_export_scheduling();
    // The scheduler and the ingest worker each keep a registry of their own.
    services.sources = std::make_shared<ingest::IngestSources>(std::make_shared<ingest::SourceRegistry>(
        env.db, env.media_dir, sources::build_source_adapters()));
    jobs::JobBodies bodies;
    auto ingest_registry = std::make_shared<ingest::SourceRegistry>(env.db, env.media_dir,
                                                                    sources::build_source_adapters());
    bodies.ingest = [ingest_registry](const jobs::WorkerEnv& worker_env) {
      return ingest::run_ingest_job(*ingest_registry, &worker_env);
    };
    // A weak pointer, so the stop hook does not keep the registry alive by itself. If the registry
    // is already gone there are no jobs to stop and the call does nothing.
    bodies.stop_ingest = [weak = std::weak_ptr<ingest::SourceRegistry>(ingest_registry)] {
      if (auto registry = weak.lock()) registry->stop_jobs();
    };
    bodies.export_rule = export_::export_job_body();
    bodies.waveform = audio::run_waveform_job;
    bodies.narrate = audio::narrate_job_body(audio::narrate_services(store::system_secret_store()));
    bodies.ink = ink::ink_job_body(ink::program_ink_job_services(store::system_secret_store()));
    bodies.ink_close_failure = ink::close_ink_job_failure;
    // The services are built once, when the workers start, and the closure reuses them for each
    // download job.
    bodies.download = [services = program_model_download_services()](const jobs::WorkerEnv& worker_env) {
      return audio::run_model_download(worker_env, services);
    };
    bodies.transcribe = audio::transcribe_worker_body(
        {.make_provider = audio::program_provider_factory(store::system_secret_store())});
    search::EmbedJobServices embed_services;
    // The job's own copy of the installed catalogue model.
    embed_services.load_local = [](const std::string& model_id) -> Result<search::EmbedderHandle> {
      // The folder is resolved before the catalogue is searched, so a failure there is reported
      // even for an unknown model id. An id that no catalogue entry carries ends in the not-found
      // error below, with the id as its subject.
      BM_TRY(auto models, store::models_dir());
      for (const auto& spec : search::embed_model_catalogue())
        if (spec.id == model_id) {
          BM_TRY(auto loaded, search::load_local_embedder(spec, models));
          return search::EmbedderHandle(std::move(loaded));
        }
      return fail(AppError::not_found(model_id));
    };
    // Both embed bodies share this one worker, so whatever it keeps between calls is common to the
    // step before a claim and the run itself. Giving each body its own would separate the two.
    auto embed = std::make_shared<search::EmbedWorker>(std::move(embed_services));
    bodies.embed = [embed](const jobs::Job& job, const jobs::WorkerEnv& e) { return embed->run(job, e); };
    bodies.embed_before_claim = [embed](const jobs::WorkerEnv& e) { return embed->before_claim(e); };
    // The memo lets an idle archive go unread between sweeps.
    bodies.index_sweep = [chunker, memo = std::make_shared<search::IndexSweepMemo>()](
                             const jobs::WorkerEnv& e) -> Result<bool> {
      // A sweep error leaves here, before any vectors are read ahead and before the idle decision.
      // The memo is shared with the closure's later turns; the stop flag is passed on to both
      // calls.
      BM_TRY(bool swept, search::run_index_sweep(*e.db, *chunker, memo.get(), e.stop.get()));
      // Any turn that finds it wanted reads the meaning arm's copy of the
      // vectors, out of the lock, so that the searches after a launch or a
      // change of model do not wait for it: read only on an idle turn, it
      // waited out the upkeep after a relaunch, and searches re-ranked deep
      // word-arm candidates meanwhile.
      search::read_vectors_ahead(*e.db, *e.stop);
      // With swept true the turn reports work done. With swept false and the memo not moving it
      // reports false at once. With swept false and the memo moving it idles for
      // kSweepWhileWriting and then reports true, as if it had worked.
      if (swept || !memo->moving()) return swept;
      // Something is writing (an import): the next notes are a moment away,
      // not an idle wait.
      e.idle(search::kSweepWhileWriting);
      return true;
    };
    return std::make_unique<jobs::WorkerSet>(jobs::start_workers(env, services, bodies));
  };
  hooks.launch_warm_up = [](AppState& state) {
    // Both pointers are dereferenced, so the state's archive and warm_start must be set before
    // this hook runs.
    return store::launch_warm_up(*state.archive, *state.warm_start);
  };
  hooks.start_tool_server = [](StateRegistry& states, std::shared_ptr<AppState> state) {
    auto server = std::make_shared<mcp::McpServer>(store::system_secret_store());
    // Registered before the launch, so a tool server command that arrives while the server is
    // starting already finds it in the registry.
    states.manage(server);
    server->launch(state->archive);
  };
  return hooks;
}

void bind_checked(Dispatcher& d, std::string_view name, Handler h, Wait wait, Order order) {
  // Whatever reason bind gives, the outcome is the same: log it, print it, abort. A mistaken name
  // therefore shows when the commands are bound, not when a user first calls it.
  if (auto s = d.bind(name, std::move(h), wait, order); !s) {
    log::get("brindlemoor.app")->critical("command binding failed command={} error={}", name,
                                          s.error().message());
    // Printed as well as logged, because abort follows directly and unwinds nothing.
    fmt::print(stderr, "command binding failed for {}: {}\n", name, s.error().message());
    std::abort();
  }
}

namespace {

// Handlers that need the shell capture the shared pointer by value, since they run long after this
// function and its reference parameter are gone.
void bind_queue_commands(Dispatcher& d, const std::shared_ptr<shell::Shell>& shell) {
  bind_checked(d, "jobs_active", with_state([](CommandCall&, AppState& s) {
                 return jobs::jobs_active(*s.archive);
               }));
  bind_checked(d, "job_get", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("jobId"));
                 return jobs::job_get(*s.archive, id);
               }));
  // A negative limit must never reach SQL as "no limit": it is refused as a count.
  bind_checked(d, "jobs_recent", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto limit, c.opt_count("limit"));
                 return jobs::jobs_recent(*s.archive, limit);
               }));
  bind_checked(d, "job_cancel", with_state([shell](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("jobId"));
                 // A cancelled conversion, queued or running, settles its note at once.
                 auto settle = [](store::Connection& conn, const jobs::Job& job) {
                   // Works on the connection it is given instead of locking the archive itself, so
                   // job_cancel decides when and on which connection the note is settled.
                   return ink::settle_cancelled_ink_job(conn, job, jobs::system_clock());
                 };
                 return jobs::job_cancel(*s.archive, id, *shell, jobs::system_clock(), settle);
               }));
  // Dismissing jobs may free inq refresh snapshots nobody names any more.
  auto pending_files = [](AppState& s) -> jobs::PendingFilePruner {
    // The pruner holds a plain reference to the state. That is enough while the dismiss command
    // runs, because with_state keeps the state's shared pointer until the handler returns; it must
    // not be stored for later.
    return [&s]() -> Status {
      // Only the success or failure of the pruning goes back to the dismiss command; the report's
      // contents are dropped.
      BM_TRY(auto report, ingest::prune_inq_pending_files(s.media_folder, *s.archive));
      (void)report;
      return {};
    };
  };
  bind_checked(d, "job_dismiss", with_state([pending_files](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("jobId"));
                 return jobs::job_dismiss(*s.archive, id, pending_files(s));
               }));
  bind_checked(d, "jobs_dismiss_finished", with_state([pending_files](CommandCall&, AppState& s) {
                 return jobs::jobs_dismiss_finished(*s.archive, pending_files(s));
               }));
  // Worked out once at binding and copied into the handler, so each queue_recover call sees the
  // same set of kinds without building the adapters again.
  auto synced = ingest::synced_kinds(sources::build_source_adapters());
  bind_checked(d, "queue_recover", with_state([shell, synced](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("jobId"));
                 BM_TRY(auto action, c.named<jobs::RecoveryAction>("action", jobs::parse_recovery_action));
                 return jobs::queue_recover(*s.archive, id, action, synced, *shell, *shell);
               }));
  // Needs only the shell, so it is bound without with_state and does not fetch AppState.
  bind_checked(d, "queue_window_open", [shell](CommandCall&) { return jobs::queue_window_open(*shell); });
}

void bind_audio_commands(Dispatcher& d) {
  bind_checked(d, "transcribe_document", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 BM_TRY(auto priority, c.opt_integer("priority"));
                 return audio::transcribe_document(*s.archive, doc, priority);
               }));
  bind_checked(d, "transcribe_documents", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto docs, c.text_list("docIds"));
                 return audio::transcribe_documents(*s.archive, docs);
               }));
  bind_checked(d, "providers_list", [](CommandCall&) -> Result<Json> { return audio::providers_list(); });
  bind_checked(d, "model_download", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 // Read as plain text and parsed here rather than through named, so a bad kind
                 // gives its own message: "foo" answers "unknown model kind foo", without the
                 // invalid args prefix. It is checked before modelId, so a call with both wrong
                 // hears about the kind.
                 BM_TRY(auto kind_text, c.text("kind"));
                 auto kind = audio::parse_model_kind(kind_text);
                 if (!kind) return fail(AppError::msg(fmt::format("unknown model kind {}", kind_text)));
                 BM_TRY(auto id, c.text("modelId"));
                 BM_TRY(Channel channel, c.channel("channel"));
                 // The lambda owns a copy of the channel, so progress can still be sent after the
                 // command has answered with the job id. The channel only carries messages; the id
                 // is the command's result.
                 BM_TRY(auto job_id, audio::queue_model_download(*s.archive, program_model_download_services(), *kind,
                                                                 id, [channel](const Json& m) { channel.send(m); }));
                 return Json(job_id);
               }));
  bind_checked(d, "models_list", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 return audio::models_list(*s.archive, program_model_download_services());
               }));
  bind_checked(d, "machine_capabilities", [](CommandCall&) -> Result<Json> {
    return audio::machine_capabilities(store::locate_helper_program());
  });
  bind_checked(d, "machine_report", [](CommandCall&) -> Result<Json> {
    // Never fails: a data folder that cannot be made reports 0 bytes free.
    auto models = store::models_dir();
    audio::MachineReport report;
    report.profile = audio::measure_machine(store::locate_helper_program(),
                                            models ? *models : std::filesystem::path());
    // The advice is computed from the profile measured just above, so the two steps must stay in
    // this order.
    report.recommendation = audio::advise_models(report.profile, audio::built_model_sources());
    return audio::serialize_machine_report(report);
  });
}

void bind_ink_commands(Dispatcher& d) {
  bind_checked(d, "ink_convert", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 // An absent or null tier reaches ink_convert as an empty optional. A tier the
                 // reader rejects is an invalid args error, and no conversion is requested.
                 BM_TRY(auto tier, c.opt_named<store::InkTier>("tier", store::deserialize_ink_tier));
                 BM_TRY(auto id, ink::ink_convert(*s.archive, doc, tier));
                 return Json(std::move(id));
               }));
}

// A search takes tens of milliseconds at 100,000 notes, and with the user's
// own server it waits on the query's embedding: it runs beside the commands
// sent meanwhile, one search at a time, so the page typing a query gets its
// answers in the order it asked.
void bind_search_commands(Dispatcher& d) {
  // AsSent keeps searches in the order the page sent them. With Order::Any, the default, a slow
  // answer to an early query could arrive after the answer to a later one and replace it on the
  // page.
  bind_checked(
      d, "search", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
        BM_TRY(auto query, c.text("query"));
        BM_TRY(auto filter, library_filter_arg(c));
        BM_TRY(auto limit, c.opt_count("limit"));
        return search::search_command(*s.archive, query, filter, limit);
      }),
      Wait::Short, Order::AsSent);
}

// ask_start registers the request and starts its worker on the blocking pool
// before it answers with the id; ask_cancel only sets the request's flag.
void bind_ask_commands(Dispatcher& d) {
  bind_checked(d, "ask_start", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 ask::AskRequest request;
                 BM_TRY(request.question, c.text("question"));
                 BM_TRY(request.filter, library_filter_arg(c));
                 BM_TRY(request.doc_id, c.opt_text("docId"));
                 BM_TRY(auto note_only, c.opt_flag("noteOnly"));
                 // Absent, null and false all mean the same here: the question is not limited to
                 // the note.
                 request.note_only = note_only.value_or(false);
                 BM_TRY(Channel channel, c.channel("channel"));
                 // The id is made and registered only after each argument, the channel included,
                 // has been read. An early return above therefore leaves no entry behind in
                 // answer_requests.
                 request.request_id = uuid_v4();
                 // The flag wraps what the registry returned for this id, which ties the running
                 // request to a later ask_cancel that names the same id.
                 ask::CancelFlag cancel(s.answer_requests->add(request.request_id));
                 // Copied before the request is moved into the closure below; reading
                 // request.request_id after that move would give an unspecified string.
                 std::string id = request.request_id;
                 // The closure owns all it needs: shared pointers to the archive and the request
                 // registry, the moved request, and copies of the channel and flag. It must not
                 // capture the state reference, since the handler returns while the work goes on.
                 s.blocking->spawn([archive = s.archive, requests = s.answer_requests, request = std::move(request),
                                    channel, cancel, helper = store::locate_helper_program()] {
                   ask::run_ask_request(*archive, request, [channel](const Json& m) { channel.send(m); }, cancel,
                                        helper, store::system_secret_store());
                   // Removed once the run is over, so the registry lists requests only while they
                   // can still be cancelled.
                   requests->remove(request.request_id);
                 });
                 return Json(id);
               }));
  bind_checked(d, "ask_cancel", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("requestId"));
                 // The answer is null whether or not the id still names a running request, so the
                 // page cannot tell from it that anything was stopped.
                 s.answer_requests->cancel(id);
                 return Json(nullptr);
               }));
  bind_checked(d, "citation_resolve", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto chunk, c.integer("chunkId"));
                 return ask::citation_resolve(*s.archive, chunk);
               }));
  bind_checked(d, "search_capabilities", with_state([](CommandCall&, AppState& s) {
                 return ask::search_capabilities(*s.archive);
               }));
  bind_checked(d, "summary_templates", [](CommandCall&) -> Result<Json> { return ask::summary_templates_json(); });
  bind_checked(d, "summaries_for", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 BM_TRY(auto rows, ask::summaries_for(*s.archive, doc));
                 // Starts as an array, so a note without summaries answers an empty list and not
                 // null.
                 Json out = Json::array();
                 for (const auto& r : rows) out.push_back(ask::summary_to_json(r));
                 return out;
               }));
  // A long task: the model may stay silent for minutes. It counts as a
  // running answer, which the program's end gives its time, then cancels.
  bind_checked(d, "summary_generate", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 BM_TRY(auto template_text, c.text("template"));
                 ask::SummaryServices services;
                 services.helper = store::locate_helper_program();
                 services.secrets = store::system_secret_store();
                 // A local of the handler, so it lives through the whole generation and ends on
                 // each way out, a failed generation included. Its flag is what lets the program's
                 // end cancel the model call.
                 RunningAnswer running(s.answer_requests);
                 services.cancel = ask::CancelFlag(running.flag());
                 BM_TRY(auto summary, ask::summary_generate(*s.archive, doc, template_text, services));
                 return ask::summary_to_json(summary);
               }),
               Wait::Long);
  bind_checked(d, "summary_delete", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 BM_TRY(auto template_text, c.text("template"));
                 // False is an ordinary answer, not an error; only a failed delete rejects the
                 // command.
                 BM_TRY(bool deleted, ask::summary_delete(*s.archive, doc, template_text));
                 return Json(deleted);
               }));
}

// The tool server commands fetch AppState, then McpServer.
template <typename F>
Handler with_tool_server(F body) {
  return with_state([body](CommandCall& c, AppState& s) -> Result<Json> {
    // The shared pointer keeps the server alive while the body runs. If it was not registered,
    // mcp_status fails with: state not managed for field `state` on command `mcp_status`.
    BM_TRY(std::shared_ptr<mcp::McpServer> server, c.state<mcp::McpServer>());
    return body(c, s, *server);
  });
}

void bind_mcp_commands(Dispatcher& d, const std::shared_ptr<shell::Shell>& shell) {
  bind_checked(d, "mcp_status", with_tool_server([](CommandCall&, AppState& s, mcp::McpServer& m) {
                 return mcp::mcp_status(m, *s.archive);
               }));
  bind_checked(d, "mcp_set_enabled", with_tool_server([](CommandCall& c, AppState& s, mcp::McpServer& m) -> Result<Json> {
                 BM_TRY(bool enabled, c.flag("enabled"));
                 // Passes the shared archive pointer where the neighbouring commands pass a
                 // reference, as the launch hook does, so the server can go on using the archive
                 // after this command has answered.
                 return mcp::mcp_set_enabled(m, s.archive, enabled);
               }));
  bind_checked(d, "mcp_rotate_token", with_tool_server([](CommandCall&, AppState& s, mcp::McpServer& m) {
                 return mcp::mcp_rotate_token(m, *s.archive);
               }));
  bind_checked(d, "mcp_setup_preview", with_tool_server([](CommandCall& c, AppState& s, mcp::McpServer& m) -> Result<Json> {
                 BM_TRY(auto client, c.text("client"));
                 return mcp::mcp_setup_preview(m, *s.archive, client, store::locate_helper_program());
               }));
  // Without a desktop there is no clipboard to write to.
  mcp::ClipboardWriter clipboard = [shell](const std::string& text) -> Status {
    // The cast is made when text is to be written, not at binding, so the command can be bound in
    // headless mode too and the failure shows only on use.
    auto* services = dynamic_cast<shell::DesktopServices*>(shell.get());
    if (!services) return fail(AppError::msg("there is no clipboard in headless mode"));
    return services->write_clipboard_text(text);
  };
  bind_checked(d, "mcp_copy_setup", with_tool_server([clipboard](CommandCall& c, AppState& s, mcp::McpServer& m) -> Result<Json> {
                 BM_TRY(auto client, c.text("client"));
                 // Takes the same inputs as mcp_setup_preview plus the clipboard writer, so a
                 // change to one call's arguments usually belongs in both.
                 return mcp::mcp_copy_setup(m, *s.archive, client, store::locate_helper_program(), clipboard);
               }));
}

}  // namespace

// The groups bind separate names, and nothing here passes from one to the next. A new group has to
// be called from here, or its names stay without handlers.
void bind_program_commands(Dispatcher& dispatcher, const std::shared_ptr<shell::Shell>& shell) {
  bind_library_commands(dispatcher, shell);
  bind_library_upkeep_commands(dispatcher, program_chunker_slot());
  bind_queue_commands(dispatcher, shell);
  bind_search_commands(dispatcher);
  bind_audio_commands(dispatcher);
  bind_ink_commands(dispatcher);
  bind_recorder_commands(dispatcher, shell);
  bind_mcp_commands(dispatcher, shell);
  bind_export_commands(dispatcher);
  bind_ask_commands(dispatcher);
  bind_remarkable_commands(dispatcher);
  // The settings commands get a callback in place of the installer itself. It only schedules the
  // installation on the installer's thread, so a change of settings does not wait for a model to
  // load.
  bind_settings_commands(dispatcher, [](store::ArchiveDbPtr db) { program_embedder_installer()->schedule(std::move(db)); });
  bind_plaud_commands(dispatcher, shell);
  bind_hidock_commands(dispatcher, shell);
  bind_inq_commands(dispatcher, shell);
  bind_import_commands(dispatcher);
  bind_source_commands(dispatcher, shell);
}

}  // namespace bm::app
