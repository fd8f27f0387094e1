#!/usr/bin/env python3
"""Runs a program, shows what it wrote, and checks its exit status and lines.

    check_run.py [--status N] [--line REGEX]... [--count REGEX N]...
                 [--each REGEX LOW HIGH]... [--timeout SECONDS] -- COMMAND...

--line: some line matches REGEX whole.
--count: exactly N lines match REGEX (from their start).
--each: at least one line matches REGEX (from its start), and on every one
        that does, the number its first group captures lies in [LOW, HIGH].
Exits 0 when every check holds, 1 with the failed checks listed otherwise.
"""

import argparse
import re
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--status", type=int, default=0)
    parser.add_argument("--line", action="append", default=[])
    parser.add_argument("--count", nargs=2, action="append", default=[])
    parser.add_argument("--each", nargs=3, action="append", default=[])
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command after --")

    run = subprocess.run(command, stdout=subprocess.PIPE, text=True,
                         timeout=args.timeout, check=False)
    sys.stdout.write(run.stdout)
    lines = run.stdout.splitlines()
    failures = []
    if run.returncode != args.status:
        failures.append(f"exit status {run.returncode}, expected {args.status}")
    for pattern in args.line:
        if not any(re.fullmatch(pattern, line) for line in lines):
            failures.append(f"no line matches {pattern!r}")
    for pattern, expected in args.count:
        found = sum(1 for line in lines if re.match(pattern, line))
        if found != int(expected):
            failures.append(f"{found} lines match {pattern!r}, expected {expected}")
    for pattern, low, high in args.each:
        matches = [m for m in map(lambda l: re.match(pattern, l), lines) if m]
        if not matches:
            failures.append(f"no line matches {pattern!r}")
        for m in matches:
            if not float(low) <= float(m.group(1)) <= float(high):
                failures.append(f"{m.group(0)!r}: {m.group(1)} is outside "
                                f"[{low}, {high}]")
    for failure in failures:
        print(f"check failed: {failure}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
