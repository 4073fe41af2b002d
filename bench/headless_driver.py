# Drives `brindlemoor --headless` the way a user's front end would, and plays
# the user's own OpenAI-compatible embedding server on 127.0.0.1. Shared by
# bench/make-user-archive (builds an archive) and bench/probe-user-archive
# (times quick commands against one).
import datetime
import hashlib
import io
import json
import math
import os
import queue
import struct
import subprocess
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EMBED_MODEL = "hash-embed-384"
EMBED_DIMS = 384


def embed_text(text, dims=EMBED_DIMS):
    """A deterministic unit vector: each word (lower case) adds +-1 to two
    buckets picked by its hash, so texts sharing words lie close together."""
    v = [0.0] * dims
    for word in text.lower().split():
        h = hashlib.blake2b(word.encode(), digest_size=8).digest()
        a, b = struct.unpack("<II", h)
        v[a % dims] += 1.0 if (b & 1) else -1.0
        v[b % dims] += 1.0 if (a & 1) else -1.0
    norm = math.sqrt(sum(x * x for x in v))
    if norm == 0:
        v[0] = 1.0
        norm = 1.0
    return [x / norm for x in v]


class EmbeddingServer:
    """POST /v1/embeddings and GET /v1/models on a loopback port (a free one
    unless given: the archive's own server again keeps its vectors)."""

    def __init__(self, model=EMBED_MODEL, dims=EMBED_DIMS, port=0):
        self.model, self.dims = model, dims
        self.requests = 0
        self.inputs = 0
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path.rstrip("/").endswith("/models"):
                    self.reply(200, {"object": "list", "data": [{"id": outer.model, "object": "model"}]})
                else:
                    self.reply(404, {"error": {"message": "not found"}})

            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                body = json.loads(self.rfile.read(length) or b"{}")
                if not self.path.rstrip("/").endswith("/embeddings"):
                    self.reply(404, {"error": {"message": "not found"}})
                    return
                inputs = body.get("input", [])
                if isinstance(inputs, str):
                    inputs = [inputs]
                outer.requests += 1
                outer.inputs += len(inputs)
                data = [{"object": "embedding", "index": i, "embedding": embed_text(t, outer.dims)}
                        for i, t in enumerate(inputs)]
                self.reply(200, {"object": "list", "model": body.get("model", outer.model), "data": data,
                                 "usage": {"prompt_tokens": 0, "total_tokens": 0}})

        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}/v1"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class PrivateKeyring:
    """A session bus of its own with an unlocked GNOME Keyring on it, so the
    program's keyring look-ups (a server without a key asks too) answer."""

    def __init__(self, folder):
        self.dir = folder
        for d in ("home", "run", "data"):
            os.makedirs(os.path.join(folder, d), exist_ok=True)
        os.chmod(os.path.join(folder, "run"), 0o700)
        env = {"HOME": os.path.join(folder, "home"), "XDG_RUNTIME_DIR": os.path.join(folder, "run"),
               "XDG_DATA_HOME": os.path.join(folder, "data"), "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        script = ('echo "$DBUS_SESSION_BUS_ADDRESS"; printf brindlemoor-bench | '
                  "exec gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1")
        self.proc = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", script], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("no session bus address")
        control = os.path.join(folder, "run", "keyring", "control")
        deadline = time.monotonic() + 30
        while not os.path.exists(control):
            if time.monotonic() > deadline:
                raise RuntimeError("the keyring did not start")
            time.sleep(0.05)

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def close(self):
        try:
            os.killpg(self.proc.pid, 15)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=30)


def data_folder(home):
    return os.path.join(home, ".local", "share", "com.brindlemoor")


class Headless:
    """One `brindlemoor --headless` process; call() sends a request and waits
    for its answer, timed from the write to the answer's line."""

    def __init__(self, program, home, log_path=None, env_extra=None):
        env = dict(os.environ)
        env["BRINDLEMOOR_HOME"] = home
        env.setdefault("BRINDLEMOOR_LOG", "info")
        env.update(env_extra or {})
        self.log = open(log_path, "ab") if log_path else subprocess.DEVNULL
        self.started = time.monotonic()
        self.proc = subprocess.Popen([program, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, env=env, bufsize=0)
        self.next_id = 1
        self.lock = threading.Lock()
        self.waiting = {}
        self.events = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        # The pipe is unbuffered (bufsize=0, so requests go out at once), and
        # an unbuffered reader's lines come one byte per read call: a search's
        # answer of 30 rows then took the driver ~25 ms to read. A buffered
        # reader takes what the pipe holds, without waiting for more.
        for line in io.BufferedReader(self.proc.stdout, 1 << 16):
            at = time.monotonic()
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if "id" in msg and msg["id"] is not None:
                with self.lock:
                    slot = self.waiting.pop(msg["id"], None)
                if slot:
                    slot.put((at, msg))
            else:
                self.events.put(msg)
        with self.lock:
            for slot in self.waiting.values():
                slot.put((time.monotonic(), {"error": "the program ended"}))
            self.waiting.clear()

    def send(self, cmd, args=None):
        """Sends without waiting; returns (sent_at, a queue the answer arrives on)."""
        slot = queue.Queue(maxsize=1)
        with self.lock:
            rid = self.next_id
            self.next_id += 1
            self.waiting[rid] = slot
        line = json.dumps({"id": rid, "cmd": cmd, "args": args or {}, "window": "main"}) + "\n"
        sent = time.monotonic()
        self.proc.stdin.write(line.encode())
        return sent, slot

    def call_timed(self, cmd, args=None, timeout=None):
        sent, slot = self.send(cmd, args)
        at, msg = slot.get(timeout=timeout)
        return at - sent, at, msg

    def call(self, cmd, args=None, timeout=600):
        _, _, msg = self.call_timed(cmd, args, timeout)
        if "error" in msg:
            raise RuntimeError(f"{cmd}: {msg['error']}")
        return msg["ok"]

    def close(self, timeout=600):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        rc = self.proc.wait(timeout=timeout)
        if self.log is not subprocess.DEVNULL:
            self.log.close()
        return rc


def own_server_settings(settings, server, model=EMBED_MODEL):
    """The settings record with the user's server chosen for embedding."""
    s = dict(settings)
    endpoint = {"id": "own", "name": "My server", "baseUrl": server.base_url, "model": "chat",
                "contextTokens": 8192, "embedModel": model}
    s["modelEndpoints"] = [e for e in s.get("modelEndpoints", []) if e.get("id") != "own"] + [endpoint]
    s["embedProvider"] = "own-server"
    s["embedEndpointId"] = "own"
    return s


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(math.ceil(p / 100.0 * len(sorted_values))) - 1))
    return sorted_values[k]


