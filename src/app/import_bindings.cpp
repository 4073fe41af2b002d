// import_paths and import_podcast over the program's archive and media folder.
#include "app/import_bindings.h"

#include "app/command_binding.h"
#include "sources/folder/import_commands.h"
#include "sources/podcast/podcast_import.h"

namespace bm::app {

// Both take as long as what they bring in: a long wait each.
void bind_import_commands(Dispatcher& d) {
  // The copies of dropped files take as long as the files are large (a
  // 2 GiB PDF, 8 s), so they run on a thread of their own while the commands
  // sent meanwhile answer; the report comes once every path is handled.
  bind_checked(d, "import_paths", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto paths, c.text_list("paths"));
                 BM_TRY(auto report, settings::import_paths({s.archive, s.media_folder, {}}, paths));
                 return ingest::serialize_import_report(report);
               }),
               Wait::Long);
  // Runs on a task of its own (the command table says so): the downloads
  // wait on the network without holding up other commands.
  bind_checked(d, "import_podcast", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto url, c.text("url"));
                 settings::PodcastImportEnv env;
                 env.db = s.archive;
                 env.media_folder = s.media_folder;
                 env.stopped = jobs::WorkerStop::asker(s.stop);
                 BM_TRY(auto report, settings::import_podcast(env, url));
                 return ingest::serialize_import_report(report);
               }),
               Wait::Long);
}

}  // namespace bm::app
