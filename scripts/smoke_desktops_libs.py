#!/usr/bin/env python3
"""Reads the dynamic loader's trace (LD_DEBUG=libs,files, one file a process)
of a run inside a root and says whether every library came from the root's
system folders or the bundle, and whether a system library was handed one
that the bundle's always-first folder holds (a driver of the system then
runs on the bundle's copy, older than its own maybe: the C++ runtime that
hid a newer system's from its GL driver), and whether each group of
libraries that must come from one place (those of one package, and those
whose packages depend on each other at one exact version, as the packaging
derives them from this machine's dpkg database) did: all from the system,
all from the bundle's own folders, or all from one fallback folder.

    smoke_desktops_libs.py <root> <bundle folder inside the root> <trace folder>

The bundle folder is the one the AppImage is extracted or mounted below;
the library files of system objects are read from <root> with readelf.
"""
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle_libs  # noqa: E402

SYSTEM_DIRS = ("/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/")
LINE = re.compile(r"^\s*\d+:\s?(.*)$")


def loads(trace):
    """soname or path -> path loaded, and the names some object needs
    (DT_NEEDED) that were found nowhere; a program's optional dlopen of a
    library it can do without (Qt's of libXcursor) is no failure."""
    loaded = {}
    searched = set()
    tried = None
    with open(trace, errors="replace") as f:
        for raw in f:
            m = LINE.match(raw)
            text = (m.group(1) if m else raw).strip()
            if text.startswith("find library="):
                tried = None
            elif text.startswith("trying file="):
                tried = text[len("trying file="):]
            elif re.match(r"^file=\S+ \[\d+\];\s+needed by ", text):
                searched.add(text[len("file="):].split(" ", 1)[0])
            else:
                g = re.match(r"^file=(\S+) \[\d+\];\s+generating link map$", text)
                if g:
                    name = g.group(1)
                    path = name if "/" in name else tried
                    if path:
                        loaded[os.path.basename(name)] = os.path.normpath(path)
    return loaded, searched - set(loaded)


def needed(root, path):
    out = subprocess.run(["readelf", "-d", "-W", root + path], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def place(path, bundle):
    """Where a library came from, as the packaging places a group."""
    if not path.startswith(bundle):
        return "the system"
    m = re.search(r"/usr/lib/fallback/([^/]+)/[^/]+$", path)
    return f"the bundle's fallback/{m.group(1)}" if m else "the bundle"


def split_groups(loaded, bundle):
    """Lines naming each tied pair of the process that came from two places.
    The sonames are this machine's, whose files the bundle was made of."""
    here = {}
    for name in loaded:
        for folder in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu"):
            if os.path.exists(os.path.join(folder, name)):
                here[name] = os.path.join(folder, name)
                break
    owner = bundle_libs.owners(here.values())
    package_of = {name: owner[path] for name, path in here.items() if path in owner}
    lines = []
    for names, reasons in bundle_libs.tied_groups(package_of):
        places = {n: place(loaded[n], bundle) for n in names}
        first = names[0]
        for other in names[1:]:
            if places[other] != places[first]:
                lines.append(f"{first} from {places[first]} and {other} from {places[other]},"
                             f" tied ({'; '.join(reasons)})")
                break
    return lines


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    root, bundle, traces = argv[1], os.path.normpath(argv[2]) + "/", argv[3]
    files = sorted(glob.glob(os.path.join(traces, "trace.*")))
    if not files:
        print(f"  no loader trace in {traces}")
        return 1
    ok = True
    program_seen = False
    for trace in files:
        loaded, missing = loads(trace)
        for name in sorted(missing):
            print(f"  {os.path.basename(trace)}: {name}, which a library needs, found neither in the bundle nor on the system")
            ok = False
        in_bundle = {n: p for n, p in loaded.items() if p.startswith(bundle)}
        system = {n: p for n, p in loaded.items() if not p.startswith(bundle) and p.startswith(SYSTEM_DIRS)}
        for name, path in sorted(loaded.items()):
            if name not in in_bundle and name not in system:
                print(f"  {os.path.basename(trace)}: {name} from {path}, outside the root's system and the bundle")
                ok = False
        if not in_bundle:
            continue
        program_seen = True
        first = {n for n, p in in_bundle.items() if os.path.basename(os.path.dirname(p)) == "lib"}
        aside = sorted(n for n, p in in_bundle.items() if "/fallback/" in p)
        print(f"  {os.path.basename(trace)}: {len(in_bundle)} libraries from the bundle"
              f" ({', '.join(aside) or 'no fallback'} from its fallback folders), {len(system)} from the system")
        for line in split_groups(loaded, bundle):
            print(f"  {os.path.basename(trace)}: {line}")
            ok = False
        for name, path in sorted(system.items()):
            for dep in needed(root, path):
                if dep in first:
                    print(f"  {os.path.basename(trace)}: {dep} from the bundle's first folder,"
                          f" needed by the system's {path}")
                    ok = False
    if not program_seen:
        print("  no process loaded anything from the bundle")
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
