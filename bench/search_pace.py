#!/usr/bin/env python3
"""Search latency through the program itself, on a copy of a user's archive.

  bench/search_pace.py HOME [HOME ...] [--program build/bin/brindlemoor] [--queries 150]

HOME holds a data folder (HOME/.local/share/com.brindlemoor, as
bench/make-user-archive leaves it) whose settings embed with the user's own
server. The archive is copied to a fresh folder, a loopback embedding server (in a process of its own)
of the archive's model and width is started, and the copy's settings and
stored model fingerprint are pointed at it (the same server at a new port,
so the stored vectors stay). Then `brindlemoor --headless` runs on the copy
twice: with the embedding server (the vector arm on, once search_capabilities
names the model) and with embedding off in the settings (the vector arm off).
Each run waits until the launch's upkeep is through (see wait_for_quiet)
and the index sweep has merged the full-text tables' segments (see
wait_for_merge: after an import it takes a minute or two of a still
archive), then sends the same mixed queries (see the kinds below) to `search`
one at a time, each twice, timing the second from the request's line to its
answer's, and after each a search without any term (the command's way in
and out of the program). Beside them, the raw FTS5 word queries (at the
arm's depth of 100 and at the 2,000 candidates it fetches for the vector arm
above 75,000 eligible chunks, every term then any term as the search runs
them) and trigram queries on the same file give the floor (the slower of the
two text arms, as the search runs them side by side). Reports p50/p95 in ms
and the load average before and after, since the machine may be shared.
Given several HOMEs (archives of different sizes, smallest
first), each is measured in turn and the growth from the first to the last
is printed at the end.

The queries come in kinds (see kinds_of_queries): one common word (in a
fifth of the chunks or more), two of them, a common word with a rare one, a
rare word, a phrase of three words from a chunk, an identifier (an address,
network or date), a word fragment, a question, a typo beside a common word,
a common word and the first letter of the next (a word being typed), the
first two letters of a word, alone or after a common word (typed further), and
words no chunk holds (the meaning arm alone: its floor through the
program). Before them, 20 queries (`--typed`) are typed a character at a
time with the vector arm on, each keystroke searched once: the first search
of every prefix a user types ("typed"). Each kind is reported apart, with the arm on and off and beside
its raw FTS5 floor, and with the arm off the answer's top ten is held
against the exact fused order (agreement: how many of the exact top ten are
in the answer's, on average): each text arm by its table's own ORDER BY
bm25 (every term, then any term), fused by reciprocal rank as the search
fuses them. Identifier queries are left
out of that count (the identifier arm is not made again here). For queries of common words only,
"bm25_first_in_top10" is the share whose exact first word-arm row is in the
answer's top ten.
"""
import argparse
import json
import multiprocessing
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless_driver as hd  # noqa: E402


def _serve_embeddings(conn, model, dims):
    server = hd.EmbeddingServer(model=model, dims=dims)
    conn.send(server.base_url)
    conn.recv()
    server.close()


