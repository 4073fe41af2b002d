// The library commands: arguments read by their keys in the order the command
// table gives, then the handler in src/library.
#include "app/library_bindings.h"

#include "app/command_binding.h"
#include "ask/proposed_edit.h"
#include "app/library_args.h"
#include "core/clock.h"
#include "library/authored_note_commands.h"
#include "library/date_suggestions.h"
#include "library/document_commands.h"
#include "library/folder_commands.h"
#include "library/library_views.h"
#include "library/linked_excerpt_commands.h"
#include "library/overview.h"
#include "shell/desktop_services.h"
#include "store/data_dir.h"
#include "store/secrets.h"
#include "store/linked_excerpts.h"
#include "store/note_links.h"

namespace bm::app {

namespace {

// Connects the library view's command names to their handlers. A typical body reads its arguments
// from the call by key, ends at the first one that fails, and otherwise passes the archive and the
// values to one handler, whose Json or error becomes the answer. State arrives with each call
// through with_state, so the bodies keep nothing between calls; what they capture is fixed when
// they are bound, such as a flag, a handler or the shell. A few commands query the store directly
// under a read lock, or turn a typed result into Json here.
void bind_folder_commands(Dispatcher& d) {
  bind_checked(d, "folders_list", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                BM_TRY(auto include_deleted, c.opt_flag("includeDeleted"));
                // An absent includeDeleted is passed on as false, so a caller has to ask for
                // deleted folders.
                return library::folders_list(*s.archive, include_deleted.value_or(false));
              }));
  bind_checked(d, "folder_create", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                BM_TRY(auto name, c.text("name"));
                // A missing parentId is no error. It goes on as read, and the handler decides
                // where a folder without a parent belongs.
                BM_TRY(auto parent, c.opt_text("parentId"));
                return library::folder_create(*s.archive, name, parent);
              }));
  bind_checked(d, "folder_rename", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                BM_TRY(auto id, c.text("folderId"));
                BM_TRY(auto name, c.text("name"));
                return library::folder_rename(*s.archive, id, name);
              }));
  bind_checked(d, "folder_trash", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                BM_TRY(auto id, c.text("folderId"));
                return library::folder_trash(*s.archive, id);
              }));
  bind_checked(d, "folder_restore", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                BM_TRY(auto id, c.text("folderId"));
                return library::folder_restore(*s.archive, id);
              }));
  bind_checked(d, "document_file", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                BM_TRY(auto doc, c.text("docId"));
                BM_TRY(auto folder, c.text("folderId"));
                return library::document_file(*s.archive, doc, folder);
              }));
  bind_checked(d, "document_folder", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                BM_TRY(auto doc, c.text("docId"));
                return library::document_folder(*s.archive, doc);
              }));
  bind_checked(d, "document_unfile", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                BM_TRY(auto doc, c.text("docId"));
                return library::document_unfile(*s.archive, doc);
              }));
  bind_checked(d, "note_link_backlinks", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 // Declared outside the block so that the rows outlive the lock taken inside it.
                 std::vector<store::NoteLink> links;
                 {
                   // The read lock covers only the query. The closing brace releases it before the
                   // Json is built, and an early return from BM_TRY releases it too.
                   auto lock = s.archive->read();
                   BM_TRY(links, store::note_backlinks(*lock, doc));
                 }
                 return store::serialize_note_link(links);
               }));
  // One body serves two commands. The flag is captured by value when the command is bound, so
  // excerpts(true) and excerpts(false) are separate handlers and nothing the caller sends can
  // switch the direction.
  auto excerpts = [](bool for_destination) {
    return with_state([for_destination](CommandCall& c, AppState& s) -> Result<Json> {
      BM_TRY(auto doc, c.text("docId"));
      std::vector<store::LinkedExcerpt> rows;
      {
        auto lock = s.archive->read();
        // The same docId plays a different part in each query: with true it is the document the
        // excerpts were put into, with false the one they were taken from.
        BM_TRY(rows, for_destination ? store::linked_excerpts_for_destination(*lock, doc)
                                     : store::linked_excerpts_for_source(*lock, doc));
      }
      // Starts as an array rather than a default Json, so a document without excerpts answers []
      // and not null. The lock is already gone by this point.
      Json out = Json::array();
      for (const auto& e : rows) out.push_back(store::linked_excerpt_to_json(e));
      return out;
    });
  };
  bind_checked(d, "linked_excerpt_quote_new", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto source, c.text("sourceDocId"));
                 BM_TRY(auto ids, c.int_list("segmentIds"));
                 return library::linked_excerpt_quote_new(*s.archive, source, ids);
               }));
  bind_checked(d, "linked_excerpt_insert", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto destination, c.text("destinationDocId"));
                 BM_TRY(auto source, c.text("sourceDocId"));
                 BM_TRY(auto ids, c.int_list("segmentIds"));
                 return library::linked_excerpt_insert(*s.archive, destination, source, ids);
               }));
  bind_checked(d, "linked_excerpt_attach", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto destination, c.text("destinationDocId"));
                 BM_TRY(auto source, c.text("sourceDocId"));
                 BM_TRY(auto ids, c.int_list("segmentIds"));
                 // The only optional argument of the four. When it is absent the handler still
                 // runs and is told that no excerpt was named.
                 BM_TRY(auto excerpt, c.opt_text("excerptId"));
                 return library::linked_excerpt_attach(*s.archive, destination, source, ids, excerpt);
               }));
  bind_checked(d, "linked_excerpt_resolve", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto destination, c.text("destinationDocId"));
                 BM_TRY(auto excerpt, c.text("excerptId"));
                 // This handler gives a typed resolution, not Json, so an error leaves here and
                 // only a successful result reaches the serializer.
                 BM_TRY(auto resolution, library::linked_excerpt_resolve(*s.archive, destination, excerpt));
                 return library::excerpt_resolution_to_json(resolution);
               }));
  bind_checked(d, "authored_note_choices", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto excluding, c.text("excludingDocId"));
                 return library::authored_note_choices(*s.archive, excluding);
               }));
  // A long task: the model may take minutes, and the lock is not held meanwhile;
  // a running answer, as a summary is.
  bind_checked(d, "authored_note_propose_edit", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 BM_TRY(auto instruction, c.text("instruction"));
                 BM_TRY(auto mode, c.text("mode"));
                 // Gathers what the edit needs beyond the archive: the helper program, the keyring
                 // and a cancel flag. It is built anew for each call, so the helper is located
                 // each time rather than remembered.
                 ask::EditServices services;
                 services.helper = store::locate_helper_program();
                 services.secrets = store::system_secret_store();
                 // Must stay in scope until the edit has returned, because services.cancel is made
                 // from its flag. Moving it into an inner block or a temporary would end the
                 // running answer before the model's work is done.
                 RunningAnswer running(s.answer_requests);
                 services.cancel = ask::CancelFlag(running.flag());
                 BM_TRY(auto proposal, ask::authored_note_propose_edit(*s.archive, doc, instruction, mode, services));
                 return ask::edit_proposal_to_json(proposal);
               }),
               Wait::Long);
  bind_checked(d, "linked_excerpts_for_destination", excerpts(true));
  bind_checked(d, "linked_excerpts_for_source", excerpts(false));
  bind_checked(d, "authored_note_create", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 return library::authored_note_create(*s.archive);
               }));
  bind_checked(d, "authored_note_get", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 return library::authored_note_get(*s.archive, doc);
               }));
  bind_checked(d, "authored_note_save", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 BM_TRY(auto title, c.text("title"));
                 // The body is read as text and handed on unparsed, so this layer does not look at
                 // whether it is well-formed Json.
                 BM_TRY(auto body, c.text("bodyJson"));
                 return library::authored_note_save(*s.archive, doc, title, body);
               }));
}

