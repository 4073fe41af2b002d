#!/usr/bin/env python3
"""Watched-folder import pace through the program itself.

Generates a folder of short .txt files, starts `brindlemoor --headless` on a
fresh data directory, asks it to watch the folder (import_folder) and times
until every file is a note (the sync job done, one note per file) and until
the first, middle and last files are found by search, beside the floor of
storing the same files bare (copy, full sync, rename, folder sync) in the
same run.
Meanwhile it sends settings_get every --tick-ms (100 by default; 10 for a
close probe) and reports p50, p99, the slowest and how many waited over 50 ms,
as a quick command stands for the user's clicks, with the ten longest and
the UTC time each was sent (to find in the program's log, kept with --keep).
--quick NAMES (comma-separated) sends those quick commands in turn instead,
one every --tick-ms whatever the last answer took (bench/quiet-probe's
way), and reports each command's own figures. The pace is also given per
stretch of --stretch notes (10,000 by default), so a pace that falls as the
archive grows shows, with the load average at the end of each stretch.
--embed chooses the user's own embedding server for the folder, as
bench/make-user-archive does (a loopback server, a private keyring), so the
embed worker runs beside the import. --home imports into a copy of an
existing archive (bench/make-user-archive's) instead of a fresh one; with
--embed its own embedding settings are pointed at the server, as
bench/search_pace.py does. --quick search sends a search (--query) each
turn, and --after-s keeps the commands going that long after the last file
is found, while the index's upkeep catches up. The load average is printed before and
after, since the machine may be shared.

    bench/folder_import_pace.py --files 20000 [--binary build/bin/brindlemoor]
        [--embed] [--tick-ms 10] [--stretch 10000]
        [--quick settings_get,library_list,library_counts --tick-ms 50]
        [--folder /var/tmp/pace-100k] [--quiet-disk]

By default the files are written with the program already running and
import_folder is sent the moment the last one is written, as a user who
saves a folder and watches it at once: a watched folder waits for files
changed in the last few seconds to settle, and that wait is part of the
time. The clock starts when import_folder is sent and stops when every file
is a note (the sync done, however many times it listed the folder).
--settled writes the files (or reuses --folder's) first, lets them settle
and measures the import alone, beside the floor of storing the same files
bare, as earlier runs did. --folder keeps the generated files in a folder of
your choosing for the next run (a just-written run needs it empty or
missing); --quiet-disk waits for the disk to settle first (Linux pressure
figures, printed with the result).
"""

import argparse
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import time

from headless_driver import (EmbeddingServer, Headless, PrivateKeyring, data_folder, load_average,
                             own_server_settings, quick_summary, quick_waits)

SETTLE_S = 4.0


def disk_pressure():
    """The share of the last 10 s some task waited on the disk (Linux PSI), or
    None where the kernel does not say."""
    try:
        with open("/proc/pressure/io") as f:
            for line in f:
                if line.startswith("some"):
                    return float(line.split()[1].split("=")[1])
    except (OSError, IndexError, ValueError):
        pass
    return None


def wait_for_quiet_disk(limit_s=120.0):
    """Waits until the disk has been nearly idle for 10 s (deleting the last
    run's archive and media goes on in the background for a while), at most
    limit_s; answers the pressure it started with."""
    start = disk_pressure()
    until = time.monotonic() + limit_s
    while time.monotonic() < until:
        now = disk_pressure()
        if now is None or now < 0.5:
            break
        time.sleep(2)
    return start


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


def row_count(db_path, table):
    """Rows of a table of the archive, read from the file by a reader of its
    own (in WAL mode it never holds the program's writer up); None before the
    file is there. The sync job's progress counts the files of one call, not
    the notes so far, so the notes are counted here too."""
    if not os.path.exists(db_path):
        return None
    try:
        con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)
        try:
            return con.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
        finally:
            con.close()
    except sqlite3.Error:
        return None


