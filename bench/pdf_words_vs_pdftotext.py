#!/usr/bin/env python3
# How much of a PDF's text its note holds: the PDFs on this machine (under
# /usr/share/doc and /usr/share by default, gzip-compressed ones unpacked) are
# imported through `brindlemoor --headless` (import_paths), as a user drops
# them, and once each is converted and indexed the words of its note are
# counted against the words `pdftotext` gives for the same file. Two figures
# per PDF: the note's lines as shown (its segments) and the text its search
# reads (its chunks, where a word hyphenated at a line's end is also whole).
#
#   bench/pdf_words_vs_pdftotext.py --program build/bin/brindlemoor [--count 45] [--max-pages 40]
#       [--include PATH ...] [--json OUT]
#
# A word is a run between white space, with bidi and other format controls
# taken out (pdftotext wraps right-to-left runs in embedding marks), the
# punctuation and symbols at its ends left off (pdftotext joins "declara-" /
# "tions." into "declarations.", the note's search reads "declarations") and
# in NFC; a PDF's share is the part of pdftotext's words (counted with their
# repeats) that the note holds as often.
import argparse
import collections
import gzip
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_driver import Headless, data_folder  # noqa: E402


def bare(word):
    """The word without the punctuation and symbols at its ends ("tions." is
    "tions", "-%%" is nothing), as a search takes it."""
    edge = lambda c: unicodedata.category(c)[0] in "PS"
    start, end = 0, len(word)
    while start < end and edge(word[start]):
        start += 1
    while end > start and edge(word[end - 1]):
        end -= 1
    return word[start:end]


def words(text):
    clean = "".join(c for c in unicodedata.normalize("NFC", text) if unicodedata.category(c) != "Cf")
    return collections.Counter(w for w in map(bare, clean.split()) if w)


def held_share(reference, note):
    total = sum(reference.values())
    if total == 0:
        return 1.0
    return sum(min(n, note.get(w, 0)) for w, n in reference.items()) / total


def page_count(path):
    out = subprocess.run(["pdfinfo", path], capture_output=True, text=True, errors="replace").stdout
    for line in out.splitlines():
        if line.startswith("Pages:"):
            return int(line.split()[1])
    return None


def pdftotext_words(path):
    out = subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], capture_output=True).stdout
    return words(out.decode("utf-8", "replace"))


def find_pdfs(roots):
    seen, found = set(), []
    for root in roots:
        for folder, _, files in os.walk(root):
            for name in sorted(files):
                if not (name.endswith(".pdf") or name.endswith(".pdf.gz")):
                    continue
                path = os.path.realpath(os.path.join(folder, name))
                if path in seen or not os.path.isfile(path):
                    continue
                seen.add(path)
                found.append(path)
    return sorted(found)


def unpacked(path, scratch, n):
    """A plain copy of the PDF in the scratch folder, under a name of its own."""
    base = os.path.basename(path)
    if base.endswith(".gz"):
        base = base[:-3]
    out = os.path.join(scratch, f"{n:03d}-{base}")
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as src, open(out, "wb") as dst:
        shutil.copyfileobj(src, dst)
    return out


def pick(args, scratch):
    """PDFs of at most --max-pages pages with text in them, spread over the
    folders they come from (the first of each folder, then the next, ...),
    with --include first."""
    by_folder = collections.OrderedDict()
    for path in find_pdfs(args.roots):
        by_folder.setdefault(os.path.dirname(path), []).append(path)
    order = [os.path.realpath(p) for p in args.include]
    rounds = max((len(v) for v in by_folder.values()), default=0)
    for k in range(rounds):
        for paths in by_folder.values():
            if k < len(paths) and paths[k] not in order:
                order.append(paths[k])
    chosen = []
    for path in order:
        if len(chosen) >= args.count:
            break
        copy = unpacked(path, scratch, len(chosen))
        pages = page_count(copy)
        reference = pdftotext_words(copy) if pages else None
        forced = path in [os.path.realpath(p) for p in args.include]
        if not pages or (pages > args.max_pages and not forced) or sum(reference.values()) < 20:
            os.remove(copy)
            continue
        chosen.append({"source": path, "copy": copy, "pages": pages, "reference": reference})
    return chosen