class EmbeddingServerProcess:
    """The loopback embedding server in a process of its own, as the user's
    server is. In this one its threads would share the interpreter's lock
    with the thread that reads the program's answers, and each search's
    request would hold that reader up: a search without terms then took
    about 2 ms here where the program spent under 0.5 ms on it."""

    def __init__(self, model, dims):
        ctx = multiprocessing.get_context("fork")
        self._conn, child = ctx.Pipe()
        self._proc = ctx.Process(target=_serve_embeddings, args=(child, model, dims), daemon=True)
        self._proc.start()
        self.base_url = self._conn.recv()

    def close(self):
        self._conn.send("stop")
        self._proc.join(10)


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for c in data:
        h = ((h ^ c) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


QUESTIONS = ("what about the {}", "what is the {} {}", "what did we decide on the {}",
             "when is the {} for the {}", "what happened to the {} and the {}", "where is the {}",
             "what was the {} about", "is there a {} in the {}")


def question_queries(db, n, seed):
    """n questions as a user types them: common words around one or two
    words of the archive's own chunks (most of them rare)."""
    r = random.Random(seed + 1)
    ids = [row[0] for row in db.execute("SELECT id FROM chunks ORDER BY id")]
    picked = sorted(r.sample(ids, min(500, len(ids))))
    words = []
    for at in range(0, len(picked), 500):
        part = picked[at:at + 500]
        words += [w.lower() for row in db.execute(
            "SELECT text FROM chunks WHERE id IN ({}) ORDER BY id".format(",".join("?" * len(part))), part)
            for w in re.findall(r"[A-Za-z]{5,}", row[0])]
    out = []
    for i in range(n):
        form = QUESTIONS[i % len(QUESTIONS)]
        out.append(form.format(*(r.choice(words) for _ in range(form.count("{}")))))
    return out


KINDS = ("common", "two_common", "common_rare", "rare", "phrase", "identifier", "fragment", "question",
         "typo", "letter", "two_letters", "no_word")


def kinds_of_queries(db, n, seed):
    """n queries, as many of each kind as n allows, in turn: (kind, query)."""
    r = random.Random(seed + 2)
    chunks = db.execute("SELECT count(*) FROM chunks").fetchone()[0]
    db.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.pace_vocab USING fts5vocab(main, chunks_fts, row)")
    vocab = db.execute("SELECT term, doc FROM temp.pace_vocab").fetchall()
    alpha = [(t, d) for t, d in vocab if t.isalpha() and len(t) >= 2]
    common = sorted([t for t, d in alpha if d * 5 >= chunks])
    rare = sorted([t for t, d in alpha if 3 <= d and d * 1000 <= chunks and len(t) >= 5])
    held = {t for t, _ in vocab}
    ids = [row[0] for row in db.execute("SELECT id FROM chunks ORDER BY id")]
    picked = sorted(r.sample(ids, min(2000, len(ids))))
    texts = []
    for at in range(0, len(picked), 500):
        part = picked[at:at + 500]
        texts += [row[0] for row in db.execute(
            "SELECT text FROM chunks WHERE id IN ({}) ORDER BY id".format(",".join("?" * len(part))), part)]
    words = [w for t in texts for w in re.findall(r"[A-Za-z]{5,}", t)]
    identifiers = [a for t in texts for a in re.findall(
        r"\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b|\b\d{4}-\d{2}-\d{2}\b", t)]
    questions = question_queries(db, max(1, n // len(KINDS) + 1), seed)

    def typo(w):
        for _ in range(50):
            i = r.randrange(len(w) - 1)
            t = w[:i] + w[i + 1] + w[i] + w[i + 2:]
            if t != w and not any(h.startswith(t) for h in held):
                return t
        return w + "qzx"

    def made_up():
        while True:
            w = "".join(r.choice("bdfgklmnprstvz") + r.choice("aeiou") for _ in range(4)) + "qx"
            if w not in held:
                return w

    out = []
    for i in range(n):
        kind = KINDS[i % len(KINDS)]
        c = lambda: r.choice(common) if common else r.choice(words)  # noqa: E731
        if kind == "common":
            q = c()
        elif kind == "two_common":
            q = f"{c()} {c()}"
        elif kind == "common_rare":
            q = f"{c()} {r.choice(rare) if rare else r.choice(words)}"
        elif kind == "rare":
            q = r.choice(rare) if rare else r.choice(words)
        elif kind == "phrase":
            t = re.findall(r"[A-Za-z]+", r.choice(texts))
            at = r.randrange(max(1, len(t) - 2))
            q = " ".join(t[at:at + 3])
        elif kind == "identifier":
            q = r.choice(identifiers) if identifiers else r.choice(words)
        elif kind == "fragment":
            q = r.choice(words)[1:5]
        elif kind == "question":
            q = questions[(i // len(KINDS)) % len(questions)]
        elif kind == "typo":
            q = f"{c()} {typo(r.choice(rare) if rare else r.choice(words))}"
        elif kind == "letter":
            # The next word typed as far as its first letter.
            q = f"{c()} {r.choice(words)[0].lower()}"
        elif kind == "two_letters":
            # A word typed as far as its second letter, alone or after a common word.
            typed = r.choice(words)[:2].lower()
            q = typed if (i // len(KINDS)) % 2 else f"{c()} {typed}"
        else:
            q = made_up()
        out.append((kind, q))
    return out, set(common)


def typed_queries(db, n, seed):
    """n queries to be typed a character at a time: questions, three words
    of a chunk, and a common word before a rarer one, in turn."""
    r = random.Random(seed + 3)
    questions = question_queries(db, n, seed + 5)
    ids = [row[0] for row in db.execute("SELECT id FROM chunks ORDER BY id")]
    texts = [row[0] for row in db.execute(
        "SELECT text FROM chunks WHERE id IN ({})".format(",".join("?" * min(200, len(ids)))),
        r.sample(ids, min(200, len(ids))))]
    out = []
    for i in range(n):
        if i % 3 == 0:
            out.append(questions[i])
        else:
            t = re.findall(r"[A-Za-z]+", r.choice(texts))
            at = r.randrange(max(1, len(t) - 2))
            out.append(" ".join(w.lower() for w in t[at:at + (3 if i % 3 == 1 else 2)]))
    return out


def keystrokes(queries):
    """Each query as it is typed: every prefix of it that ends in a
    character other than a blank (a blank adds no term)."""
    return [q[:i] for q in queries for i in range(1, len(q) + 1) if not q[i - 1].isspace()]


def query_terms(q):
    return [t.lower() for t in re.findall(r"\w+", q)][:16]


def exact_fused(db, q, depth=100):
    """The fused order of the word and fragment arms, each ranked by its
    table's own ORDER BY bm25, fused by reciprocal rank as the search fuses
    them (the identifier arm aside): chunk ids best first, and the word arm's
    own first row."""
    ts = query_terms(q)
    if not ts:
        return [], None
    quoted = ['"' + t.replace('"', '""') + '"' for t in ts]

    def arm(sql, parts, star):
        rows = []
        for joiner in (" AND ", " OR "):
            if not parts:
                break
            expr = joiner.join(parts[:-1] + [parts[-1] + star])
            rows = [row[0] for row in db.execute(sql, (expr, depth))]
            if rows or len(parts) == 1:
                break
        return rows

    words = arm("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ? ORDER BY bm25(chunks_fts, 1, 2) LIMIT ?",
                quoted, "*")
    # The fragment arm: the terms of three characters or more, every one
    # and then any one, ranked by the table's own bm25 (common fragments
    # too: nothing of the program's ways of ranking them is taken here).
    fragments = arm("SELECT rowid FROM chunks_tri WHERE chunks_tri MATCH ? ORDER BY bm25(chunks_tri) LIMIT ?",
                    [x for x, t in zip(quoted, ts) if len(t) >= 3], "")
    score = {}
    for ranked in (words, fragments):
        for i, cid in enumerate(ranked):
            score[cid] = score.get(cid, 0.0) + 1.0 / (60.0 + i + 1.0)
    fused = sorted(score, key=lambda cid: (-score[cid], cid))
    return fused, (words[0] if words else None)


def point_at(data, server, model, dims):
    """The copy's settings and stored fingerprint name this server."""
    db = sqlite3.connect(os.path.join(data, "archive.sqlite"))
    settings = json.loads(db.execute("SELECT v FROM settings WHERE k = 'settings'").fetchone()[0])
    endpoint_id = settings.get("embedEndpointId")
    prefix = ""
    for ep in settings.get("modelEndpoints", []):
        if ep.get("id") == endpoint_id:
            ep["baseUrl"] = server.base_url
            prefix = ep.get("embedPassagePrefix", "")
    fingerprint = "own-server/{}/{}/d{}/p{:016x}".format(server.base_url, model, dims, fnv1a64(prefix.encode()))
    with db:
        db.execute("UPDATE settings SET v = ? WHERE k = 'settings'", (json.dumps(settings),))
        db.execute("UPDATE meta SET v = ? WHERE k = 'embed_model_fingerprint'", (fingerprint,))
    db.close()


def embedding_off(data):
    db = sqlite3.connect(os.path.join(data, "archive.sqlite"))
    settings = json.loads(db.execute("SELECT v FROM settings WHERE k = 'settings'").fetchone()[0])
    settings["embedProvider"] = "local"  # no local model is installed: the text arms only
    with db:
        db.execute("UPDATE settings SET v = ? WHERE k = 'settings'", (json.dumps(settings),))
    db.close()


def summary(ms):
    s = sorted(ms)
    return {"p50_ms": round(hd.percentile(s, 50), 2), "p95_ms": round(hd.percentile(s, 95), 2),
            "max_ms": round(s[-1], 2)}


QUIET_MS = 3.0
QUIET_RUN = 20


def wait_for_quiet(app, limit_s=600):
    """Seconds until the launch's own upkeep is through. For a while after a
    launch the index sweep's first pass (and other upkeep) holds the archive
    in short windows, and a search waits for them: a search without any term,
    which does next to nothing under the lock, then takes ~15 ms instead of
    ~0.4. What a user meets most of the day is the program after that, so the
    searches are timed once 20 such searches in a row answer within 3 ms."""
    started = time.monotonic()
    while time.monotonic() - started < limit_s:
        runs = [app.call_timed("search", {"query": "?"})[0] * 1000 for _ in range(QUIET_RUN)]
        if max(runs) <= QUIET_MS:
            return round(time.monotonic() - started, 1)
        time.sleep(1)
    raise RuntimeError("the program's upkeep did not end")


MERGED_LINE = b"merged full-text segments"


def wait_for_merge(log, limit_s=900):
    """Seconds until the program's log says the full-text tables are merged
    as far as they go: the index sweep merges them in short steps once the
    archive is still, and a search meanwhile may wait behind a step."""
    started = time.monotonic()
    while time.monotonic() - started < limit_s:
        with open(log, "rb") as f:
            if any(MERGED_LINE in line and b"finished=true" in line for line in f):
                return round(time.monotonic() - started, 1)
        time.sleep(1)
    raise RuntimeError("the full-text tables were not merged")


HELD_LINE = b"held phrase lists"


def lists_current(data):
    """Whether the copy's phrase lists are all filled and no chunk waits for
    its rows in them: a build whose rule for choosing them changed chooses
    them again at launch, and fills the new ones for a while after."""
    db = sqlite3.connect(f"file:{os.path.join(data, 'archive.sqlite')}?mode=ro", uri=True, timeout=30)
    try:
        left = db.execute("SELECT (SELECT count(*) FROM impact_phrases WHERE complete = 0)"
                          " + (SELECT count(*) FROM impact_pending)").fetchone()[0]
    except sqlite3.OperationalError:
        return True  # an archive without lists
    finally:
        db.close()
    return left == 0


def wait_for_held(log, data=None, limit_s=120, lists_limit_s=600):
    """Seconds until the program's log says the common phrases' lists are
    held in memory (read in the index sweep's still turn once the tables are
    merged), or None when that does not come: an archive without lists never
    holds them, and its searches read the tables as before. With `data`, the
    lists are first waited for to be current (see lists_current), and the
    copy counted is one read after that."""
    started = time.monotonic()
    seen = 0

    def held_lines():
        with open(log, "rb") as f:
            return sum(HELD_LINE in line for line in f)
    while data:
        before = held_lines()
        if lists_current(data):
            break
        seen = before
        if time.monotonic() - started > lists_limit_s:
            raise RuntimeError("the phrase lists were not filled")
        time.sleep(1)
    current_at = time.monotonic()
    while time.monotonic() - current_at < limit_s:
        with open(log, "rb") as f:
            if sum(HELD_LINE in line for line in f) > seen:
                return round(time.monotonic() - started, 1)
        time.sleep(1)
    return None


def time_searches(program, home, queries, log, env, vector_arm, answers=None, on_ready=None, first=None,
                  typed=None, typed_ms=None):
    """The searches' times, and those of a search without any term (the
    command's way in and out of the program, its floor). Each query is
    searched twice and the second timed: the first meets the file's pages
    cold. With `first` (a list), the first search's times go there too: what
    a query costs the first time it is typed, before any number the program
    keeps of its words. With `answers`, each
    query's answer is written there as one JSON line (query, then answer), so
    that two builds' answers can be compared; `on_ready` is called with the
    program's pid once it is settled, before the timed searches (to attach a
    profiler, say). With `typed` (keystrokes, see keystrokes), each is
    searched once, before the queries, as a user types, and its time goes
    to `typed_ms`: every one is a first search."""
    app = hd.Headless(program, home, log, env)
    try:
        # Timed once the launch's work is done and the arm is as asked.
        deadline = time.monotonic() + 600
        while app.call("jobs_active") or app.call("search_capabilities").get("vectorArm") != vector_arm:
            if time.monotonic() > deadline:
                raise RuntimeError("the program did not settle")
            time.sleep(0.5)
        merged_after = wait_for_merge(log)
        held_after = wait_for_held(log, hd.data_folder(home))
        quiet_after = wait_for_quiet(app)
        print("merged after (s):", merged_after, "lists held after (s):", held_after, flush=True)
        if on_ready:
            on_ready(app.proc.pid)
        for q in typed or []:
            took, _, msg = app.call_timed("search", {"query": q}, timeout=600)
            if "error" in msg:
                raise RuntimeError(f"search {q!r}: {msg['error']}")
            typed_ms.append(took * 1000)
        ms, floor, tops = [], [], []
        for q in queries:
            took, _, _ = app.call_timed("search", {"query": q}, timeout=600)  # the first meets cold pages
            if first is not None:
                first.append(took * 1000)
            took, _, msg = app.call_timed("search", {"query": q}, timeout=600)
            if "error" in msg:
                raise RuntimeError(f"search {q!r}: {msg['error']}")
            ms.append(took * 1000)
            tops.append([row["chunkId"] for row in msg["ok"][:10]])
            if answers:
                answers.write(json.dumps({"query": q, "answer": msg["ok"]}, ensure_ascii=False) + "\n")
            took, _, _ = app.call_timed("search", {"query": "?"}, timeout=600)
            floor.append(took * 1000)
        return ms, floor, quiet_after, tops
    finally:
        app.close()


def raw_floor(data, queries):
    """The raw FTS5 queries of each query, timed on the file itself: lists of
    ms by name, and the number of chunks the word query (every term, else any
    term) matched in all."""
    db = sqlite3.connect("file:{}?mode=ro".format(os.path.join(data, "archive.sqlite")), uri=True)

    def terms(q):
        return [t.lower() for t in re.findall(r"\w+", q)][:16]

    def run(sql, expr):
        return run_rows(sql, expr)[0]

    def run_rows(sql, expr):
        db.execute(sql, (expr,)).fetchall()
        t = time.perf_counter()
        rows = db.execute(sql, (expr,)).fetchall()
        return (time.perf_counter() - t) * 1000, len(rows)

    def all_then_any(sql, quoted, star):
        """Every term, then any term when that found nothing: the arm's
        queries as the search runs them; with the expression that ran last."""
        joined = lambda joiner: joiner.join(quoted[:-1] + [quoted[-1] + star])
        took, found = run_rows(sql, joined(" AND "))
        if found == 0 and len(quoted) > 1:
            return took + run_rows(sql, joined(" OR "))[0], joined(" OR ")
        return took, joined(" AND ")

    out = {k: [] for k in ("words", "candidates", "trigram", "both", "both_rerun", "side_by_side",
                           "words_with_any_term", "matched")}
    for q in queries:
        ts = terms(q)
        if not ts:
            continue
        quoted = ['"' + t.replace('"', '""') + '"' for t in ts]
        expr = " AND ".join(quoted[:-1] + [quoted[-1] + "*"])
        out["words"].append(run("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ? "
                                "ORDER BY bm25(chunks_fts, 1, 2) LIMIT 100", expr))
        # Above 75,000 eligible chunks the word arm fetches the vector arm's
        # 2,000 candidates: its floor there.
        out["candidates"].append(run("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ? "
                                     "ORDER BY bm25(chunks_fts, 1, 2) LIMIT 2000", expr))
        long_terms = [t for t, tt in zip(quoted, ts) if len(tt) >= 3]
        if long_terms:
            out["trigram"].append(run("SELECT rowid FROM chunks_tri WHERE chunks_tri MATCH ? "
                                      "ORDER BY bm25(chunks_tri) LIMIT 100", " AND ".join(long_terms)))
        # Both text arms of one search as the vector arm's regime above
        # 75,000 chunks runs them: the floor of a search with the arm on.
        out["both"].append(out["candidates"][-1] + (out["trigram"][-1] if long_terms else 0))
        # The same with each arm's rerun on any term when every term found
        # nothing, as the search runs them.
        word_arm, ran = all_then_any("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ? ORDER BY "
                                     "bm25(chunks_fts, 1, 2) LIMIT 2000", quoted, "*")
        out["words_with_any_term"].append(word_arm)
        out["matched"].append(db.execute("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?",
                                         (ran,)).fetchone()[0])
        fragment_arm = (all_then_any("SELECT rowid FROM chunks_tri WHERE chunks_tri MATCH ? ORDER BY "
                                     "bm25(chunks_tri) LIMIT 100", long_terms, "")[0] if long_terms else 0)
        out["both_rerun"].append(word_arm + fragment_arm)
        # The search runs the two arms side by side, each on a connection of
        # its own: the slower one is the floor there.
        out["side_by_side"].append(max(word_arm, fragment_arm))
    db.close()
    return out


def measure(home, a):
    """One archive: the searches with the vector arm on and off and the raw
    floor, per kind of query, and the arm-off answers held against the exact
    fused order."""
    source = hd.data_folder(home)
    work = tempfile.mkdtemp(prefix="bm-search-pace-")
    try:
        home = os.path.join(work, "home")
        data = hd.data_folder(home)
        shutil.copytree(source, data, ignore=shutil.ignore_patterns("backups"))
        db = sqlite3.connect(os.path.join(data, "archive.sqlite"))
        meta = dict(db.execute("SELECT k, v FROM meta"))
        mixed, common = kinds_of_queries(db, a.queries, a.seed)
        typed = keystrokes(typed_queries(db, a.typed, a.seed)) if a.typed else []
        db.close()
        kinds = [k for k, _ in mixed]
        queries = [q for _, q in mixed]
        model, dims = meta["embed_model"], int(meta["embed_dims"])
        print("load before:", " ".join(hd.load_average()))
        print("chunks:", meta.get("chunk_count"), "model:", model, "dims:", dims, flush=True)

        server = EmbeddingServerProcess(model, dims)
        point_at(data, server, model, dims)
        keyring = hd.PrivateKeyring(os.path.join(work, "keyring"))
        try:
            env = keyring.env()
            answers = open(a.answers, "a" if a.answers_opened else "w", encoding="utf-8") if a.answers else None
            a.answers_opened = True
            helpers = []

            def ready(pid):
                if a.ready_command:
                    helpers.append(subprocess.Popen(a.ready_command.replace("{pid}", str(pid)), shell=True))
            first_on, typed_ms = [], []
            try:
                on, floor_on, quiet_on, _ = time_searches(a.program, home, queries, os.path.join(work, "on.log"),
                                                          env, True, answers, ready, first_on, typed, typed_ms)
            finally:
                if answers:
                    answers.close()
                for h in helpers:
                    h.send_signal(signal.SIGINT)
                    h.wait(120)
            off, floor_off, quiet_off, tops_off = [], [], None, []
            if not a.vector_on_only:
                embedding_off(data)
                off, floor_off, quiet_off, tops_off = time_searches(a.program, home, queries,
                                                                    os.path.join(work, "off.log"), env, False)
            print("upkeep after launch lasted (s): vector arm on", quiet_on, "off", quiet_off)
        finally:
            keyring.close()
            server.close()
        for name, times in (("on", on), ("off", off)):
            ranked = sorted(zip(times, queries), reverse=True)[:a.slowest]
            for took, q in ranked:
                print(f"slowest, vector arm {name}: {took:8.2f} ms  {q!r}")
        raw = raw_floor(data, queries)
        # The exact fused order of each query, on the file itself.
        agreement, first_in = {}, {}
        if tops_off:
            db = sqlite3.connect("file:{}?mode=ro".format(os.path.join(data, "archive.sqlite")), uri=True)
            for kind, q, top in zip(kinds, queries, tops_off):
                if kind == "identifier":
                    continue
                fused, first = exact_fused(db, q)
                want = fused[:10]
                if want:
                    agreement.setdefault(kind, []).append(len(set(want) & set(top)) / len(want) * 10)
                ts = query_terms(q)
                if first is not None and ts and all(t in common for t in ts[:-1]) and any(
                        h.startswith(ts[-1]) for h in common):
                    first_in.setdefault(kind, []).append(first in top)
            db.close()
        chunks = int(meta.get("chunk_count") or 0)
        ranked = sorted(zip(first_on, queries), reverse=True)[:a.slowest]
        for took, q in ranked:
            print(f"slowest first search, vector arm on: {took:8.2f} ms  {q!r}")
        ranked = sorted(zip(typed_ms, typed), reverse=True)[:a.slowest]
        for took, q in ranked:
            print(f"slowest keystroke, vector arm on: {took:8.2f} ms  {q!r}")
        report = {"chunks": chunks, "queries": len(queries), "vector_on": summary(on),
                  "vector_on_first": summary(first_on),
                  "vector_off": summary(off) if off else None, "no_terms": summary(floor_on + floor_off),
                  "raw_words": summary(raw["words"]), "raw_words_2000": summary(raw["candidates"]),
                  "raw_trigram": summary(raw["trigram"]), "raw_text_arms_side_by_side": summary(raw["side_by_side"]),
                  "kinds": {}}
        if typed_ms:
            report["typed"] = {"queries": a.typed, "keystrokes": len(typed_ms), "first": summary(typed_ms),
                               "over_60_ms": sum(t > 60 for t in typed_ms)}
        # raw_floor skips queries without terms; every kind here has terms.
        for kind in KINDS:
            at = [i for i, k in enumerate(kinds) if k == kind]
            if not at:
                continue
            entry = {"queries": len(at), "vector_on": summary([on[i] for i in at]),
                     "vector_on_first": summary([first_on[i] for i in at]),
                     "vector_off": summary([off[i] for i in at]) if off else None,
                     "raw_words_with_any_term": summary([raw["words_with_any_term"][i] for i in at]),
                     "raw_text_arms_side_by_side": summary([raw["side_by_side"][i] for i in at])}
            if kind in agreement:
                entry["top10_agreement"] = round(sum(agreement[kind]) / len(agreement[kind]), 2)
                entry["top10_agreement_worst"] = round(min(agreement[kind]), 1)
            if kind in first_in:
                entry["bm25_first_in_top10"] = round(sum(first_in[kind]) / len(first_in[kind]), 2)
            report["kinds"][kind] = entry
        print(json.dumps(report, indent=1))
        print("load after:", " ".join(hd.load_average()), flush=True)
        return report
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("homes", nargs="+", metavar="home")
    p.add_argument("--program", default="build/bin/brindlemoor")
    p.add_argument("--queries", type=int, default=150, help="mixed queries, as many of each kind")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--typed", type=int, default=20, help="queries typed a character at a time before the "
                   "others, each keystroke searched once with the vector arm on (0: none)")
    p.add_argument("--answers", help="write each query's answer with the vector arm on to this file, one JSON "
                   "line per query, to compare two builds' answers byte for byte")
    p.add_argument("--slowest", type=int, default=0, help="list the N slowest queries of each run")
    p.add_argument("--vector-on-only", action="store_true", help="skip the run with the vector arm off")
    p.add_argument("--ready-command", help="a shell command run once the program with the vector arm on is "
                   "settled, before its timed searches, with {pid} replaced by its pid (a profiler, say); "
                   "it is stopped after them")
    a = p.parse_args()
    a.answers_opened = False
    reports = []
    for home in a.homes:
        print(f"== {home}", flush=True)
        reports.append(measure(home, a))
    if len(reports) > 1:
        first, last = reports[0], reports[-1]

        def ratio(x, y, key):
            return round(y[key] / x[key], 2) if x and y and x[key] else None
        growth = {"chunks": [first["chunks"], last["chunks"]]}
        for arm in ("vector_on", "vector_on_first", "vector_off"):
            for key in ("p50_ms", "p95_ms"):
                growth[f"{arm}_{key}"] = ratio(first[arm], last[arm], key)
        print("growth, last archive over first:", json.dumps(growth, indent=1))


if __name__ == "__main__":
    main()
