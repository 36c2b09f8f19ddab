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
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    sys.stdout.write(done.stdout)
    failures = []
    if done.returncode == 0:
        failures.append("the check exited 0 on an example it must refuse")
    if re.search(pattern, done.stdout) is None:
        failures.append(f"the check's output does not match {pattern!r}")
    for failure in failures:
        print(f"expect_refusal: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
