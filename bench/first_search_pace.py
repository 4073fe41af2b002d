#!/usr/bin/env python3
"""The first searches after a launch, through the program itself.

    bench/first_search_pace.py HOME [--program build/bin/brindlemoor]
        [--runs 3] [--query "meeting notes"] [--seconds 3] [--tick-ms 100]
        [--until-listed [--idle]] [--keep-log DIR]

HOME is a copy of an archive made by bench/make-user-archive (it is written
to: the launch's own upkeep). Each run starts the program on it with the
meaning arm on (a loopback embedding server, as bench/search_pace.py points
the copy at), waits for its first answer (settings_get) and then sends a
search every --tick-ms for --seconds, each sent on time whatever the last
answer took, and reports the first search's wait, p50, p99 and the slowest,
with the time each was sent after the first answer; then it closes the
program. The meaning arm's copy of the vectors is read after each launch,
so every run measures the searches that meet it unread.

--until-listed goes on searching, past --seconds, until no chunk waits for
its rows in the kept phrase lists (impact_pending, read through a read-only
connection each second), every list chosen is complete and every list let
go deleted, and the phrases have been chosen once (an archive imported
before any list was chosen): a relaunch soon after an import (bench/
folder_import_pace.py --home HOME) then measures the searches while the
lists catch up. The figures are also given per stretch of --stretch-s
seconds with the chunks still waiting at its end; with --idle no search is
sent, and only the time until then is reported. --keep-log keeps the
program's logs in DIR.
"""
import argparse
import json
import os
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless_driver as hd  # noqa: E402
import search_pace as sp  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("home")
    ap.add_argument("--program", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin", "brindlemoor"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--query", default="meeting notes")
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--tick-ms", type=float, default=100)
    ap.add_argument("--until-listed", action="store_true")
    ap.add_argument("--idle", action="store_true", help="with --until-listed: send no search, only wait")
    ap.add_argument("--stretch-s", type=float, default=60)
    ap.add_argument("--keep-log")
    a = ap.parse_args()
    data = hd.data_folder(a.home)
    db = sqlite3.connect(os.path.join(data, "archive.sqlite"))
    meta = dict(db.execute("SELECT k, v FROM meta"))
    db.close()
    model, dims = meta["embed_model"], int(meta["embed_dims"])
    server = sp.EmbeddingServerProcess(model, dims)
    sp.point_at(data, server, model, dims)
    db_path = os.path.join(data, "archive.sqlite")

    def lists():
        """Chunks waiting, lists chosen, incomplete and let go but not yet
        deleted, and whether the phrases have been chosen at all."""
        con = sqlite3.connect("file:{}?mode=ro".format(db_path), uri=True, timeout=30)
        try:
            q = lambda sql: con.execute(sql).fetchone()[0]  # noqa: E731
            return {"waiting": q("SELECT count(*) FROM impact_pending"),
                    "chosen": q("SELECT count(*) FROM impact_phrases WHERE tbl <> 'dropped'"),
                    "incomplete": q("SELECT count(*) FROM impact_phrases WHERE tbl <> 'dropped' AND complete = 0"),
                    "dropped": q("SELECT count(*) FROM impact_phrases WHERE tbl = 'dropped'"),
                    "reviewed": q("SELECT coalesce((SELECT CAST(v AS INT) FROM meta WHERE k = "
                                  "'impact_reviewed_rows'), -1)"),
                    "rows": q("SELECT count(*) FROM chunks")}
        finally:
            con.close()

    def waiting():
        # Work left: waiting chunks, lists not yet complete or not yet
        # deleted, and a first choice not yet made.
        n = lists()
        # A choice is due once the chunks have grown or shrunk by a quarter
        # since the last (as the upkeep reckons it).
        rows, seen = n["rows"], n["reviewed"]
        due = seen < 0 or (rows != seen and (rows * 4 >= seen * 5 or rows * 5 <= seen * 4))
        return n["waiting"] + n["incomplete"] + n["dropped"] + (1 if due else 0)

    work = a.keep_log or tempfile.mkdtemp(prefix="bm-first-")
    os.makedirs(work, exist_ok=True)
    keyring = hd.PrivateKeyring(os.path.join(work, "keyring"))
    try:
        for run in range(a.runs):
            app = hd.Headless(a.program, a.home, os.path.join(work, "program-{}.log".format(run)), keyring.env())
            app.call("settings_get")
            samples = []
            args = {"search": {"query": a.query, "limit": 20}}
            began = time.time()
            left = {"at": began, "n": waiting() if a.until_listed else 0}
            marks = [(0.0, left["n"])]

            def done():
                now = time.time()
                if now - began < a.seconds:
                    return False
                if not a.until_listed:
                    return True
                if now - left["at"] >= 1.0:
                    left["at"], left["n"] = now, waiting()
                    marks.append((now - began, left["n"]))
                return left["n"] == 0

            if a.idle and a.until_listed:
                # Nothing asks for the archive: the upkeep has all its time.
                while not done():
                    time.sleep(0.2)
                app.close()
                print(json.dumps({"run": run, "chunks": meta.get("chunk_count"), "idle": True,
                                  "lists": lists(), "listed_s": round(marks[-1][0], 1),
                                  "work_left": [[round(t, 1), n] for t, n in marks[::30]]}), flush=True)
                continue
            for wall, ms, _ in hd.quick_waits(app, ["search"], args, a.tick_ms / 1000.0, done,
                                              None if a.until_listed else a.seconds):
                samples.append((wall, ms))
            app.close()
            start = samples[0][0]
            ms = [m for _, m in samples]
            summary = hd.latency_summary(ms)
            summary["first_ms"] = round(ms[0], 1)
            summary["longest"] = [[round(w - start, 2), round(m, 1)] for w, m in sorted(samples, key=lambda x: -x[1])[:5]]
            if a.until_listed:
                summary["lists"] = lists()
                summary["waiting_at_start"] = marks[0][1]
                summary["listed_s"] = round(marks[-1][0], 1)
                stretches = []
                t = 0.0
                while t < marks[-1][0] + a.stretch_s and t <= samples[-1][0] - start:
                    part = [m for w, m in samples if t <= w - start < t + a.stretch_s]
                    if part:
                        left_then = min((n for at, n in marks if at <= t + a.stretch_s), default=None)
                        stretches.append({"from_s": t, **hd.latency_summary(part), "waiting": left_then})
                    t += a.stretch_s
                summary["stretches"] = stretches
            print(json.dumps({"run": run, "chunks": meta.get("chunk_count"), **summary}), flush=True)
    finally:
        keyring.close()
        server.close()


if __name__ == "__main__":
    sys.exit(main())
