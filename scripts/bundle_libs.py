#!/usr/bin/env python3
"""Copies into a bundle's library folder every shared object the given ELF
files need, except those every Linux desktop provides itself.

    bundle_libs.py <lib_dir> <elf>...

The walk follows DT_NEEDED from each file and resolves each name where the
dynamic loader does for that file (ldd), so libraries needed only by an
excluded library (the X client libraries behind libxcb, say) stay out too.
Any name that cannot be resolved ends the run with an error naming it and
the file that needs it, before anything is copied.
"""
import os
import re
import shutil
import subprocess
import sys

# Provided by the system everywhere, and often tied to its kernel, its GPU
# driver or its display server: bundling them would break more than it fixes.
EXCLUDED = [re.compile(p) for p in (
    # the C library family and its loader
    r"^ld-linux.*", r"^libc\.so\..*", r"^libm\.so\..*", r"^libmvec\.so\..*", r"^libpthread\.so\..*",
    r"^libdl\.so\..*", r"^librt\.so\..*", r"^libresolv\.so\..*", r"^libutil\.so\..*",
    r"^libanl\.so\..*", r"^libnsl\.so\..*", r"^libBrokenLocale\.so\..*", r"^libcrypt\.so\..*",
    # OpenGL dispatch and the Mesa drivers
    r"^libGL\.so\..*", r"^libEGL.*", r"^libGLX.*", r"^libGLdispatch\.so\..*", r"^libOpenGL\.so\..*",
    r"^libglapi\.so\..*", r"^libgbm\.so\..*", r"^libdrm.*",
    # the X client libraries
    r"^libX.*", r"^libxcb.*", r"^libxkbcommon-x11\.so\..*", r"^libxshmfence\.so\..*",
    # fonts
    r"^libfontconfig\.so\..*", r"^libfreetype\.so\..*",
    # device and session services
    r"^libudev\.so\..*", r"^libdbus-1\.so\..*",
)]


def excluded(name):
    return any(p.match(name) for p in EXCLUDED)


def needed(path):
    out = subprocess.run(["readelf", "-d", "-W", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def resolved(path):
    """Name -> path as the loader resolves them for this file; None when not found."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (not found|(\S+) \(0x[0-9a-f]+\))", line)
        if m:
            found[m.group(1)] = None if m.group(2) == "not found" else m.group(3)
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    lib_dir, roots = argv[1], argv[2:]
    to_copy = {}  # soname -> source path
    missing = []
    for root in roots:
        where = resolved(root)
        pending = [(name, root) for name in needed(root)]
        seen = set()
        while pending:
            name, parent = pending.pop()
            if name in seen or excluded(name):
                continue
            seen.add(name)
            path = where.get(name)
            if path is None:
                missing.append(f"{name} (needed by {parent})")
                continue
            to_copy.setdefault(name, path)
            pending.extend((n, path) for n in needed(path))
    if missing:
        for m in sorted(set(missing)):
            print(f"bundle_libs: library not found: {m}", file=sys.stderr)
        return 1
    os.makedirs(lib_dir, exist_ok=True)
    for name, path in sorted(to_copy.items()):
        target = os.path.join(lib_dir, name)
        # The bundle holds the program's own libraries already (libarmfuse.so).
        if not os.path.exists(target):
            shutil.copyfile(os.path.realpath(path), target)
            os.chmod(target, 0o755)
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