// library_list, library_counts and document_ids read the filter through the same
// library_filter_arg, so a malformed one is reported alike by all three. They differ in who fills
// the gaps: library_list passes unset values on to its handler, while the other two settle the
// defaults here.
void bind_list_commands(Dispatcher& d) {
  // Asks for Order::AsSent, which no other command in this file does. Wait::Short has to be
  // written out because the order follows it in the argument list.
  bind_checked(d, "library_list", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 library::LibraryListArgs args;
                 // Arguments are read one after another and the first failure ends the call: with
                 // both a bad sort and a bad limit, the caller hears about the sort only.
                 // Reordering these lines changes which error is shown.
                 BM_TRY(args.filter, library_filter_arg(c));
                 BM_TRY(args.sort, library_sort_arg(c));
                 BM_TRY(args.group_by_device, c.opt_flag("groupByDevice"));
                 BM_TRY(args.limit, c.opt_count("limit"));
                 BM_TRY(args.offset, c.opt_count("offset"));
                 return library::library_list(*s.archive, *s.warm_start, args);
               }),
               Wait::Short, Order::AsSent);
  bind_checked(d, "library_counts", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto filter, library_filter_arg(c));
                 // No filter and an empty filter come to the same thing here, since the default
                 // LibraryFilter stands in for a missing one.
                 return library::library_counts(*s.archive, filter.value_or(store::LibraryFilter{}));
               }));
  bind_checked(d, "document_ids", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto filter, library_filter_arg(c));
                 BM_TRY(auto sort, library_sort_arg(c));
                 BM_TRY(auto grouped, c.opt_flag("groupByDevice"));
                 // The defaults are chosen here, not in the handler. A call with only
                 // groupByDevice set to true becomes an empty filter, CapturedDesc and true; a
                 // call with no arguments differs only in the last value, false.
                 return library::document_ids(*s.archive, filter.value_or(store::LibraryFilter{}),
                                              sort.value_or(store::LibrarySort::CapturedDesc),
                                              grouped.value_or(false));
               }));
  bind_checked(d, "seen_by_vendor", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto vendor, c.text("vendor"));
                 return library::seen_by_vendor(*s.archive, vendor);
               }));
  bind_checked(d, "overview_state", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 library::OverviewArgs args;
                 // The bounds of the day and its noon are required and come from the caller, so
                 // this binding reads no clock and works out no time zone. Only the limit may be
                 // left out.
                 BM_TRY(args.day_start_ms, c.integer("dayStartMs"));
                 BM_TRY(args.noon_ms, c.integer("noonMs"));
                 BM_TRY(args.day_end_ms, c.integer("dayEndMs"));
                 BM_TRY(args.limit, c.opt_count("limit"));
                 return library::overview_state(*s.archive, args);
               }));
  bind_checked(d, "resume_mark", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 // The clock is read here and passed in, so the handler works with the time of the
                 // call.
                 return library::resume_mark(*s.archive, doc, unix_millis_now());
               }));
  bind_checked(d, "resume_position", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 // Position and segment are optional independently of each other. A call with
                 // docId alone is accepted, and both then reach the handler unset.
                 BM_TRY(auto position, c.opt_integer("positionMs"));
                 BM_TRY(auto segment, c.opt_integer("segmentId"));
                 return library::resume_position(*s.archive, doc, position, segment,
                                                 unix_millis_now());
               }));
  bind_checked(d, "date_suggestions", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto query, c.text("query"));
                 BM_TRY(auto limit, c.opt_count("limit"));
                 return library::date_suggestions(*s.archive, query, limit);
               }));
}

