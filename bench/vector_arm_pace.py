#!/usr/bin/env python3
"""What the meaning arm's exhaustive scan adds to a search, through the program.

  bench/vector_arm_pace.py HOME [HOME ...] [--program build/bin/brindlemoor] [--queries 40]

Below 75,000 eligible chunks every search with a query vector scans every
stored vector. The searches where that scan is most of the cost are those
the text arms answer quickly: a query whose words no note holds (made-up
words, no prefix or fragment of them in the archive) and a rare word (one
found in at most five chunks, drawn from the archive's own texts). For each
HOME (as bench/make-user-archive leaves it) this runs those queries through
`brindlemoor --headless` on a copy of the archive, with the user's embedding
server (the arm on) and with embedding off (the arm off), in the same way as
bench/search_pace.py (whose set-up it uses), and reports p50/p95 of each
kind. The difference between the two is the arm's cost; compare it with the
raw scan's floor that bench/search_vector_scan_bench reports
(BM_RawDotScanFloor).
"""
import argparse
import json
import os
import random
import re
import shutil
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless_driver as hd  # noqa: E402
import search_pace as sp  # noqa: E402

LETTERS = "qxzjvkw"


def matches(db, table, term):
    return db.execute(f"SELECT count(*) FROM (SELECT 1 FROM {table} WHERE {table} MATCH ? LIMIT 6)",
                      ('"' + term.replace('"', '""') + '"',)).fetchone()[0]


def prefix_matches(db, word):
    return db.execute("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?", ('"' + word + '"*',)).fetchone()[0]


def no_word_queries(db, n, r):
    """Words of letters that no note holds, not even as a prefix or fragment."""
    out = []
    while len(out) < n:
        words = ["".join(r.choice(LETTERS) for _ in range(r.randint(7, 11))) for _ in range(r.choice((1, 2)))]
        if all(prefix_matches(db, w) == 0 and matches(db, "chunks_tri", w[:3]) == 0 for w in words):
            out.append(" ".join(words))
    return out


def rare_word_queries(db, n, r):
    """Words of the archive found in one to five chunks."""
    ids = [row[0] for row in db.execute("SELECT id FROM chunks ORDER BY id")]
    out, tried = [], 0
    while len(out) < n and tried < 20000:
        tried += 1
        text = db.execute("SELECT text FROM chunks WHERE id = ?", (r.choice(ids),)).fetchone()[0]
        words = [w for w in re.findall(r"[A-Za-z]{6,}", text)]
        if not words:
            continue
        w = r.choice(words).lower()
        if w not in out and 1 <= matches(db, "chunks_fts", w) <= 5:
            out.append(w)
    return out


def measure(home, a):
    source = hd.data_folder(home)
    work = tempfile.mkdtemp(prefix="bm-vector-arm-pace-")
    try:
        home = os.path.join(work, "home")
        data = hd.data_folder(home)
        shutil.copytree(source, data, ignore=shutil.ignore_patterns("backups"))
        db = sqlite3.connect(os.path.join(data, "archive.sqlite"))
        meta = dict(db.execute("SELECT k, v FROM meta"))
        r = random.Random(a.seed)
        kinds = {"no_word": no_word_queries(db, a.queries, r), "rare_word": rare_word_queries(db, a.queries, r)}
        vectors = db.execute("SELECT count(*) FROM vec_chunks_rowids").fetchone()[0]
        db.close()
        queries = kinds["no_word"] + kinds["rare_word"]
        model, dims = meta["embed_model"], int(meta["embed_dims"])
        print("load before:", " ".join(hd.load_average()), flush=True)
        server = sp.EmbeddingServerProcess(model, dims)
        sp.point_at(data, server, model, dims)
        keyring = hd.PrivateKeyring(os.path.join(work, "keyring"))
        try:
            env = keyring.env()
            on, _, _, _ = sp.time_searches(a.program, home, queries, os.path.join(work, "on.log"), env, True)
            sp.embedding_off(data)
            off, _, _, _ = sp.time_searches(a.program, home, queries, os.path.join(work, "off.log"), env, False)
        finally:
            keyring.close()
            server.close()
        report = {"chunks": int(meta.get("chunk_count") or 0), "vectors": vectors}
        at = 0
        for kind, qs in kinds.items():
            part_on, part_off = on[at:at + len(qs)], off[at:at + len(qs)]
            at += len(qs)
            added = sorted(x - y for x, y in zip(part_on, part_off))
            report[kind] = {"queries": len(qs), "vector_on": sp.summary(part_on), "vector_off": sp.summary(part_off),
                            "added_p50_ms": round(hd.percentile(added, 50), 2)}
        print(json.dumps(report, indent=1))
        print("load after:", " ".join(hd.load_average()), flush=True)
        return report
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("homes", nargs="+")
    p.add_argument("--program", default="build/bin/brindlemoor")
    p.add_argument("--queries", type=int, default=40, help="queries of each kind")
    p.add_argument("--seed", type=int, default=3)
    a = p.parse_args()
    for home in a.homes:
        measure(home, a)


if __name__ == "__main__":
    main()
