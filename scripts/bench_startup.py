#!/usr/bin/env python3
"""Start-up of the packaged program: from starting it to the first glove frame,
through the AppDir's AppRun and through the AppImage (mounted), on two
simulated gloves under a virtual display of its own. Prints each run, the
medians and their ratio; it is a benchmark and asserts nothing.

    python3 scripts/bench_startup.py <build dir> [runs per package, default 5]

The first frame: the simulated glove reports the moment the program switches
its stream on, and sends its first frame within one frame period (8.3 ms)
after. Both packages spend the same part of that time after their window
shows (the automatic run's 1.5 s start delay, opening the gloves, their
parameters from the cache); the difference of the medians is the AppImage's
own cost. Each package starts once first, uncounted: its parameter cache fills
and its files are read from the page cache, as at a user's second start.
The runs alternate between the two, so that a change in the machine's load
falls on both.
"""
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The automatic run's length: both gloves stream well before it ends, even
# when the first start downloads their parameters.
RUN_SECONDS = 4
RUN_TIME_OUT = 120       # a start that takes longer is reported as failed
FRAME_TIME_OUT = 60
# What mounting the image and reading the program through it may add to a
# start, in seconds.
OWN_COST_GOAL_S = 0.25


def version_of(build):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:STATIC="):
                return line.split("=", 1)[1].strip()
    sys.exit(f"bench: no project version in {build}/CMakeCache.txt")


def start_display(work):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "xvfb.log"), "w"))
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        sys.exit("bench: Xvfb did not start")
    return xvfb, ":" + number


def lines_of(stream, into):
    for line in iter(stream.readline, ""):
        into.put((time.monotonic(), line.rstrip("\n")))
    into.put((time.monotonic(), None))


def one_start(build, work, name, program, env_extra, display):
    """Seconds from starting the program to each glove's first frame."""
    gloves = subprocess.Popen([os.path.join(build, "tools", "zelora_glovesim"), "--hand", "left", "--hand", "right",
                               "--report-streams"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ports = {}
        for _ in range(2):
            hand, path = gloves.stdout.readline().split()
            ports[hand] = path
        reports = queue.Queue()
        threading.Thread(target=lines_of, args=(gloves.stderr, reports), daemon=True).start()
        home = os.path.join(work, name)
        env = {k: v for k, v in os.environ.items()
               if k not in ("QT_QPA_PLATFORM", "QT_PLUGIN_PATH", "LD_LIBRARY_PATH", "APPDIR", "APPIMAGE", "ARGV0",
                            "OWD", "APPIMAGE_EXTRACT_AND_RUN", "ZELORA_DATA_ROOT", "ZEQ_AUTO_STORAGE",
                            "ZEQ_AUTO_RECORD")}
        env.update({"DISPLAY": display, "XDG_CONFIG_HOME": os.path.join(home, "config"),
                    "XDG_DATA_HOME": os.path.join(home, "share"), "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
                    "TMPDIR": os.path.join(home, "tmp"), "ZEQ_UPDATE_DISABLE": "1", "ZEQ_KEEP_DISPLAY": "1",
                    "ZEQ_AUTO_LEFT": ports["left"], "ZEQ_AUTO_RIGHT": ports["right"],
                    "ZEQ_AUTO_SECONDS": str(RUN_SECONDS)})
        env.update(env_extra)
        for d in ("config", "share", "runtime", "tmp", "cwd"):
            os.makedirs(os.path.join(home, d), mode=0o700, exist_ok=True)
        with open(os.path.join(home, "app.log"), "w") as log:
            started = time.monotonic()
            app = subprocess.Popen([program], env=env, cwd=os.path.join(home, "cwd"), stdout=log, stderr=log)
        firsts = []
        deadline = started + FRAME_TIME_OUT
        while len(firsts) < 2 and time.monotonic() < deadline:
            try:
                at, line = reports.get(timeout=0.2)
            except queue.Empty:
                if app.poll() is not None:
                    break
                continue
            if line is None:
                break
            if line.endswith(" glove streams"):
                firsts.append(at - started)
        try:
            status = app.wait(timeout=RUN_TIME_OUT)
        except subprocess.TimeoutExpired:
            app.kill()
            status = app.wait()
        if len(firsts) < 2 or status != 0:
            with open(os.path.join(home, "app.log"), errors="replace") as log:
                tail = log.read()[-3000:]
            sys.exit(f"bench: {name}: {len(firsts)} of 2 gloves streamed, exit status {status}\n{tail}")
        return firsts
    finally:
        gloves.terminate()
        gloves.wait()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 5
    out = os.path.join(build, "package")
    appdir = os.path.join(out, "new_zelora.AppDir")
    appimage = os.path.join(out, f"new_zelora-{version_of(build)}-x86_64.AppImage")
    for path in (os.path.join(appdir, "AppRun"), appimage):
        if not os.access(path, os.X_OK):
            sys.exit(f"bench: {path} missing: make package first")

    work = tempfile.mkdtemp(prefix="zelora-bench-")
    xvfb = None
    try:
        xvfb, display = start_display(work)
        # The AppImage as a user keeps it: alone in a folder, its data beside it.
        own = os.path.join(work, "appimage-folder")
        os.makedirs(own)
        shutil.copy2(appimage, own)
        packages = [
            ("AppDir", os.path.join(appdir, "AppRun"), {"ZELORA_DATA_ROOT": os.path.join(work, "appdir-data")}),
            ("AppImage", os.path.join(own, os.path.basename(appimage)), {}),
        ]
        for name, program, extra in packages:
            one_start(build, work, name, program, extra, display)
        times = {name: [] for name, _, _ in packages}
        for round_ in range(runs):
            order = packages if round_ % 2 == 0 else packages[::-1]
            for name, program, extra in order:
                first, both = one_start(build, work, name, program, extra, display)
                times[name].append((first, both))
                print(f"  run {round_ + 1} {name:8s}  first frame {first:6.3f} s   both gloves {both:6.3f} s",
                      flush=True)
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"start to the first glove frame, {runs} runs each (median, min to max):")
    medians = {}
    for name, _, _ in packages:
        first = [t[0] for t in times[name]]
        both = [t[1] for t in times[name]]
        medians[name] = statistics.median(first)
        print(f"  {name:8s}  {medians[name]:6.3f} s  ({min(first):.3f} to {max(first):.3f});"
              f"  both gloves {statistics.median(both):6.3f} s")
    print(f"  the AppImage's own start cost: {medians['AppImage'] / medians['AppDir']:.2f}x the AppDir, "
          f"{medians['AppImage'] - medians['AppDir']:+.3f} s (goal: at most +{OWN_COST_GOAL_S:.2f} s)")


if __name__ == "__main__":
    main()
