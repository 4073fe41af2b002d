#!/usr/bin/env python3
"""One-page PDFs of very many words in 1 pt type, converted through the
program beside a plain PDF: how long each takes to end (read, or failed with
its text), the helper's peak memory, and when the plain PDF is ready.

Writes, for each of --words (200000 and 1000000 by default), a one-page PDF
whose words are set glyph by glyph at whole points, as a typesetter that
rounds glyph positions at 1 pt sets them (the letters pile onto each other,
the case that made one layout of a page grow far faster than its words),
and a three-page plain PDF; imports them in that order into a fresh data
folder with `brindlemoor --headless` (`import_paths`), and follows the
ink-convert jobs through `jobs_recent` while it samples the peak resident
memory (VmHWM) of every helper process the program starts. The goals: the
helper under 512 MB, each dense page ended within 60 s, the plain PDF ready
within 90 s.

    bench/pdf_dense_page_pace.py [--words 200000 1000000]
        [--binary build/bin/brindlemoor] [--keep]
"""

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_driver import Headless, write_text_pdf  # noqa: E402

# Helvetica's advance widths (thousandths of the type size) of the letters used.
WIDTHS = {"a": 556, "b": 556, "c": 500, "d": 556, "e": 556, "f": 278, "g": 556, "h": 556, "i": 222, "j": 222,
          "k": 500, "l": 222, "m": 833, "n": 556, "o": 556, "p": 556, "q": 556, "r": 333, "s": 500, "t": 278,
          "u": 556, "v": 500, "w": 722, "x": 500, "y": 500, "z": 500, " ": 278}
for d in "0123456789":
    WIDTHS[d] = 556
VOCAB = ["alpha", "brisk", "cobalt", "dune", "ember", "fjord", "glint", "harbor", "ivory", "jolt", "kestrel",
         "lumen", "mosaic", "nectar", "onyx", "prism", "quill", "russet", "sable", "tundra"]


def dense_page(words, seed=7):
    """One page of `words` words in 1 pt Helvetica, each line one TJ whose
    glyphs land on whole points, and the page's size."""
    rnd = random.Random(seed)
    per_line = 400
    lines = (words + per_line - 1) // per_line
    width, height = per_line * 4.0 + 40, lines * 1.25 + 40
    out = [b"BT /F1 1 Tf\n"]
    n = 0
    for k in range(lines):
        text = " ".join(VOCAB[rnd.randrange(len(VOCAB))] + str((n + i) % 97)
                        for i in range(min(per_line, words - n)))
        n += min(per_line, words - n)
        parts, x = [], 20.0
        for ch in text:
            natural = x + WIDTHS[ch] / 1000
            placed = float(round(natural))
            parts.append(f"({ch}){(natural - placed) * 1000:.0f}")
            x = placed
        out.append(f"1 0 0 1 20 {height - 20 - 1.25 * k:.2f} Tm [{''.join(parts)}] TJ\n".encode())
    out.append(b"ET\n")
    return b"".join(out), (width, height)


def plain_pages():
    return [("".join(f"BT /F1 12 Tf 72 {720 - 20 * k} Td (Plain page {p} line {k + 1} of the beside report) Tj ET\n"
                     for k in range(10))).encode() for p in range(1, 4)]


class HelperPeak(threading.Thread):
    """The largest VmHWM of any brindlemoor-helper process seen, in kB."""

    def __init__(self):
        super().__init__(daemon=True)
        self.peak_kb, self.stop = 0, False

    def run(self):
        while not self.stop:
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open(f"/proc/{pid}/status") as f:
                        status = f.read()
                except OSError:
                    continue
                if "\nName:\tbrindlemoor-hel" not in "\n" + status:
                    continue
                for line in status.splitlines():
                    if line.startswith("VmHWM:"):
                        self.peak_kb = max(self.peak_kb, int(line.split()[1]))
            time.sleep(0.05)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--words", type=int, nargs="+", default=[200000, 1000000])
    p.add_argument("--binary", default="build/bin/brindlemoor")
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="bm-dense-pdf-")
    paths = []
    for words in args.words:
        content, media = dense_page(words)
        path = os.path.join(work, f"dense-{words}.pdf")
        write_text_pdf(path, [content], media, encoding="WinAnsiEncoding", deflate=True)
        paths.append(path)
    plain = os.path.join(work, "plain.pdf")
    write_text_pdf(plain, plain_pages(), encoding="WinAnsiEncoding", deflate=True)
    paths.append(plain)
    app = Headless(os.path.abspath(args.binary), os.path.join(work, "home"), os.path.join(work, "brindlemoor.log"))
    peak = HelperPeak()
    peak.start()
    ended = {}
    try:
        start = time.monotonic()
        app.call("import_paths", {"paths": paths})
        while time.monotonic() - start < 900 and len(ended) < len(paths):
            for j in app.call("jobs_recent", {"limit": 50}):
                doc = j.get("docId")
                if j["kind"] != "ink-convert" or not doc:
                    continue
                if j["state"] in ("done", "failed", "cancelled") and doc not in ended:
                    ended[doc] = {"state": j["state"], "error": j["error"],
                                  "ended_s": round(time.monotonic() - start, 1)}
            time.sleep(0.2)
        titles = {d: app.call("document_get", {"docId": d}).get("title", d) for d in ended}
    finally:
        peak.stop = True
        app.close(timeout=120)
    report = {"pdfs": [os.path.basename(p) for p in paths], "helper_peak_mb": round(peak.peak_kb / 1024, 1),
              "jobs": {titles.get(d, d): e for d, e in sorted(ended.items(), key=lambda kv: kv[1]["ended_s"])}}
    print(json.dumps(report, indent=1))
    if args.keep:
        print("kept", work)
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