class Stretches:
    """Seconds at which a count first reached each multiple of the stretch,
    and from those the pace of each stretch."""

    def __init__(self, size, total):
        self.size, self.total = size, total
        self.reached = {}

    def saw(self, count, at):
        if count is None:
            return
        mark = self.size
        while mark <= min(count, self.total):
            self.reached.setdefault(mark, at)
            mark += self.size
        if count >= self.total:
            self.reached.setdefault(self.total, at)

    def pace(self, loads):
        out = []
        before, before_at = 0, 0.0
        for mark in sorted(self.reached):
            at = self.reached[mark]
            span = at - before_at
            out.append({"through": mark, "per_s": round((mark - before) / span, 1) if span > 0 else None,
                        "load": loads.get(mark)})
            before, before_at = mark, at
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin", "brindlemoor"))
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--folder", help="watch this folder, made with --files files if it is not there yet, and "
                    "keep it: runs one after another read the same files, and none writes or deletes a "
                    "whole folder just before the next one starts")
    ap.add_argument("--embed", action="store_true", help="embed with the user's own (loopback) server")
    ap.add_argument("--tick-ms", type=float, default=100, help="ms between two settings_get")
    ap.add_argument("--stretch", type=int, default=10000, help="notes per stretch of the pace")
    ap.add_argument("--skip-floor", action="store_true", help="leave out the bare store floor")
    ap.add_argument("--quick", default="", help="quick commands sent in turn (comma-separated), "
                    "one every --tick-ms, in place of settings_get after each answer")
    ap.add_argument("--quiet-disk", action="store_true", help="wait (up to 2 minutes) until the disk is "
                    "nearly idle before starting")
    ap.add_argument("--settled", action="store_true", help="write the files first and let them settle, then "
                    "time the import alone (the earlier runs' way)")
    ap.add_argument("--home", help="import into this existing home (a copy of a settled archive) in place of "
                    "a fresh one; it is written to")
    ap.add_argument("--query", default="note text", help="the query a quick \"search\" sends")
    ap.add_argument("--after-s", type=float, default=0, help="go on sending the quick commands this long "
                    "after the last file is found, while the index's upkeep catches up")
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="bm-pace-")
    folder = os.path.abspath(opts.folder) if opts.folder else os.path.join(work, "watched")
    try:
        fresh = not opts.settled
        if fresh:
            if os.path.isdir(folder) and os.listdir(folder):
                raise SystemExit("{} is not empty: a just-written run writes its own files".format(folder))
        elif not os.path.isdir(folder) or not os.listdir(folder):
            os.makedirs(folder, exist_ok=True)
            make_files(folder, opts.files)
        elif sum(len(names) for _, _, names in os.walk(folder)) != opts.files:
            raise SystemExit("{} does not hold {} files".format(folder, opts.files))
        floor = None
        if not fresh:
            # The folder's own writeback (3.5 GB at 100,000 files) would
            # otherwise still run while the program imports it, and cost the
            # larger folder more.
            os.sync()
        disk_before = wait_for_quiet_disk() if opts.quiet_disk else None
        load_before = load_average()
        if not fresh:
            floor = None if opts.skip_floor else store_floor(folder, os.path.join(work, "floor"))
            time.sleep(SETTLE_S)
        home = os.path.abspath(opts.home) if opts.home else os.path.join(work, "home")
        server = EmbeddingServer() if opts.embed else None
        keyring = PrivateKeyring(os.path.join(work, "keyring")) if opts.embed else None
        if server and opts.home:
            # The copy's own embedding settings and vectors, pointed at this server.
            import search_pace
            data = data_folder(home)
            con = sqlite3.connect(os.path.join(data, "archive.sqlite"))
            meta = dict(con.execute("SELECT k, v FROM meta"))
            con.close()
            search_pace.point_at(data, server, meta["embed_model"], int(meta["embed_dims"]))
        prog = Headless(opts.binary, home, os.path.join(work, "program.log"), keyring.env() if keyring else None)
        settings = prog.call("settings_get")  # started and set up
        if server and not opts.home:
            prog.call("settings_set", {"settings": own_server_settings(settings, server)})
        db_path = os.path.join(data_folder(home), "archive.sqlite")
        notes_by = Stretches(opts.stretch, opts.files)
        chunks_by = Stretches(opts.stretch, opts.files)
        notes_load, chunks_load = {}, {}

        quick = []
        stop = threading.Event()

        mix = [c for c in opts.quick.split(",") if c]

        def ticker():
            if mix:
                args = {"search": {"query": opts.query, "limit": 20}}
                quick.extend(quick_waits(prog, mix, args, opts.tick_ms / 1000.0, stop.is_set))
                return
            while not stop.is_set():
                wall = time.time()
                waited, _, _ = prog.call_timed("settings_get")
                quick.append((wall, waited * 1000, "settings_get"))
                stop.wait(opts.tick_ms / 1000.0)

        def count_rows():
            while not stop.is_set():
                for by, loads, table in ((notes_by, notes_load, "documents"), (chunks_by, chunks_load, "chunks")):
                    before = len(by.reached)
                    by.saw(row_count(db_path, table), time.monotonic() - t0)
                    for mark in list(by.reached)[before:]:
                        loads[mark] = load_average()[0]
                stop.wait(0.5)

        notes_before = row_count(db_path, "documents") or 0
        written_s = None
        if fresh:
            os.makedirs(folder, exist_ok=True)
            w0 = time.monotonic()
            make_files(folder, opts.files)
            written_s = time.monotonic() - w0
        t0 = time.monotonic()
        job_id = prog.call("import_folder", {"path": folder})
        if server:
            source = [s for s in prog.call("sources_list")
                      if s["kind"] == "local-folder" and (s["config"] or {}).get("path") == folder]
            prog.call("source_set_consent", {"sourceId": source[0]["id"], "cloudTranscribe": False,
                                             "cloudAnswer": False, "cloudNarrate": False,
                                             "ownServerAnswer": False, "ownServerTranscribe": False,
                                             "ownServerEmbed": True, "cloudEmbed": False})
        tick = threading.Thread(target=ticker, daemon=True)
        tick.start()
        counter = threading.Thread(target=count_rows, daemon=True)
        counter.start()
        notes_at = None
        while notes_at is None:
            time.sleep(0.25)
            job = prog.call("job_get", {"jobId": job_id})
            if job["state"] in ("failed", "cancelled"):
                raise RuntimeError("the sync ended {}: {}".format(job["state"], job.get("error")))
            # A sync that gave way to other work leaves another behind it:
            # done is when every file is a note.
            if job["state"] == "done" and (row_count(db_path, "documents") or 0) - notes_before >= opts.files:
                notes_at = time.monotonic() - t0
        markers = ["marker{:06d}".format(i) for i in (0, opts.files // 2, opts.files - 1)]
        found_at = None
        while found_at is None:
            hits = [len(prog.call("search", {"query": m, "limit": 5})) > 0 for m in markers]
            if all(hits):
                found_at = time.monotonic() - t0
            else:
                time.sleep(0.25)
        stop.wait(opts.after_s)
        stop.set()
        tick.join()
        counter.join()
        notes_by.saw(opts.files, notes_at)
        chunks_by.saw(row_count(db_path, "chunks"), found_at)
        counts = prog.call("library_counts")
        prog.close()
        if server:
            server.close()
            keyring.close()
        load_after = load_average()
        if fresh and not opts.skip_floor:
            floor = store_floor(folder, os.path.join(work, "floor"))
        print(json.dumps({
            "files": opts.files,
            "just_written": fresh,
            "written_s": round(written_s, 2) if written_s is not None else None,
            "notes_s": round(notes_at, 2),
            "notes_per_s": round(opts.files / notes_at, 1),
            "searchable_s": round(found_at, 2),
            "searchable_per_s": round(opts.files / found_at, 1),
            "store_floor_per_s": round(floor, 1) if floor else None,
            "notes_share_of_floor": round(opts.files / notes_at / floor, 3) if floor else None,
            "embed": bool(server),
            "notes_per_stretch": notes_by.pace(notes_load),
            "chunks_per_stretch": chunks_by.pace(chunks_load),
            ("quick" if mix else "settings_get"): quick_summary(quick, mix or ["settings_get"]),
            "tick_ms": opts.tick_ms,
            "load_before": load_before,
            "load_after": load_after,
            "disk_pressure_waited_out": disk_before,
            "disk_pressure_after": disk_pressure(),
            "notes": counts["total"],
        }))
    finally:
        if not opts.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
