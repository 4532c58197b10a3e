"""Gathers the JSON rows the benchmarks wrote (see sidebyside.py) into the one table that
scripts/bench.sh prints at the end: every figure of the run at a glance.

    python benchmarks/summary.py ROWS_FILE BENCHMARK...

Fails when a named benchmark wrote no row, or a row holds a time that is not a positive number:
the run then measured nothing, whatever its exit status said.
"""
import json
import math
import sys

from sidebyside import text

COLUMNS = ("benchmark", "operation", "size", "robokit", "direct", "ratio", "commands / round trips")


def cells(row):
    ratio = row["ratio"]
    counts = row["counts"]
    counted = ""
    if counts is not None:
        counted = " vs ".join(f"{c:g}" if isinstance(c, float) else str(c) for c in counts)
        if row.get("count_label"):
            counted += f" ({row['count_label']})"
    return (row["benchmark"].removeprefix("bench_"), row["operation"], row["size"], text(row["robokit"]),
            text(row["direct"]), "-" if ratio is None else f"{ratio:.2f}×", counted)


def problems(rows, expected):
    seen = {row["benchmark"] for row in rows}
    found = [f"{name} wrote no figure" for name in expected if name not in seen]
    for row in rows:
        for side in ("robokit", "direct"):
            value = row[side]
            if not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
                found.append(f"{row['benchmark']}: {row['operation']}: {side} time {value!r}")
    return found


def main():
    path, expected = sys.argv[1], sys.argv[2:]
    with open(path, encoding="utf-8") as f:
        rows = [json.loads(line) for line in f if line.strip()]
    table = [COLUMNS] + [cells(row) for row in rows]
    widths = [max(len(line[i]) for line in table) for i in range(len(COLUMNS))]
    right = {3, 4, 5}
    print(f"\n### every figure of this run ({len(rows)} rows; ratio = robokit / direct, medians)")
    for n, line in enumerate(table):
        print("  ".join(cell.rjust(w) if i in right else cell.ljust(w)
                        for i, (cell, w) in enumerate(zip(line, widths))).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))
    found = problems(rows, expected)
    for problem in found:
        print(f"no figure: {problem}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
