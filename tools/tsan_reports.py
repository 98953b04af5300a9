"""The reports of a ThreadSanitizer run (tools/tsan), sorted out.

    python3 tools/tsan_reports.py REPORT_DIR FIGURES_JSON

Reads every log file the runtime wrote into REPORT_DIR, splits it into
reports, and writes their figures to FIGURES_JSON: how many were left after
the suppressions, by kind, and how many have a frame in merovant (its module
files, or a function of its namespace). Prints those and exits 1 when there
are any: a report without such a frame belongs to the interpreter or NumPy.
"""

import json
import os
import re
import sys
from pathlib import Path

START = "WARNING: ThreadSanitizer:"
END = "=================="
FRAME = re.compile(r"^\s*#\d+ ")
# A frame of merovant's: its namespace, its sources, or one of its modules.
OURS = re.compile(
    r"merovant|/src/(?:common|core|keyed|exact|bridge|vorizi|threads)/|\(_(?:keyed|exact|vorizi|bridge|threads)\.cpython"
)


def reports(folder):
    for path in sorted(Path(folder).glob("report*")):
        current = None
        for line in path.read_text(errors="replace").splitlines():
            if START in line:
                current = [line]
            elif current is not None:
                if line.startswith(END):
                    yield current
                    current = None
                else:
                    current.append(line)
        if current:
            yield current


def ours(report):
    return any(FRAME.match(line) and OURS.search(line) for line in report)


def main(folder, out):
    found = list(reports(folder))
    kinds = {}
    for r in found:
        kind = r[0].split(START, 1)[1].strip().split(" (")[0]
        kinds[kind] = kinds.get(kind, 0) + 1
    mine = [r for r in found if ours(r)]
    figures = {"reports": len(found), "kinds": kinds, "merovant_reports": len(mine)}
    # How long tools/tsan let each stress test run.
    figures["stress_seconds"] = float(os.environ.get("MEROVANT_STRESS_SECONDS") or 0)
    Path(out).write_text(json.dumps(figures, indent=1))
    print(f"tsan: {len(found)} reports after the suppressions, {len(mine)} with a merovant frame", file=sys.stderr)
    for r in mine[:3]:
        print("\n".join(r), file=sys.stderr)
    return 1 if mine else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
