#!/usr/bin/env python3
"""A tablet fetch through the program itself: peak memory, progress, stop.

Plays the reMarkable with Debian's sshd at the tablet's own USB-link address
(10.11.99.1, port 22) inside a network namespace this script makes (so
nothing outside it is ever reached; needs root, ip, unshare and sshd), puts a
notebook of --mb megabytes on it (--pages pages of random strokes; --pdf
makes it one PDF of that size instead), starts `brindlemoor --headless` in
the same namespace with a private keyring, connects with the tablet's
password and syncs. It reports the process's resident memory when idle
(connected, nothing running) and its peak from the sync's start to the end
of the fetch (the peak is reset first through /proc/PID/clear_refs), the
peak above idle as a multiple of the notebook's size, the fetch's time, and
the units and labels its job row showed.

--silent then checks a tablet whose SSH service stopped while its port still
takes connections (a listener that accepts and says nothing): the answer
and the time of remarkable_usb_connect, and how soon the program exits once
its input ends with a sync, then a connect, waiting on it.

    bench/tablet_fetch_memory.py [--mb 400] [--pages 200] [--pdf]
        [--binary build/bin/brindlemoor] [--silent] [--keep]
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_driver import Headless, PrivateKeyring  # noqa: E402

TABLET = "10.11.99.1"
PASSWORD = "tablet pass"


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Tablet:
    """sshd on 10.11.99.1:22 in a private mount namespace, where root's
    password is its own and /home/root (the tablet's home, where the program
    looks) is a folder of this run (as tests/fakes/tablet_sshd.h does on
    loopback); nothing outside the namespace changes."""

    def __init__(self, folder):
        self.dir = folder
        self.home = os.path.join(folder, "home")
        self.docs = os.path.join(self.home, ".local/share/remarkable/xochitl")
        os.makedirs(self.docs)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, "host_key")],
                       check=True)
        digest = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD + "\n", text=True,
                                capture_output=True, check=True).stdout.strip()
        with open(os.path.join(folder, "shadow"), "w") as f:
            f.write(f"root:{digest}:19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\n")
        os.chmod(os.path.join(folder, "shadow"), 0o600)
        with open("/etc/passwd") as f, open(os.path.join(folder, "passwd"), "w") as out:
            for line in f:
                out.write("root:x:0:0:root:/home/root:/bin/sh\n" if line.startswith("root:") else line)
        with open(os.path.join(folder, "sshd_config"), "w") as f:
            f.write(f"Port 22\nListenAddress {TABLET}\nHostKey {folder}/host_key\nPidFile none\nUsePAM no\n"
                    "PermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                    "PubkeyAuthentication yes\nAuthorizedKeysFile /home/root/.ssh/authorized_keys\n"
                    "StrictModes no\nSubsystem sftp internal-sftp\nLogLevel INFO\n")
        self.proc = None

    def start(self):
        log = os.path.join(self.dir, "sshd.log")
        script = ('mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && mount --bind "$1" /etc/shadow && '
                  'mount --bind "$2" /etc/passwd && mount -t tmpfs tmpfs /home && mkdir /home/root && '
                  'mount --bind "$5" /home/root && exec /usr/sbin/sshd -D -e -f "$3" >>"$4" 2>&1')
        self.proc = subprocess.Popen(["unshare", "--mount", "--", "sh", "-c", script, "sh",
                                      os.path.join(self.dir, "shadow"), os.path.join(self.dir, "passwd"),
                                      os.path.join(self.dir, "sshd_config"), log, self.home])
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if os.path.exists(log) and f"Server listening on {TABLET} port 22" in open(log).read():
                return
            time.sleep(0.05)
        raise RuntimeError("sshd did not listen: " + open(log).read())

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.proc = None

    def put_notebook(self, mb, pages, pdf):
        doc = str(uuid.uuid4())
        size = mb << 20
        with open(os.path.join(self.docs, doc + ".metadata"), "w") as f:
            json.dump({"type": "DocumentType", "lastModified": str(int(time.time() * 1000)), "parent": "",
                       "visibleName": "Big notebook"}, f)
        ids = [f"page-{n:04}" for n in range(pages)]
        content = {"fileType": "pdf" if pdf else "notebook", "cPages": {"pages": [{"id": i} for i in ids]}}
        with open(os.path.join(self.docs, doc + ".content"), "w") as f:
            json.dump(content, f)
        os.makedirs(os.path.join(self.docs, doc))
        if pdf:
            for i in ids:
                with open(os.path.join(self.docs, doc, i + ".rm"), "wb") as f:
                    f.write(os.urandom(4096))
            with open(os.path.join(self.docs, doc + ".pdf"), "wb") as f:
                for _ in range(size >> 20):
                    f.write(os.urandom(1 << 20))
        else:
            each = size // pages
            for i in ids:
                with open(os.path.join(self.docs, doc, i + ".rm"), "wb") as f:
                    f.write(os.urandom(each))
        return doc, size


class SilentPort:
    """10.11.99.1:22 taking connections and never saying a word."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((TABLET, 22))
        self.sock.listen(16)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def fetch_run(args, work, keyring):
    tablet = Tablet(os.path.join(work, "tablet"))
    tablet.start()
    doc, size = tablet.put_notebook(args.mb, args.pages, args.pdf)
    home = os.path.join(work, "app")
    app = Headless(args.binary, home, os.path.join(work, "brindlemoor.log"), keyring.env())
    pid = app.proc.pid
    try:
        app.call("remarkable_usb_connect", {"password": PASSWORD})
        time.sleep(2)  # start-up work settles
        idle_rss = status_kb(pid, "VmRSS")
        idle_hwm = status_kb(pid, "VmHWM")
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from what is resident now
        start = time.monotonic()
        app.call("source_sync", {"sourceId": "re-markable-usb"})
        seen, sampled_max, fetch, sync = set(), 0, None, None
        finished = ("done", "failed", "cancelled")
        while time.monotonic() - start < 1800:
            sampled_max = max(sampled_max, status_kb(pid, "VmRSS"))
            for j in app.call("jobs_recent", {"limit": 20}):
                if j["kind"] == "sync":
                    sync = j
                if j["kind"] == "fetch":
                    fetch = j
                    if j["state"] == "running" and j["label"]:
                        seen.add((j["unit"], j["label"].split(" of ")[0].rstrip("0123456789 ")))
            if fetch and fetch["state"] in finished:
                break
            if not fetch and sync and sync["state"] in ("failed", "cancelled"):
                sys.exit(f"the sync {sync['state']}: {sync['error']}")
            time.sleep(0.05)
        took = time.monotonic() - start
        # The kernel folds the threads' counts into the peak only now and
        # then, so a sample may pass it: the larger of the two counts.
        peak = max(status_kb(pid, "VmHWM"), sampled_max)
        print(json.dumps({
            "notebook_mb": args.mb, "kind": "pdf" if args.pdf else "notebook", "pages": args.pages,
            "fetch_state": fetch and fetch["state"], "fetch_error": fetch and fetch["error"],
            "fetch_s": round(took, 1),
            "idle_rss_mb": round(idle_rss / 1024, 1), "idle_peak_before_mb": round(idle_hwm / 1024, 1),
            "peak_during_fetch_mb": round(peak / 1024, 1), "sampled_max_rss_mb": round(sampled_max / 1024, 1),
            "peak_above_idle_x_notebook": round((peak - idle_rss) * 1024 / size, 3),
            "row_units_and_labels_seen": sorted(seen),
            "final_row": fetch and {k: fetch[k] for k in ("label", "done", "total", "unit")},
        }, indent=1))
    finally:
        app.close(timeout=120)
        tablet.stop()


