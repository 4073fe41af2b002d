#!/usr/bin/env python3
"""Times the library's pages and the search capabilities through the program.

  bench/library_pace.py HOME [--program build/bin/brindlemoor] [--runs 7]
      [--offsets 0,50000] [--filter-offsets 0] [--limit 60] [--behind-ms 5]

HOME is an archive made by bench/make-user-archive (it is only read: the
program runs on a copy in a temporary folder beside it). For each order the
README lists and each offset, `library_list` is sent --runs times and its
answer timed; after each page a `sources_list` is sent --behind-ms (5) behind
it, once the page is being read, and its wait shows whether a command waits
behind the page. Then, on the copy,
the user's own marks are made through the program's commands (every 50th
note starred, every 25th tagged "work", every 2,000th tagged "rare", every
100th moved to the Trash, the sample notes and three written notes added,
so that grouping by device has several groups), and the same orders are
timed under the common filters (starred, a common and a rare tag, the
Trash, notes in and out of it, each modality, the largest and a small
source) at each of --filter-offsets and grouped by device at each offset. Then `search_capabilities` --runs times. Prints one JSON line per
figure (p50/p95/max in ms).

The user's embedding server is played on the port the archive's settings
name, when they name one, so an archive made with vectors keeps them.
"""
import argparse
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless_driver as hd  # noqa: E402

SORTS = ["captured-desc", "captured-asc", "title-asc", "duration-desc"]


def archive_settings(home):
    path = os.path.join(hd.data_folder(home), "archive.sqlite")
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        row = con.execute("SELECT v FROM settings WHERE k = 'settings'").fetchone()
        first_source = con.execute("SELECT source_id FROM documents GROUP BY source_id "
                                   "ORDER BY count(*) DESC LIMIT 1").fetchone()
        ids = [r[0] for r in con.execute("SELECT id FROM documents WHERE deleted_at IS NULL ORDER BY rowid")]
    finally:
        con.close()
    return (json.loads(row[0]) if row else {}), (first_source[0] if first_source else None), ids


MARKS = [("document_set_starred", {"starred": True}, 50, 3), ("document_tag_add", {"tag": "work"}, 25, 0),
         ("document_tag_add", {"tag": "rare"}, 2000, 7), ("document_trash", {}, 100, 11)]


def mark_notes(app, ids):
    """The user's marks, made as the library view makes them: a command per selection."""
    for cmd, extra, every, first in MARKS:
        chosen = ids[first::every]
        for at in range(0, len(chosen), 2000):
            timed(app, cmd, {"docIds": chosen[at:at + 2000], **extra})
    timed(app, "samples_load", {})
    for _ in range(3):
        timed(app, "authored_note_create", {})


def embedding_server(settings):
    own = [e for e in settings.get("modelEndpoints", []) if e.get("id") == "own"]
    if not own or settings.get("embedProvider") != "own-server":
        return None
    return hd.EmbeddingServer(model=own[0]["embedModel"], port=urllib.parse.urlparse(own[0]["baseUrl"]).port)


def timed(app, cmd, args):
    took, _, msg = app.call_timed(cmd, args, timeout=600)
    if "error" in msg:
        raise SystemExit(f"{cmd} {json.dumps(args)}: {msg['error']}")
    return took * 1000, msg["ok"]


def page_with_follower(app, args, behind_ms):
    """The page's own time, and the wait of a sources_list sent behind_ms after it."""
    sent, page_slot = app.send("library_list", args)
    time.sleep(behind_ms / 1000)
    follower_sent, follower_slot = app.send("sources_list")
    page_at, page = page_slot.get(timeout=600)
    follower_at, follower = follower_slot.get(timeout=600)
    for name, msg in (("library_list", page), ("sources_list", follower)):
        if "error" in msg:
            raise SystemExit(f"{name}: {msg['error']}")
    return (page_at - sent) * 1000, (follower_at - follower_sent) * 1000, page["ok"]


