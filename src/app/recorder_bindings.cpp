// The recorder, Quick Add and narration bindings.
#include "app/recorder_bindings.h"

#include "app/command_binding.h"
#include "app/quick_add.h"
#include "audio/helper_speech.h"
#include "audio/narrate_job.h"
#include "audio/recorder_commands.h"
#include "store/data_dir.h"

namespace bm::app {

namespace {

// Each recorder event goes to the page as one JSON message on the channel.
audio::RecorderEventSink channel_sink(Channel channel) {
  // The channel is captured by value, so the sink owns its copy and can still send after the start
  // command's body has returned.
  return std::make_shared<std::function<void(const audio::RecorderEvent&)>>(
      [channel](const audio::RecorderEvent& e) { channel.send(audio::serialize_recorder_event(e)); });
}

// Gives commands that have nothing to report a proper answer: success becomes Json null, and an
// error is passed on unchanged.
Result<Json> null_on_success(Status s) {
  if (!s) return fail(s.error());
  return Json(nullptr);
}

// All of these commands act on the one recorder in AppState, so a recording begun by either start
// command is the one that stop, cancel and status address.
void bind_recorder(Dispatcher& d) {
  bind_checked(d, "recorder_start", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto source, c.opt_text("source"));
                 BM_TRY(auto device, c.opt_text("deviceUid"));
                 BM_TRY(auto title, c.opt_text("title"));
                 // The channel is required while the other arguments are optional. It is read
                 // before the recorder is touched, so a call without one starts nothing.
                 BM_TRY(Channel channel, c.channel("channel"));
                 return null_on_success(audio::recorder_start(*s.recorder, source, device, title, channel_sink(channel)));
               }));
  // Takes the same arguments as recorder_start except for a title, which it does not read.
  bind_checked(d, "clip_recorder_start", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto source, c.opt_text("source"));
                 BM_TRY(auto device, c.opt_text("deviceUid"));
                 BM_TRY(Channel channel, c.channel("channel"));
                 return null_on_success(audio::clip_recorder_start(*s.recorder, source, device, channel_sink(channel)));
               }));
  bind_checked(d, "recorder_stop", with_state([](CommandCall&, AppState& s) {
                 // The archive and the media folder are handed over only when stopping; starting
                 // and cancelling are given neither.
                 return audio::recorder_stop(*s.recorder, {*s.archive, s.media_folder});
               }));
  bind_checked(d, "quick_add_recorder_stop", with_state([](CommandCall&, AppState& s) {
                 return audio::quick_add_recorder_stop(*s.recorder, {*s.archive, s.media_folder});
               }));
  bind_checked(d, "recorder_cancel", with_state([](CommandCall&, AppState& s) {
                 return null_on_success(audio::recorder_cancel(*s.recorder));
               }));
  bind_checked(d, "recorder_status", with_state([](CommandCall&, AppState& s) {
                 return audio::recorder_status(*s.recorder);
               }));
  bind_checked(d, "recorder_devices", with_state([](CommandCall&, AppState& s) {
                 return audio::recorder_devices(*s.recorder);
               }));
  bind_checked(d, "recorder_permissions", with_state([](CommandCall&, AppState& s) {
                 return audio::recorder_permissions(*s.recorder);
               }));
  bind_checked(d, "recorder_request_microphone", with_state([](CommandCall&, AppState& s) {
                 return audio::recorder_request_microphone(*s.recorder);
               }));
}

void bind_quick_add(Dispatcher& d, const std::shared_ptr<shell::Shell>& shell) {
  // The cast gives null for a shell without desktop services. The commands are bound all the same:
  // the window ones still work, and registering a shortcut then fails with a message.
  QuickAddShell quick{*shell, dynamic_cast<shell::DesktopServices*>(shell.get())};
  // The shell outlives every command; the binding keeps it alive regardless.
  auto with_shell = [shell, quick](auto body) {
    // `shell` is not used in the body but has to stay in the capture, because `quick` holds only a
    // reference and a bare pointer into it.
    return [shell, quick, body](CommandCall& c) -> Result<Json> { return body(c, quick); };
  };
  bind_checked(d, "clip_window_open", with_shell([](CommandCall&, const QuickAddShell& q) {
                 return null_on_success(open_clip_capture(q.windows));
               }));
  bind_checked(d, "clip_window_hide", with_shell([](CommandCall&, const QuickAddShell& q) {
                 return null_on_success(clip_window_hide(q.windows));
               }));
  bind_checked(d, "clip_shortcut_configure", with_shell([](CommandCall& c, const QuickAddShell& q) -> Result<Json> {
                 // with_shell supplies no AppState, so the body fetches it from the call. The
                 // local shared_ptr holds the state for as long as the configuring runs.
                 BM_TRY(std::shared_ptr<AppState> s, c.state<AppState>());
                 BM_TRY(auto status, c.state<ClipShortcutError>("clipError"));
                 BM_TRY(bool enabled, c.flag("enabled"));
                 BM_TRY(auto shortcut, c.text("shortcut"));
                 return null_on_success(clip_shortcut_configure(*s->archive, q, *status, enabled, shortcut));
               }));
  bind_checked(d, "clip_shortcut_status", with_shell([](CommandCall& c, const QuickAddShell&) -> Result<Json> {
                 // Uses the same "clipError" key as clip_shortcut_configure, so it reads the very
                 // object that command writes. A different key here would part the two.
                 BM_TRY(auto status, c.state<ClipShortcutError>("clipError"));
                 return clip_shortcut_status(*status);
               }));
}

// Listing and previewing voices go to the helper program, located afresh on each call; narrating a
// document is given the archive and no helper.
void bind_narration(Dispatcher& d) {
  bind_checked(d, "voices_list", [](CommandCall&) -> Result<Json> {
    BM_TRY(auto voices, audio::voices_list(store::locate_helper_program()));
    // With no voices the answer is [] rather than null.
    Json list = Json::array();
    for (const auto& v : voices) list.push_back(audio::voice_to_json(v));
    return list;
  });
  // The program's stop ends a preview at once.
  bind_checked(d, "voice_preview", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
    BM_TRY(auto voice, c.text("voice"));
    BM_TRY(auto sample, c.opt_text("sample"));
    // The flag is passed by address, so the preview can watch it change; a copied value would show
    // only the state at the start.
    return null_on_success(audio::voice_preview(store::locate_helper_program(), voice, sample, &s.stop->flag()));
  }), Wait::Long);
  bind_checked(d, "document_narrate", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 BM_TRY(auto replace, c.opt_flag("replace"));
                 // An absent replace means false, so replacing has to be asked for outright.
                 return audio::document_narrate(*s.archive, doc, replace.value_or(false));
               }));
}

}  // namespace

// Only Quick Add needs the shell. Its commands copy the shared_ptr, so they keep the shell alive
// after this returns.
void bind_recorder_commands(Dispatcher& d, const std::shared_ptr<shell::Shell>& shell) {
  bind_recorder(d);
  bind_quick_add(d, shell);
  bind_narration(d);
}

}  // namespace bm::app
