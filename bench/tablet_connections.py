#!/usr/bin/env python3
"""How many connections the program leaves open to the tablet.

Plays the reMarkable with Debian's sshd at 10.11.99.1:22 inside a network
namespace this script makes (as bench/tablet_fetch_memory.py does; needs
root, ip, unshare, sshd and ss), puts --notes one-page notebooks on it,
starts `brindlemoor --headless`, connects with the tablet's password and
runs --syncs syncs, each waited on to its last fetch. After the connect and
after each sync it reports the program's TCP connections to the tablet
(`ss -tanp`, by state) and the sessions the tablet's sshd still serves (its
live children), once these have settled (up to 30 s), the most connections
sampled while each sync ran, and the counts again --linger seconds after
the last sync.

    bench/tablet_connections.py [--notes 20] [--syncs 2] [--linger 0]
        [--binary build/bin/brindlemoor]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_driver import Headless, PrivateKeyring  # noqa: E402
from tablet_fetch_memory import PASSWORD, TABLET, Tablet, tablet_bench_main  # noqa: E402


def program_connections(pid):
    """The program's TCP sockets to the tablet's port 22, counted by state."""
    out = subprocess.run(["ss", "-tanp", "dst", f"{TABLET}:22"], capture_output=True, text=True,
                         check=True).stdout
    states = {}
    for line in out.splitlines()[1:]:
        if f"pid={pid}," in line:
            state = line.split()[0]
            states[state] = states.get(state, 0) + 1
    return states


def sshd_sessions(sshd_pid):
    n = 0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(rest[1]) == sshd_pid and rest[0] != "Z":
            n += 1
    return n


def settled(app_pid, sshd_pid, deadline_s=30):
    """The counts once the tablet's sessions for closed connections ended."""
    until = time.monotonic() + deadline_s
    while True:
        held, sessions = program_connections(app_pid), sshd_sessions(sshd_pid)
        if sessions <= sum(held.values()) or time.monotonic() > until:
            return {"program_connections": held, "tablet_sessions": sessions}
        time.sleep(0.1)


def put_notes(tablet, n):
    now = int(time.time() * 1000)
    for i in range(n):
        doc = str(uuid.uuid4())
        with open(os.path.join(tablet.docs, doc + ".metadata"), "w") as f:
            json.dump({"type": "DocumentType", "lastModified": str(now + i), "parent": "",
                       "visibleName": f"Note {i}"}, f)
        with open(os.path.join(tablet.docs, doc + ".content"), "w") as f:
            json.dump({"fileType": "notebook", "cPages": {"pages": [{"id": "p1"}]}}, f)
        os.makedirs(os.path.join(tablet.docs, doc))
        with open(os.path.join(tablet.docs, doc, "p1.rm"), "wb") as f:
            f.write(os.urandom(2048))


def wait_sync(app, since_ids):
    """Waits until the new sync and every fetch it queued have finished; its
    jobs, and the most connections the program held to the tablet meanwhile."""
    finished = ("done", "failed", "cancelled")
    start, most = time.monotonic(), 0
    while time.monotonic() - start < 1800:
        most = max(most, sum(program_connections(app.proc.pid).values()))
        jobs = [j for j in app.call("jobs_recent", {"limit": 1000}) if j["id"] not in since_ids]
        mine = [j for j in jobs if j["kind"] in ("sync", "fetch")]
        if any(j["kind"] == "sync" for j in mine) and all(j["state"] in finished for j in mine):
            return mine, most
        time.sleep(0.02)
    sys.exit("the sync did not finish")


def inside(args):
    work = tempfile.mkdtemp(prefix="bm-tablet-conn-")
    keyring = PrivateKeyring(os.path.join(work, "keyring"))
    tablet = Tablet(os.path.join(work, "tablet"))
    app = None
    try:
        tablet.start()
        put_notes(tablet, args.notes)
        app = Headless(args.binary, os.path.join(work, "app"), os.path.join(work, "brindlemoor.log"), keyring.env())
        pid, sshd_pid = app.proc.pid, tablet.proc.pid
        app.call("remarkable_usb_connect", {"password": PASSWORD})
        report = {"notes": args.notes, "after_connect": settled(pid, sshd_pid)}
        for n in range(1, args.syncs + 1):
            seen = {j["id"] for j in app.call("jobs_recent", {"limit": 1000})}
            app.call("source_sync", {"sourceId": "re-markable-usb"})
            jobs, most = wait_sync(app, seen)
            fetches = [j for j in jobs if j["kind"] == "fetch"]
            report[f"after_sync_{n}"] = dict(settled(pid, sshd_pid), fetches=len(fetches),
                                             fetches_done=sum(j["state"] == "done" for j in fetches),
                                             most_connections_seen_during=most)
        if args.linger:
            time.sleep(args.linger)
            report[f"after_{args.linger}_s_more"] = settled(pid, sshd_pid, deadline_s=0)
        print(json.dumps(report, indent=1))
    finally:
        if app:
            app.close(timeout=120)
        tablet.stop()
        keyring.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--notes", type=int, default=20)
    p.add_argument("--syncs", type=int, default=2)
    p.add_argument("--linger", type=int, default=0)
    tablet_bench_main(__file__, p, inside)

if __name__ == "__main__":
    main()
