// The command bridge between a page and the core. The page posts a JSON text
// to the "brindlemoor" message handler and gets a Promise; the reply object
// {"ok": ...} or {"error": "..."} settles it. Commands go to the command
// thread; answers, events and channel messages come back on the main loop.
#include <jsc/jsc.h>

#include <sodium.h>

#include <fmt/format.h>

#include "core/log.h"
#include "shell/gtk_shell.h"
#include "shell/request_envelope.h"

namespace bm::shell {

namespace {

// Carries requests from a page's script to the command queue or the shell operations, and carries
// one reply back for each. The injected script turns a call into JSON text; message_cb checks the
// sender, parses the envelope and either submits an IncomingCall or runs a shell operation. Both
// paths share a PendingReply, which outlives the signal handler and is settled on the main loop.
// Channel messages take a separate way, as scripts run in the window that made the call. The
// handler name here must match the one in the injected script and in the signal's detail string.
constexpr const char* kHandler = "brindlemoor";

// The page side, injected before any page script runs.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__BRINDLEMOOR__) return;
  const post = (msg) => window.webkit.messageHandlers.brindlemoor.postMessage(JSON.stringify(msg));
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;
  const call = (msg) => post(msg).then((reply) => {
    if (reply && Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
    throw (reply && 'error' in reply ? reply.error : 'no answer');
  });
  class Channel {
    constructor(onmessage) { this.id = nextId++; this.onmessage = onmessage || null; channels.set(this.id, this); }
    toJSON() { return this.id; }
    close() { channels.delete(this.id); }
  }
  const bytesOf = (v) => v instanceof ArrayBuffer ? new Uint8Array(v)
      : ArrayBuffer.isView(v) ? new Uint8Array(v.buffer, v.byteOffset, v.byteLength) : null;
  const api = {
    invoke(cmd, args) {
      const bytes = bytesOf(args);
      if (bytes) {
        let s = '';
        for (const b of bytes) s += String.fromCharCode(b);
        return call({kind: 'command', cmd, bytes: btoa(s)});
      }
      return call({kind: 'command', cmd, args: args === undefined ? {} : args});
    },
    shell(op, args) { return call({kind: 'shell', op, args: args === undefined ? {} : args}); },
    listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => { const m = listeners.get(event); if (m) m.delete(id); };
    },
    Channel,
    convertFileSrc(path) { return 'asset://localhost' + String(path).split('/').map(encodeURIComponent).join('/'); },
    _event(event, payload) {
      const m = listeners.get(event);
      if (!m) return;
      for (const fn of [...m.values()]) { try { fn({event, payload}); } catch (e) { console.error(e); } }
    },
    _channel(id, message) { const c = channels.get(id); if (c && c.onmessage) c.onmessage(message); },
  };
  Object.defineProperty(window, '__BRINDLEMOOR__', {value: Object.freeze(api)});
})();)JS";

// Holds the page's pending reply; WebKit objects are released on the main loop.
class PendingReply {
 public:
  // Takes a reference on both objects, because the answer often comes after the signal handler
  // that lent them has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The last owner may be the command thread, so the two releases are posted to the main loop. The
  // lambda captures the raw pointers and not this, which is already gone when the posted function
  // runs.
  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    GtkShell::on_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  // Main loop only.
  void answer(bool ok, const Json& payload) {
    // The first answer wins and a later one is dropped, since a page's Promise can settle only
    // once.
    if (answered_) return;
    answered_ = true;
    Json wrapped = Json::object();
    // The key tells the page how to settle: answer(true, 5) sends {"ok":5}, which resolves with 5,
    // while answer(false, "x") sends {"error":"x"}, which the script throws.
    wrapped[ok ? "ok" : "error"] = payload;
    std::string text = json_text(wrapped);
    JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

// Channel messages of one call go back to the window that made it.
class WindowChannelSink : public ChannelSink {
 public:
  // Keeps the window's label and not a pointer to it, so a message for a window closed in the
  // meantime finds nothing in run_script and is dropped.
  WindowChannelSink(GtkShell* shell, std::string window) : shell_(shell), window_(std::move(window)) {}
  void send(int64_t channel_id, const Json& message) override {
    std::string script = fmt::format(
        "window.__BRINDLEMOOR__&&window.__BRINDLEMOOR__._channel({},{});", channel_id,
        js_value(message));
    // The pointer is copied out so that the posted lambda does not depend on this sink, which may
    // be destroyed before the main loop gets to it.
    GtkShell* shell = shell_;
    GtkShell::on_main([shell, window = window_, script] { shell->run_script(window, script); });
  }

 private:
  GtkShell* shell_;
  std::string window_;
};

// Decodes standard base64 and gives nullopt for malformed text. The buffer is sized above the
// largest possible result and then cut to the real length: the 8 characters "aGVsbG8=" reserve 8 *
// 3 / 4 + 3 = 9 bytes and decode to the 5 of "hello". sodium_init may be called repeatedly; only a
// negative result is a failure.
std::optional<std::string> base64_decode(const std::string& text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// What the signal handler needs to know about its window. The window is looked up by label at each
// message, as it may have closed since the handler was connected.
struct BridgeTarget {
  GtkShell* shell;
  std::string label;
};

// Runs on the main loop for each posted message. TRUE tells WebKit that the reply is dealt with
// here, now or later, so it is returned on the refusing paths too, each of which answers first.
gboolean message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  GtkShell* shell = target->shell;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));

