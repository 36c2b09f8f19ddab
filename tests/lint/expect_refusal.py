#!/usr/bin/env python3
"""Runs a check that must refuse a bad example, and passes only when the check both exits non-zero and names
what it found: a check that stopped failing, or one that fails for another reason, is caught either way.

usage: expect_refusal.py PATTERN COMMAND [ARG...]   (PATTERN: a Python regular expression, searched in the
combined output)
"""
import re
import subprocess
import sys


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    pattern, command = sys.argv[1], sys.argv[2:]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    # A check quotes the lines it refuses, and a bad example may hold bytes that are no UTF-8: they are passed
    # on as they came, and only matched through a lenient decoding.
    sys.stdout.buffer.write(done.stdout)
    sys.stdout.buffer.flush()
    output = done.stdout.decode("utf-8", errors="replace")
    failures = []
    if done.returncode == 0:
        failures.append("the check exited 0 on an example it must refuse")
    if re.search(pattern, output) is None:
        failures.append(f"the check's output does not match {pattern!r}")
    for failure in failures:
        print(f"expect_refusal: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
