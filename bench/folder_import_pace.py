#!/usr/bin/env python3
"""Watched-folder import pace through the program itself.

Generates a folder of short .txt files, starts `brindlemoor --headless` on a
fresh data directory, asks it to watch the folder (import_folder) and times
until every file is a note (the sync job done, one note per file) and until
the first, middle and last files are found by search, beside the floor of
storing the same files bare (copy, full sync, rename, folder sync) in the
same run.
Meanwhile it sends
settings_get ten times a second and reports how long the slowest waited, as a
quick command stands for the user's clicks. The load average is printed
before and after, since the machine may be shared.

    bench/folder_import_pace.py --files 20000 [--binary build/bin/brindlemoor]

The generated files are left to settle first (a watched folder passes over
files changed in the last few seconds), and the clock starts when
import_folder is sent.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import threading
import time

from headless_driver import Headless, latency_summary, load_average

SETTLE_S = 4.0


def store_floor(folder, into):
    """Files a second when each is only copied aside with a full sync, a
    rename and a sync of its folder, as the media store does: the floor no
    import can beat on this disk."""
    os.makedirs(into)
    t0 = time.monotonic()
    n = 0
    for dirpath, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(dirpath, name), "rb") as f:
                data = f.read()
            tmp = os.path.join(into, ".incoming-{}".format(n))
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, data)
            os.fsync(fd)
            os.close(fd)
            os.rename(tmp, os.path.join(into, "{}.txt".format(n)))
            dfd = os.open(into, os.O_RDONLY)
            os.fsync(dfd)
            os.close(dfd)
            n += 1
    return n / (time.monotonic() - t0)


def make_files(folder, n):
    for i in range(n):
        sub = os.path.join(folder, "part{:03d}".format(i // 1000))
        if i % 1000 == 0:
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "note {:06d}.txt".format(i)), "w") as f:
            f.write("Note {} of the pace run, marker{:06d}.\n\nA short line of text.\n".format(i, i))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin", "brindlemoor"))
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="bm-pace-")
    folder = os.path.join(work, "watched")
    os.makedirs(folder)
    try:
        make_files(folder, opts.files)
        load_before = load_average()
        floor = store_floor(folder, os.path.join(work, "floor"))
        time.sleep(SETTLE_S)
        prog = Headless(opts.binary, os.path.join(work, "home"), os.path.join(work, "program.log"))
        prog.call("settings_get")  # started and set up

        quick = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                waited, _, _ = prog.call_timed("settings_get")
                quick.append(waited * 1000)
                stop.wait(0.1)

        t0 = time.monotonic()
        job_id = prog.call("import_folder", {"path": folder})
        tick = threading.Thread(target=ticker, daemon=True)
        tick.start()
        notes_at = None
        while notes_at is None:
            time.sleep(0.25)
            job = prog.call("job_get", {"jobId": job_id})
            if job["state"] in ("failed", "cancelled"):
                raise RuntimeError("the sync ended {}: {}".format(job["state"], job.get("error")))
            if job["state"] == "done":
                notes_at = time.monotonic() - t0
        markers = ["marker{:06d}".format(i) for i in (0, opts.files // 2, opts.files - 1)]
        found_at = None
        while found_at is None:
            hits = [len(prog.call("search", {"query": m, "limit": 5})) > 0 for m in markers]
            if all(hits):
                found_at = time.monotonic() - t0
            else:
                time.sleep(0.25)
        stop.set()
        tick.join()
        counts = prog.call("library_counts")
        prog.close()
        load_after = load_average()
        print(json.dumps({
            "files": opts.files,
            "notes_s": round(notes_at, 2),
            "notes_per_s": round(opts.files / notes_at, 1),
            "searchable_s": round(found_at, 2),
            "searchable_per_s": round(opts.files / found_at, 1),
            "store_floor_per_s": round(floor, 1),
            "notes_share_of_floor": round(opts.files / notes_at / floor, 3),
            "settings_get": latency_summary(quick),
            "load_before": load_before,
            "load_after": load_after,
            "notes": counts["total"],
        }))
    finally:
        if not opts.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
