#!/usr/bin/env python3
"""A long typed PDF converted through the program itself: the pace of its
first and last thousand pages, drawn and read, and whether the job's progress
ever went back.

Writes a PDF of --pages typed pages (a few lines of Helvetica each), imports
it into a fresh data folder with `brindlemoor --headless` (`import_paths`),
and follows the note's ink-convert job through `jobs_recent` until it ends,
noting when its `done` reached each value. It reports the seconds the first
and the last --window pages took to draw and to read, their ratio (the goal:
the last no slower than 1.5 times the first), the whole conversion's time,
the share of that time at which half its steps were done (the goal: between
0.35 and 0.65), and every time `done` fell or `total` changed.

    bench/ink_long_pdf_pace.py [--pages 20000] [--window 1000]
        [--binary build/bin/brindlemoor] [--keep]
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_driver import Headless, write_text_pdf  # noqa: E402


DRAW, READ = 20, 1


def write_pdf(path, pages):
    write_text_pdf(path, ["".join(f"BT /F1 14 Tf 72 {720 - 24 * k} Td (Page {n} line {k + 1} of the long report) Tj ET\n"
                                  for k in range(8)) for n in range(1, pages + 1)])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pages", type=int, default=20000)
    p.add_argument("--window", type=int, default=1000)
    p.add_argument("--binary", default="build/bin/brindlemoor")
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="bm-long-pdf-")
    pdf = os.path.join(work, "long-report.pdf")
    write_pdf(pdf, args.pages)
    app = Headless(os.path.abspath(args.binary), os.path.join(work, "home"), os.path.join(work, "brindlemoor.log"))
    reached = {}  # done -> first time seen
    went_back, totals, final = [], set(), None
    try:
        app.call("import_paths", {"paths": [pdf]})
        start = time.monotonic()
        last_done = -1
        while time.monotonic() - start < 6 * 3600:
            ink = [j for j in app.call("jobs_recent", {"limit": 20}) if j["kind"] == "ink-convert"]
            if ink:
                j = ink[0]
                now = time.monotonic() - start
                if j["total"] is not None and j["state"] == "running":
                    totals.add((j["total"], j["unit"]))
                if j["done"] < last_done:
                    went_back.append((round(now, 1), last_done, j["done"]))
                if j["done"] not in reached:
                    reached[j["done"]] = now
                last_done = j["done"]
                if j["state"] in ("done", "failed", "cancelled"):
                    final = j
                    break
            time.sleep(0.2)
        took = time.monotonic() - start
    finally:
        app.close(timeout=120)

    def at(done):
        # The first time done was seen at or past the value.
        return min(t for d, t in reached.items() if d >= done)

    n, w = args.pages, args.window
    phases = {}
    half_at = None
    # A typed page weighs DRAW steps to draw and READ to read; the job counts
    # the steps finished in whole pages.
    def at_step(steps):
        return at(steps // (DRAW + READ))

    if final and final["state"] == "done" and final["total"] == n:
        for name, base, step in (("draw", 0, DRAW), ("read", DRAW * n, READ)):
            first = at_step(base + step * w) - at_step(base)
            last = at_step(base + step * n) - at_step(base + step * (n - w))
            phases[name] = {"first_s": round(first, 1), "last_s": round(last, 1),
                            "last_over_first": round(last / first, 2) if first else None}
        # The goal: half the steps done between 35% and 65% of the time.
        half_at = round(at(final["total"] / 2) / took, 3)
    print(json.dumps({"pages": n, "window": w, "state": final and final["state"],
                      "error": final and final["error"], "final": final and {k: final[k] for k in
                                                                            ("done", "total", "unit", "label")},
                      "convert_s": round(took, 1), "phases": phases, "half_done_at_time_share": half_at,
                      "totals_seen": sorted(totals),
                      "done_went_back": went_back}, indent=1))
    if args.keep:
        print("kept", work)
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