def wait_converted(db_path, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as db:
            busy = db.execute("SELECT count(*) FROM jobs WHERE kind = 'ink-convert' AND state IN ('queued', 'running')"
                              ).fetchone()[0]
            # Indexed: every note with lines has chunks up to its last line.
            behind = db.execute(
                "SELECT count(*) FROM documents d WHERE EXISTS (SELECT 1 FROM segments s WHERE s.doc_id = d.id) AND "
                "COALESCE((SELECT max(seg_hi) FROM chunks c WHERE c.doc_id = d.id), -1) < "
                "(SELECT max(ord) FROM segments s WHERE s.doc_id = d.id AND trim(s.text) <> '')").fetchone()[0]
        if busy == 0 and behind == 0:
            return True
        time.sleep(1)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default="build/bin/brindlemoor")
    ap.add_argument("--roots", nargs="+", default=["/usr/share/doc", "/usr/share"])
    ap.add_argument("--count", type=int, default=45)
    ap.add_argument("--max-pages", type=int, default=40)
    ap.add_argument("--include", nargs="*", default=[])
    ap.add_argument("--timeout", type=float, default=3600)
    ap.add_argument("--json")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder and the archive")
    args = ap.parse_args()

    scratch = tempfile.mkdtemp(prefix="pdf-words-")
    home = os.path.join(scratch, "home")
    pdfs_dir = os.path.join(scratch, "pdfs")
    os.makedirs(home)
    os.makedirs(pdfs_dir)
    chosen = pick(args, pdfs_dir)
    print(f"{len(chosen)} PDFs, {sum(p['pages'] for p in chosen)} pages", file=sys.stderr)

    app = Headless(os.path.abspath(args.program), home, log_path=os.path.join(scratch, "program.log"))
    db_path = os.path.join(data_folder(home), "archive.sqlite")
    app.call("jobs_recent", {})  # answered once the archive is open
    started = time.monotonic()
    for pdf in chosen:
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as db:
            before = {r[0] for r in db.execute("SELECT id FROM documents")}
        report = app.call("import_paths", {"paths": [pdf["copy"]]})
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as db:
            after = {r[0] for r in db.execute("SELECT id FROM documents")}
        new = sorted(after - before)
        pdf["doc"] = new[0] if new else None
        if not new:
            print(f"not imported: {pdf['source']}: {report}", file=sys.stderr)
    settled = wait_converted(db_path, args.timeout)
    seconds = time.monotonic() - started

    rows = []
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as db:
        for pdf in chosen:
            if not pdf["doc"]:
                continue
            shown = "\n".join(r[0] for r in db.execute("SELECT text FROM segments WHERE doc_id = ? ORDER BY ord",
                                                       (pdf["doc"],)))
            indexed = "\n".join(r[0] for r in db.execute("SELECT text FROM chunks WHERE doc_id = ? ORDER BY seg_lo",
                                                         (pdf["doc"],)))
            state = db.execute("SELECT state, error FROM jobs WHERE kind = 'ink-convert' AND doc_id = ? "
                               "ORDER BY created_at DESC LIMIT 1", (pdf["doc"],)).fetchone()
            reference, shown_words, indexed_words = pdf["reference"], words(shown), words(indexed)
            missing = collections.Counter({w: n - indexed_words.get(w, 0) for w, n in reference.items()})
            rows.append({
                "pdf": pdf["source"], "pages": pdf["pages"], "pdftotext_words": sum(reference.values()),
                "lines_share": round(held_share(reference, shown_words), 5),
                "indexed_share": round(held_share(reference, indexed_words), 5),
                "job": state[0] if state else None, "error": state[1] if state else None,
                "most_missing": [w for w, n in missing.most_common(8) if n > 0],
            })
    app.close()

    rows.sort(key=lambda r: r["indexed_share"])
    for r in rows:
        print(f"{r['indexed_share'] * 100:7.2f}% {r['lines_share'] * 100:7.2f}%  {r['pages']:4d} p  "
              f"{r['pdftotext_words']:7d} w  {r['job']}  {r['pdf']}  missing: {' '.join(r['most_missing'])}")
    total = {"pdfs": len(rows), "settled": settled, "seconds": round(seconds, 1),
             "worst_indexed_share": rows[0]["indexed_share"] if rows else None,
             "worst_lines_share": min((r["lines_share"] for r in rows), default=None),
             "below_99_5": sum(1 for r in rows if r["indexed_share"] < 0.995)}
    print(json.dumps(total))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"summary": total, "pdfs": rows}, f, indent=1, ensure_ascii=False)
    if args.keep:
        print(f"kept {scratch}", file=sys.stderr)
    else:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
