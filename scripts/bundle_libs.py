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
system's copy.

Libraries that have to come from one place are kept together: those of one
package, and those whose packages depend on each other at one exact version
(libxkbcommon-x11-0 on libxkbcommon0, the Qt modules on qt6-base-abi, ...:
they reach into each other's private structures), as dpkg's database on
this machine says. Such a group is wholly left to the system, wholly in
<lib_dir>, or wholly in one fallback folder, named for the member whose
version AppRun compares; the last only for a group of one package, which a
system has whole or not at all. Any library of the process, bundled or left
to the system, whose group would be split ends the run with an error naming
the pair and what ties them, before anything is copied. Prints each bundled
file relative to <lib_dir>, and each group on standard error.
"""
import filecmp
import glob
import os
import re
import shutil
import subprocess
import sys

# Left to the system: what every desktop has and what is tied to its kernel,
# its GPU driver or its display server, where a bundled copy would break more
# than it fixes. Everything else a desktop may lack (the xcb helper libraries
# of Qt's platform plugin, ICE/SM, ...) is bundled, and so is libxkbcommon,
# tied to the libxkbcommon-x11 a desktop need not have.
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
    """Soname -> path of everything this machine's GL driver loads, its own
    files included."""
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
    found = {}
    for f in sorted(files):
        found.setdefault(os.path.basename(f), f)
        for name, path in resolved(f).items():
            if path:
                found.setdefault(name, path)
    return found


def system_copy(path):
    """The system's file of the same soname when the given file is a copy
    of it, else None."""
    cache = subprocess.run(["ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
    name = os.path.basename(path)
    m = re.search(r"^\s*" + re.escape(name) + r" \(libc6,x86-64\) => (\S+)$", cache, re.M)
    if m and os.path.realpath(m.group(1)) != os.path.realpath(path) and filecmp.cmp(m.group(1), path, shallow=False):
        return m.group(1)
    return None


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


def owners(paths):
    """Path -> the package dpkg installed it from, for the paths it knows. A
    merged-/usr system reaches one file by /lib and by /usr/lib, and dpkg
    knows it by the one its package lists, so each is asked in both forms,
    and by the file a symlink leads to."""
    forms = {}
    for path in paths:
        for p in {path, os.path.realpath(path)}:
            for q in {p, p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p}:
                forms.setdefault(q, set()).add(path)
    out = subprocess.run(["dpkg-query", "-S", *sorted(forms)], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        if line.startswith("diversion by "):
            continue
        packages, sep, where = line.partition(": ")
        if not sep or where not in forms:
            continue
        package = packages.split(",")[0].strip().split(":")[0]
        for path in forms[where]:
            found.setdefault(path, package)
    return found


EXACT = re.compile(r"^\s*([a-z0-9][a-z0-9+.-]*)(?::[a-z0-9-]+)?\s*\(\s*=\s*([^)\s]+)\s*\)\s*$")


def exact_ties():
    """Package -> [(package, field text)]: the installed packages each one
    depends on at one exact version, virtual packages (qt6-base-abi, say)
    resolved to the installed packages that provide them."""
    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True, text=True).stdout.strip()
    out = subprocess.run(["dpkg-query", "-W", "-f",
                          "${db:Status-Abbrev}\t${Package}\t${Architecture}\t${Depends}\t${Pre-Depends}\t${Provides}\n"],
                         check=True, capture_output=True, text=True).stdout
    wants, providers = {}, {}
    for line in out.splitlines():
        status, package, package_arch, depends, pre_depends, provides = (line.split("\t") + [""] * 6)[:6]
        if not status.startswith("ii") or package_arch not in (arch, "all"):
            continue
        providers.setdefault(package, set()).add(package)
        for clause in provides.split(","):
            m = re.match(r"^\s*([a-z0-9][a-z0-9+.-]*)", clause)
            if m:
                providers.setdefault(m.group(1), set()).add(package)
        # An alternative ("a (= 1) | b") is no tie: either will do.
        wants[package] = [(m.group(1), f"{field}: {clause.strip()}")
                          for field, text in (("Depends", depends), ("Pre-Depends", pre_depends))
                          for clause in text.split(",") if "|" not in clause
                          for m in [EXACT.match(clause)] if m]
    ties = {}
    for package, exact in wants.items():
        for name, text in exact:
            for other in providers.get(name, ()):
                if other != package:
                    ties.setdefault(package, []).append((other, f"{package} {text}"))
    return ties


def tied_groups(package_of):
    """The groups of sonames that have to come from one place: those of one
    package, and those whose packages are tied by exact-version
    dependencies (directly, or through other packages of the set). Only
    groups of two or more. Each: (sorted sonames, the ties that make it)."""
    parent = {p: p for p in package_of.values()}

    def top(p):
        while parent[p] != p:
            parent[p] = parent[parent[p]]
            p = parent[p]
        return p
    why = []
    for package, tied in exact_ties().items():
        if package not in parent:
            continue
        for other, text in tied:
            if other in parent:
                parent[top(package)] = top(other)
                why.append((package, text))
    members = {}
    for name, package in package_of.items():
        members.setdefault(top(package), []).append(name)
    groups = []
    for key, names in members.items():
        if len(names) < 2:
            continue
        packages = {package_of[n] for n in names}
        reasons = sorted({text for package, text in why if package in packages})
        if len(packages) == 1:
            reasons.insert(0, f"one package, {next(iter(packages))}")
        groups.append((sorted(names), reasons))
    return sorted(groups)


def split_groups(groups, place, package_of):
    """The first pair of each group whose members do not all come from one
    place, as a line for the error."""
    broken = []
    for names, reasons in groups:
        first = names[0]
        for other in names[1:]:
            if place[other] != place[first]:
                broken.append(f"{first} ({package_of[first]}, {place[first]}) and {other} "
                              f"({package_of[other]}, {place[other]}) are tied ({'; '.join(reasons)}) "
                              f"but would come from different places")
                break
    return broken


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
    # What the system's own libraries load: their whole closure, the GL
    # driver's included.
    system_loads = {}
    for name, path in driver_libs().items():
        system_loads.setdefault(name, path)
    for path in left_to_system:
        for name, p in resolved(path).items():
            if p:
                system_loads.setdefault(name, p)
        system_loads.setdefault(os.path.basename(path), path)
    aside = set(system_loads).union(CXX_RUNTIME)

    # Where each library of the process comes from. The roots are bundled
    # where the caller laid them; one that is a copy of a system file (the
    # TLS library) belongs to that file's package.
    place = {}
    source = {}
    for root in roots:
        name = os.path.basename(root)
        place[name] = "bundled"
        source[name] = system_copy(root) or root
    for name, path in to_copy.items():
        place.setdefault(name, "aside" if name in aside else "bundled")
        source.setdefault(name, path)
    for name, path in system_loads.items():
        if name not in place:
            place[name] = "left to the system"
            source[name] = path
    owner = owners(source.values())
    package_of = {name: owner[path] for name, path in source.items() if path in owner}
    groups = tied_groups(package_of)

    # A group of which one member goes aside goes aside whole, in one folder
    # named for the member whose version decides: AppRun then takes all of
    # it or none. That decision stands for every member only when they come
    # in one package, which a system has whole or not at all.
    folder = {name: name for name in to_copy if place[name] == "aside"}
    for names, reasons in groups:
        if not any(place[n] == "aside" for n in names):
            continue
        movable = [n for n in names if n in to_copy and place[n] != "left to the system"]
        if len({package_of[n] for n in names}) > 1 or len(movable) != len(names):
            continue  # refused below
        leader = max(names, key=lambda n: (newest_version(to_copy[n]) != "", n in aside, n))
        for n in names:
            place[n] = "aside"
            folder[n] = leader
    broken = []
    for name in to_copy:
        if place[name] == "aside":
            place[name] = f"aside in fallback/{folder[name]}"
    # Each group from one place: left to the system, bundled, or in one
    # fallback folder.
    for names, reasons in groups:
        if len({package_of[n] for n in names}) > 1 and any(place[n].startswith("aside") for n in names):
            broken.append(f"{', '.join(names)} are tied ({'; '.join(reasons)}) across packages, and a "
                          f"library of the system loads one of them: a system may have one package "
                          f"without the other, so AppRun cannot choose them as one")
        else:
            broken += split_groups([(names, reasons)], place, package_of)
    if broken:
        for b in sorted(set(broken)):
            print(f"bundle_libs: {b}", file=sys.stderr)
        return 1

    os.makedirs(lib_dir, exist_ok=True)
    for name, path in sorted(to_copy.items()):
        where = os.path.join("fallback", folder[name], name) if name in folder else name
        target = os.path.join(lib_dir, where)
        # The bundle holds the program's own libraries already (libarmfuse.so).
        if not os.path.exists(target):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.realpath(path), target)
            os.chmod(target, 0o755)
            if name in folder and folder[name] == name:
                with open(os.path.join(os.path.dirname(target), "version"), "w") as f:
                    f.write(newest_version(target) + "\n")
        print(where)
    for names, reasons in groups:
        where = {place[n] for n in names}.pop()
        print(f"bundle_libs: one group, {where}: {', '.join(names)} ({'; '.join(reasons)})", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
