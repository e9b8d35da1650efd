#!/usr/bin/env python3
"""Copies into a bundle's library folder every shared object the given ELF
files need, except those every Linux desktop provides itself.

    bundle_libs.py <lib_dir> <elf>...

The walk follows DT_NEEDED from each file and resolves each name where the
dynamic loader does for that file (ldd), so libraries needed only by a
library left to the system (the X client libraries behind libxcb, say) stay
out too. Any name that cannot be resolved ends the run with an error naming
it and the file that needs it, before anything is copied.

A bundled library that a library left to the system loads too (the C++
runtime and compression libraries of the GL driver and LLVM, the PNG and
Brotli decoders of freetype) goes to a folder of its own,
<lib_dir>/fallback/<soname>/, instead of <lib_dir>: one process has one copy
of each soname, and a newer system's libraries need that system's newer
copy. AppRun puts such a folder on the library path only when the system's
copy is missing or older: beside the library, "version" holds the newest
version node the library defines of its own family (GLIBCXX_3.4.30, say;
empty for a library without version nodes) for AppRun to compare with the
system's copy. Prints each bundled file relative to <lib_dir>.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

# Left to the system: what every desktop has and what is tied to its kernel,
# its GPU driver or its display server, where a bundled copy would break more
# than it fixes. Everything else a desktop may lack (the xcb helper libraries
# of Qt's platform plugin, libxkbcommon-x11, ICE/SM, ...) is bundled.
SYSTEM = [re.compile(p) for p in (
    # the C library family and its loader
    r"^ld-linux.*", r"^libc\.so\..*", r"^libm\.so\..*", r"^libmvec\.so\..*", r"^libpthread\.so\..*",
    r"^libdl\.so\..*", r"^librt\.so\..*", r"^libresolv\.so\..*", r"^libutil\.so\..*",
    r"^libanl\.so\..*", r"^libnsl\.so\..*", r"^libBrokenLocale\.so\..*", r"^libcrypt\.so\..*",
    # OpenGL dispatch and the Mesa drivers
    r"^libGL\.so\..*", r"^libEGL.*", r"^libGLX.*", r"^libGLdispatch\.so\..*", r"^libOpenGL\.so\..*",
    r"^libGLES.*", r"^libglapi\.so\..*", r"^libgbm\.so\..*", r"^libdrm.*",
    # the X connection itself and the xcb extensions Mesa's GL is built on
    r"^libX11\.so\..*", r"^libX11-xcb\.so\..*", r"^libxcb\.so\..*",
    r"^libxcb-(dri2|dri3|glx|present|randr|shm|sync|xfixes)\.so\..*", r"^libxshmfence\.so\..*",
    r"^libxkbcommon\.so\..*",
    # fonts
    r"^libfontconfig\.so\..*", r"^libfreetype\.so\..*",
    # device and session services
    r"^libudev\.so\..*", r"^libdbus-1\.so\..*",
)]

# Loaded by any GL driver that links LLVM, whatever this machine's driver is.
CXX_RUNTIME = ("libstdc++.so.6", "libgcc_s.so.1")

# This machine's GL driver files, whose libraries (with those of every
# library left to the system) decide which bundled ones go aside.
DRIVER_NAMES = ("libGLX_mesa.so.0", "libEGL_mesa.so.0", "libgbm.so.1")


def system_lib(name):
    return any(p.match(name) for p in SYSTEM)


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


def driver_libs():
    """Every soname this machine's GL driver loads."""
    cache = subprocess.run(["ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
    files = set()
    for name in DRIVER_NAMES:
        m = re.search(r"^\s*" + re.escape(name) + r" \(libc6,x86-64\) => (\S+)$", cache, re.M)
        if m:
            files.add(m.group(1))
            files.update(glob.glob(os.path.join(os.path.dirname(m.group(1)), "dri", "*_dri.so")))
            files.update(glob.glob(os.path.join(os.path.dirname(m.group(1)), "libgallium*.so")))
    if not files:
        raise SystemExit("bundle_libs: no GL driver (Mesa) on this machine to check the bundle against")
    names = set()
    for f in files:
        names.update(resolved(f))
    return names


def newest_version(path):
    """The newest version node of the family the library defines most of."""
    out = subprocess.run(["readelf", "-V", "-W", path], check=True, capture_output=True, text=True).stdout
    defined = out.split("Version definition section", 1)[1].split("Version needs section", 1)[0] \
        if "Version definition section" in out else ""
    families = {}
    for name in re.findall(r"Flags: none\s+Index: \d+\s+Cnt: \d+\s+Name: (\S+)", defined):
        m = re.match(r"^([A-Za-z]+_)(\d+(?:\.\d+)*)$", name)
        if m:
            families.setdefault(m.group(1), []).append(tuple(int(n) for n in m.group(2).split(".")))
    if not families:
        return ""
    family, versions = max(families.items(), key=lambda kv: len(kv[1]))
    return family + ".".join(str(n) for n in max(versions))


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    lib_dir, roots = argv[1], argv[2:]
    to_copy = {}  # soname -> source path
    left_to_system = set()  # paths
    missing = []
    for root in roots:
        where = resolved(root)
        pending = [(name, root) for name in needed(root)]
        seen = set()
        while pending:
            name, parent = pending.pop()
            if name in seen:
                continue
            if system_lib(name):
                if where.get(name):
                    left_to_system.add(where[name])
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
    aside = driver_libs().union(CXX_RUNTIME)
    for path in left_to_system:
        aside.update(resolved(path))
    os.makedirs(lib_dir, exist_ok=True)
    for name, path in sorted(to_copy.items()):
        where = os.path.join("fallback", name, name) if name in aside else name
        target = os.path.join(lib_dir, where)
        # The bundle holds the program's own libraries already (libarmfuse.so).
        if not os.path.exists(target):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.realpath(path), target)
            os.chmod(target, 0o755)
            if name in aside:
                with open(os.path.join(os.path.dirname(target), "version"), "w") as f:
                    f.write(newest_version(target) + "\n")
        print(where)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