def summary(ms):
    s = sorted(ms)
    return {"p50_ms": round(hd.percentile(s, 50), 2), "p95_ms": round(hd.percentile(s, 95), 2),
            "max_ms": round(s[-1], 2)}


def timed_pages(app, runs, args, behind_ms):
    own, behind, page = [], [], None
    for _ in range(runs):
        took, waited, page = page_with_follower(app, args, behind_ms)
        own.append(took)
        behind.append(waited)
    return {"rows": len(page["rows"]), "total": page["total"], **summary(own),
            "sources_list_behind": summary(behind), "loadavg": hd.load_average()}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("home")
    ap.add_argument("--program", default=os.path.join(here, "..", "build", "bin", "brindlemoor"))
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--offsets", default="0,50000")
    ap.add_argument("--limit", type=int, default=60)
    ap.add_argument("--filter-offsets", default="0", help="the offsets of the filtered pages")
    ap.add_argument("--behind-ms", type=float, default=5, help="when the sources_list follows each page")
    a = ap.parse_args()

    settings, first_source, ids = archive_settings(a.home)
    work = tempfile.mkdtemp(prefix="library-pace-", dir=os.path.dirname(os.path.abspath(a.home)))
    home = os.path.join(work, "home")
    shutil.copytree(a.home, home, symlinks=True)
    server = embedding_server(settings)
    keyring = hd.PrivateKeyring(os.path.join(work, "keyring"))
    app = hd.Headless(a.program, home, os.path.join(work, "library-pace.log"), keyring.env())
    try:
        # The launch's warm page goes first, so every page timed reads the archive.
        timed(app, "library_list", {})
        time.sleep(5)  # the launch's upkeep and the embedder's installation
        offsets = [int(x) for x in a.offsets.split(",")]
        for sort in SORTS:
            for offset in offsets:
                args = {"sort": sort, "offset": offset, "limit": a.limit}
                print(json.dumps({"library_list": args, **timed_pages(app, a.runs, args, a.behind_ms)}), flush=True)
        mark_notes(app, ids)
        filters = {"starred": {"filter": {"starredOnly": True}}, "tag work": {"filter": {"tags": ["work"]}},
                   "tag rare": {"filter": {"tags": ["rare"]}}, "trashed": {"filter": {"trash": "trashed"}},
                   "trash both": {"filter": {"trash": "both"}}, "text notes": {"filter": {"modalities": ["text"]}},
                   "audio notes": {"filter": {"modalities": ["audio"]}},
                   "handwritten notes": {"filter": {"modalities": ["ink"]}},
                   "the sample notes' source": {"filter": {"sourceIds": ["sample"]}},
                   "a tag no note has": {"filter": {"tags": ["no-such-tag"]}},
                   "the written notes' source": {"filter": {"sourceIds": ["authored"]}}}
        if first_source:
            filters["the largest source"] = {"filter": {"sourceIds": [first_source]}}
        filter_offsets = [int(x) for x in a.filter_offsets.split(",")]
        for name, extra in filters.items():
            for sort in SORTS:
                for offset in filter_offsets:
                    args = {**extra, "sort": sort, "offset": offset, "limit": a.limit}
                    print(json.dumps({"library_list": name, "sort": sort, "offset": offset,
                                      **timed_pages(app, a.runs, args, a.behind_ms)}), flush=True)
        for sort in SORTS:
            for offset in offsets:
                args = {"groupByDevice": True, "sort": sort, "offset": offset, "limit": a.limit}
                print(json.dumps({"library_list": "grouped by device", "sort": sort, "offset": offset,
                                  **timed_pages(app, a.runs, args, a.behind_ms)}), flush=True)
        own = []
        for _ in range(a.runs):
            took, caps = timed(app, "search_capabilities", {})
            own.append(took)
        print(json.dumps({"search_capabilities": summary(own), "pendingChunks": caps["pendingChunks"],
                          "chunkCount": caps["chunkCount"], "loadavg": hd.load_average()}), flush=True)
    finally:
        app.close()
        keyring.close()
        if server:
            server.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
