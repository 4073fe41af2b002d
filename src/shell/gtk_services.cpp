// Clipboard, opening addresses with the system, and native dialogs.
#include <fmt/format.h>

#include "shell/gtk_shell.h"

namespace bm::shell {

namespace {

// Puts content on the clipboard, hands addresses to the desktop's default programs and shows
// native dialogs. Rich clipboard content stays in memory here and is given out by callback
// whenever a program pastes it. The dialogs do not block: each stores the caller's callback on the
// heap, returns once shown, and calls and frees it when the user responds. These functions use GTK
// directly and belong on the main thread.
struct ClipData {
  std::string text;
  std::string html;
};

// The ids by which clip_get tells which of the offered formats is being asked for.
enum ClipTarget : guint { kText = 1, kHtml = 2 };

// Called each time a program asks for the content, so it must leave the data in place. The 8 is
// the number of bits per unit, meaning plain bytes.
void clip_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  auto* clip = static_cast<ClipData*>(data);
  if (info == kHtml)
    gtk_selection_data_set(selection, gdk_atom_intern_static_string("text/html"), 8,
                           reinterpret_cast<const guchar*>(clip->html.data()),
                           static_cast<gint>(clip->html.size()));
  else
    gtk_selection_data_set_text(selection, clip->text.c_str(), static_cast<gint>(clip->text.size()));
}

// GTK calls this when other content replaces ours or the clipboard is cleared, which ends the
// ClipData's life.
void clip_clear(GtkClipboard*, gpointer data) { delete static_cast<ClipData*>(data); }

}  // namespace

void write_clipboard(const std::string& text, const std::optional<std::string>& html) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Plain text needs no callbacks, since GTK takes its own copy of it.
  if (!html) {
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    return;
  }
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  // HTML is offered next to the usual text formats, so an editor can take the markup while a
  // terminal gets the plain text.
  gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kHtml);
  gtk_target_list_add_text_targets(list, kText);
  int n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  auto* data = new ClipData{text, *html};
  // When GTK refuses the content it does not call clip_clear, so the data has to be freed here.
  if (!gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(n), clip_get, clip_clear, data))
    delete data;
  gtk_target_table_free(targets, n);
  gtk_target_list_unref(list);
}

Status open_with_system(const std::string& uri) {
  // The reveal operation counts on this test, as it passes empty text when it could not form an
  // address.
  if (uri.empty()) return fail(AppError::msg("no address to open"));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string msg = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail(AppError::msg(fmt::format("could not open {}: {}", uri, msg)));
  }
  return {};
}

// Returns as soon as the dialog is shown. The callback gets true for OK or Yes, and false for any
// other response, including closing the dialog.
void show_message_dialog(GtkWindow* parent, const Json& args, std::function<void(bool)> done) {
  std::string message = args.value("message", "");
  std::string title = args.value("title", "");
  std::string kind = args.value("kind", "info");
  std::string buttons = args.value("buttons", "ok");
  // A warning or error kind decides the icon whatever the buttons are. Otherwise the buttons do:
  // "ok" shows the information icon, while "yesNo" with kind "info" shows a question.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                        : buttons == "ok" ? GTK_MESSAGE_INFO
                                          : GTK_MESSAGE_QUESTION;
  GtkButtonsType btns = buttons == "okCancel" ? GTK_BUTTONS_OK_CANCEL
                        : buttons == "yesNo"  ? GTK_BUTTONS_YES_NO
                                              : GTK_BUTTONS_OK;
  // Passing the message through "%s" keeps a percent sign in it from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, btns, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
                     auto* fn = static_cast<std::function<void(bool)>*>(p);
                     (*fn)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     // Freed before the dialog is destroyed, and the dialog's end leaves no
                     // further response to use it.
                     delete fn;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   cb);
  gtk_widget_show_all(dialog);
}

// The callback gets null on cancel, an array when several files may be chosen, and otherwise one
// path. Saving overrides both "directory" and "multiple".
void show_file_dialog(GtkWindow* parent, bool save, const Json& args, std::function<void(Json)> done) {
  bool directory = args.value("directory", false);
  bool multiple = args.value("multiple", false);
  std::string title = args.value("title", save ? "Save" : "Open");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, !save && multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  std::string default_path = args.value("defaultPath", "");
  if (!default_path.empty()) {
    std::filesystem::path p = default_path;
    // When saving, a path that is not an existing folder is split: "/home/a/report.txt" starts in
    // /home/a with report.txt as the proposed name. A bare "report.txt" has no parent, so only the
    // name is set.
    if (save && p.has_filename() && !std::filesystem::is_directory(p)) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    }
  }
  auto* cb = new std::function<void(Json)>(std::move(done));
  // Kept on the chooser because the handler is a plain function and its one data pointer already
  // holds the callback.
  g_object_set_data(G_OBJECT(chooser), "bm-multiple", GINT_TO_POINTER(!save && multiple));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer p) {
                     auto* fn = static_cast<std::function<void(Json)>*>(p);
                     Json chosen = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json list = Json::array();
                       for (GSList* f = files; f; f = f->next) {
                         // The JSON value copies the name, so the C string can be freed at once;
                         // g_slist_free later frees only the list's nodes.
                         list.push_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "bm-multiple"));
                       chosen = many ? list : (list.empty() ? Json(nullptr) : list[0]);
                     }
                     (*fn)(std::move(chosen));
                     delete fn;
                     // Drops the reference from gtk_file_chooser_native_new. Nothing else here
                     // holds the chooser while it is open, so the release has to wait for the
                     // response.
                     g_object_unref(d);
                   }),
                   cb);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace bm::shell