void bind_document_commands(Dispatcher& d, const std::shared_ptr<shell::Shell>& shell) {
  // Wraps handlers that need nothing but the archive and one docId. It takes a plain function
  // pointer, so a handler must match this signature exactly; one that needs more, as
  // document_rename needs a title and the time, gets a body of its own.
  auto by_doc = [](Result<Json> (*handler)(store::ArchiveDb&, std::string_view)) {
    return with_state([handler](CommandCall& c, AppState& s) -> Result<Json> {
      BM_TRY(auto doc, c.text("docId"));
      return handler(*s.archive, doc);
    });
  };
  bind_checked(d, "document_get", by_doc(library::document_get));
  bind_checked(d, "document_segments", by_doc(library::document_segments));
  bind_checked(d, "document_pages", by_doc(library::document_pages));
  bind_checked(d, "document_cost", by_doc(library::document_cost));
  bind_checked(d, "document_rename", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 BM_TRY(auto title, c.text("title"));
                 return library::document_rename(*s.archive, doc, title, unix_millis_now());
               }));
  bind_checked(d, "document_set_starred", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto ids, c.text_list("docIds"));
                 BM_TRY(bool starred, c.flag("starred"));
                 // The time is read once for the whole list, so three ids starred together are
                 // passed with a single timestamp.
                 return library::document_set_starred(*s.archive, ids, starred, unix_millis_now());
               }));
  // As with the excerpt commands above, the direction is fixed at binding time. Adding and
  // removing share the same argument reading and so cannot drift apart in their keys or their
  // errors.
  auto tag_command = [](bool add) {
    return with_state([add](CommandCall& c, AppState& s) -> Result<Json> {
      BM_TRY(auto ids, c.text_list("docIds"));
      BM_TRY(auto tag, c.text("tag"));
      return add ? library::document_tag_add(*s.archive, ids, tag)
                 : library::document_tag_remove(*s.archive, ids, tag);
    });
  };
  bind_checked(d, "document_tag_add", tag_command(true));
  bind_checked(d, "document_tag_remove", tag_command(false));
  // The result type can be left to deduction because there is a single return. Bodies that can
  // also return early through BM_TRY spell out Result<Json>.
  bind_checked(d, "tags_list", with_state([](CommandCall&, AppState& s) {
                 return library::tags_list(*s.archive);
               }));
  bind_checked(d, "document_fetch", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto ids, c.text_list("docIds"));
                 return library::document_fetch(*s.archive, ids);
               }));
  // The headless shell has no windows, so nothing to print.
  bind_checked(d, "print_window", [shell](CommandCall&) -> Result<Json> {
    // The cast yields null when the shell does not offer desktop services, and that becomes an
    // ordinary error. The bare pointer is good for the call because the captured shared_ptr keeps
    // the shell alive. No AppState is needed, so the command is bound without with_state.
    auto* services = dynamic_cast<shell::DesktopServices*>(shell.get());
    if (!services) return fail(AppError::msg("there is no window to print"));
    // The label is fixed, so the main window is the one printed whichever window sent the command.
    BM_TRY_STATUS(services->print_window("main"));
    return Json(nullptr);
  });
}

}  // namespace

// Only the document commands need the shell, for print_window. That command copies the shared_ptr,
// so the caller's reference has to last no longer than this call.
void bind_library_commands(Dispatcher& d, const std::shared_ptr<shell::Shell>& shell) {
  bind_folder_commands(d);
  bind_list_commands(d);
  bind_document_commands(d, shell);
}

}  // namespace bm::app