  // Only the program's own pages reach the core, whatever the view shows now.
  ShellWindow* w = shell->find_window(target->label);
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  if (!w || !w->bridged || !uri || !g_str_has_prefix(uri, "app:")) {
    pending->answer(false, Json("this page may not call the program"));
    return TRUE;
  }
  std::string text;
  // A value that is not a string leaves the text empty and is left to the envelope reader to
  // judge.
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  auto request = read_request_envelope(text);
  if (!request) {
    pending->answer(false, Json(request.error().message()));
    return TRUE;
  }
  // A fault in the envelope ends the request here. Faults in the arguments do not: they travel
  // with the call further down, for the command side to deal with.
  if (request->envelope_fault) {
    pending->answer(false, Json("bad request: " + *request->envelope_fault));
    return TRUE;
  }
  const Json& msg = request->value;
  std::string kind = msg.value("kind", "");
  // Holding pending by value keeps the reply alive until someone settles it. The hop through
  // on_main lets the command thread or an updater thread call this, although answer belongs to the
  // main loop.
  auto settle = [pending](bool ok, Json payload) {
    GtkShell::on_main([pending, ok, payload = std::move(payload)] { pending->answer(ok, payload); });
  };
  if (kind == "command" && msg.contains("cmd") && msg["cmd"].is_string()) {
    IncomingCall call;
    call.command = msg["cmd"].get<std::string>();
    if (msg.contains("bytes")) {
      // A "bytes" field that is not a string is refused in the same way as text that does not
      // decode.
      auto bytes = msg["bytes"].is_string() ? base64_decode(msg["bytes"].get<std::string>()) : std::nullopt;
      if (!bytes) {
        pending->answer(false, Json("bad request: the bytes payload is not base64"));
        return TRUE;
      }
      call.payload = BytesPayload{std::move(*bytes)};
    } else {
      // Missing and null arguments both become an empty object, so a command without arguments
      // still gets a JSON object.
      call.payload = msg.contains("args") && !msg["args"].is_null() ? msg["args"] : Json::object();
    }
    call.window = target->label;
    call.responder = [settle](bool ok, const Json& payload) { settle(ok, payload); };
    call.channels = std::make_shared<WindowChannelSink>(shell, target->label);
    call.argument_faults = std::move(request->argument_faults);
    shell->submit(std::move(call));
    return TRUE;
  }
  if (kind == "shell" && msg.contains("op") && msg["op"].is_string()) {
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    shell->shell_operation(target->label, msg["op"].get<std::string>(), args, settle);
    return TRUE;
  }
  pending->answer(false, Json("bad request: expected a command or a shell operation"));
  return TRUE;
}

}  // namespace

// Connects one window's content manager to the shell. The BridgeTarget belongs to the signal
// connection, whose destroy notice deletes it; the shell is held as a plain pointer and must
// outlive the manager.
void install_bridge(GtkShell& shell, WebKitUserContentManager* manager, const std::string& label) {
  // Only the top frame gets the script, at document start, so the page object is there when the
  // page's first own script runs.
  WebKitUserScript* script = webkit_user_script_new(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager holds its own reference to the script, so this one can go.
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, nullptr);
  g_signal_connect_data(manager, "script-message-with-reply-received::brindlemoor",
                        G_CALLBACK(message_cb), new BridgeTarget{&shell, label},
                        [](gpointer p, GClosure*) { delete static_cast<BridgeTarget*>(p); },
                        GConnectFlags(0));
}

}  // namespace bm::shell