def latency_summary(ms):
    s = sorted(ms)
    return {"n": len(s), "p50_ms": round(percentile(s, 50), 3), "p95_ms": round(percentile(s, 95), 3),
            "p99_ms": round(percentile(s, 99), 3),
            "max_ms": round(s[-1], 3) if s else None, "over_50ms": sum(1 for x in s if x > 50)}


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[:3]


def utc(t):
    """A wall time as the program's log writes it (UTC, to the millisecond)."""
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%H:%M:%S.%f")[:-3]


def quick_waits(app, cmds, args, tick_s, done, seconds=None):
    """The quick commands `cmds` in turn, one every tick_s, each sent on time
    whatever the last answer took, until done() (asked every second) or the
    seconds run out; the answers still out are awaited. Returns (wall time
    sent, wait in ms, command)."""
    out, pending = [], []
    start = time.monotonic()
    nxt, asked = start, start
    turn = 0
    while True:
        now = time.monotonic()
        if seconds is not None and now - start >= seconds:
            break
        if now - asked >= 1.0:
            asked = now
            if done():
                break
        wall = time.time()
        cmd = cmds[turn % len(cmds)]
        turn += 1
        sent, slot = app.send(cmd, args.get(cmd))
        pending.append((wall, sent, slot, cmd))
        nxt += tick_s
        delay = nxt - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        keep = []
        for w, s, q, c in pending:
            if q.empty():
                keep.append((w, s, q, c))
            else:
                at, _ = q.get()
                out.append((w, (at - s) * 1000, c))
        pending = keep
    for w, s, q, c in pending:
        at, _ = q.get(timeout=900)
        out.append((w, (at - s) * 1000, c))
    return out


def quick_summary(samples, cmds):
    """p50/p99/max and the count over 50 ms of (wall, ms, command) samples,
    the ten longest with the UTC time they were sent (to find in the log), and
    with more than one command the same per command."""
    longest = sorted(samples, key=lambda x: -x[1])[:10]
    line = {**latency_summary([ms for _, ms, _ in samples]),
            "seconds": round(samples[-1][0] - samples[0][0], 1) if samples else 0,
            "longest": [[utc(w), round(ms, 1), c] for w, ms, c in longest]}
    if len(cmds) > 1:
        line["by_command"] = {cmd: latency_summary([ms for _, ms, c in samples if c == cmd])
                              for cmd in cmds if any(c == cmd for _, _, c in samples)}
    return line


def write_pdf_objects(path, objects):
    """A PDF of the given object bodies (text or bytes; object n is
    objects[n - 1], the catalog first), with its cross-reference table."""
    with open(path, "wb") as f:
        f.write(b"%PDF-1.4\n")
        offsets = []
        for i, body in enumerate(objects, 1):
            offsets.append(f.tell())
            f.write(f"{i} 0 obj\n".encode() + (body if isinstance(body, bytes) else body.encode()) + b"\nendobj\n")
        xref = f.tell()
        f.write(f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode())
        for off in offsets:
            f.write(f"{off:010} 00000 n \n".encode())
        f.write(f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode())


def write_text_pdf(path, contents, media=(612, 792), encoding=None, deflate=False):
    """A PDF of one page per content stream (text or bytes), all of one size,
    drawing with Helvetica as /F1 (in `encoding` when given); `deflate`
    packs the streams."""
    font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica"
    font += f" /Encoding /{encoding} >>" if encoding else " >>"
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, font]
    kids = []
    for content in contents:
        data = content if isinstance(content, bytes) else content.encode()
        if deflate:
            data = zlib.compress(data, 9)
        head = b"<< /Length %d%s >>\nstream\n" % (len(data), b" /Filter /FlateDecode" if deflate else b"")
        objects.append(head + data + (b"\nendstream" if deflate else b"endstream"))
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {media[0]:.0f} {media[1]:.0f}] "
                       f"/Resources << /Font << /F1 3 0 R >> >> /Contents {len(objects)} 0 R >>")
        kids.append(f"{len(objects)} 0 R")
    objects[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {len(contents)} >>"
    write_pdf_objects(path, objects)
