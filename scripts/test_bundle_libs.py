#!/usr/bin/env python3
"""Cases of scripts/bundle_libs.py against this machine's own libraries and
dpkg database: libxkbcommon-x11, whose package depends on libxkbcommon0 at
one exact version, bundled with its libxkbcommon, and the packaging refused,
with both names and the tie, when libxkbcommon alone is left to the system.

    test_bundle_libs.py
"""
import contextlib
import io
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle_libs  # noqa: E402

X11 = "/usr/lib/x86_64-linux-gnu/libxkbcommon-x11.so.0"


def run(system_extra):
    """Exit status, the files laid out and what was said on standard error."""
    saved = bundle_libs.SYSTEM
    bundle_libs.SYSTEM = saved + [re.compile(p) for p in system_extra]
    try:
        with tempfile.TemporaryDirectory() as lib_dir:
            err, out = io.StringIO(), io.StringIO()
            with contextlib.redirect_stderr(err), contextlib.redirect_stdout(out):
                status = bundle_libs.main(["bundle_libs.py", lib_dir, X11])
            laid = sorted(os.path.relpath(os.path.join(d, f), lib_dir)
                          for d, _, files in os.walk(lib_dir) for f in files)
            return status, laid, err.getvalue()
    finally:
        bundle_libs.SYSTEM = saved


def main():
    failures = 0
    cases = (
        # what is left to the system besides the usual, the status, files
        # that must be laid out, words the errors must hold
        ("the tied pair together", [], 0, ["libxkbcommon.so.0"], []),
        ("libxkbcommon forced to the system", [r"^libxkbcommon\.so\..*"], 1, [],
         ["libxkbcommon-x11.so.0", "libxkbcommon.so.0", "libxkbcommon-x11-0 Depends: libxkbcommon0 (="]),
    )
    for name, extra, status, files, words in cases:
        got, laid, err = run(extra)
        problems = []
        if got != status:
            problems.append(f"exit status {got}, not {status}")
        problems += [f"{f} not laid out" for f in files if f not in laid]
        if status != 0 and laid:
            problems.append(f"laid out {laid} although refused")
        problems += [f"no '{w}' in the errors" for w in words if w not in err]
        if problems:
            failures += 1
            print(f"bundle_libs: FAIL  {name}: {'; '.join(problems)}")
            print("".join(f"  | {line}\n" for line in err.splitlines()), end="")
        else:
            print(f"bundle_libs: ok    {name}")
    print(f"{len(cases) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