def silent_run(args, work, keyring):
    # The tablet was connected once (a key and a pin), then its SSH service
    # stopped while the port still takes connections.
    tablet = Tablet(os.path.join(work, "tablet-silent"))
    tablet.start()
    home = os.path.join(work, "app-silent")
    app = Headless(args.binary, home, os.path.join(work, "brindlemoor-silent.log"), keyring.env())
    app.call("remarkable_usb_connect", {"password": PASSWORD})
    tablet.stop()
    port = SilentPort()
    try:
        status = app.call("remarkable_usb_status")
        took, _, answer = app.call_timed("remarkable_usb_connect", {"password": PASSWORD}, timeout=120)
        print(json.dumps({"status_while_silent": status, "connect_answer": answer, "connect_s": round(took, 1)},
                         indent=1, ensure_ascii=False))
        # The input ends while a sync, then a connect, waits on the tablet.
        for what in ("sync", "connect"):
            if what == "sync":
                app.call("source_sync", {"sourceId": "re-markable-usb"})
            else:
                app = Headless(args.binary, home, os.path.join(work, "brindlemoor-silent.log"), keyring.env())
                app.send("remarkable_usb_connect", {"password": PASSWORD})
            time.sleep(1)
            ended = time.monotonic()
            rc = app.close(timeout=120)
            print(json.dumps({f"exit_after_end_of_input_with_{what}_waiting_s": round(time.monotonic() - ended, 2),
                              "exit_code": rc}))
    finally:
        port.close()


def inside(args):
    work = tempfile.mkdtemp(prefix="bm-tablet-bench-")
    keyring = PrivateKeyring(os.path.join(work, "keyring"))
    try:
        if args.silent:
            silent_run(args, work, keyring)
        else:
            fetch_run(args, work, keyring)
    finally:
        keyring.close()
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mb", type=int, default=400)
    p.add_argument("--pages", type=int, default=200)
    p.add_argument("--pdf", action="store_true")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--keep", action="store_true")
    tablet_bench_main(__file__, p, inside)


def tablet_bench_main(script, parser, inside):
    """Parses the arguments (with --binary), then runs `inside` with them in
    a network namespace of its own, where 10.11.99.1 is on the loopback link,
    by running `script` again there; exits with its code."""
    parser.add_argument("--binary", default="build/bin/brindlemoor")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.inside:
        inside(args)
        return
    if os.geteuid() != 0:
        sys.exit("needs root: sshd, a network namespace and a private mount namespace")
    ns = f"bm-tablet-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "-n", ns, "addr", "add", TABLET + "/32", "dev", "lo"], check=True)
        rc = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(script), "--inside"]
                            + sys.argv[1:]).returncode
    finally:
        subprocess.run(["ip", "netns", "delete", ns])
    sys.exit(rc)


if __name__ == "__main__":
    main()
