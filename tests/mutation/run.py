#!/usr/bin/python3
"""Mutation check, run by hand (too slow for the ordinary tests).

Copies the work tree (tracked and new files, as they are now) into a scratch folder, and for each
planted fault of faults.py: applies it, builds only the test programs named for it, runs them,
and puts the file back. A fault that no test program notices "survived". The build folder in
the scratch copy is kept between runs, and ccache (when installed) makes rebuilds cheap.

    tests/mutation/run.py                 # every fault
    tests/mutation/run.py -k proxy        # faults whose name contains "proxy"
    tests/mutation/run.py --scratch DIR   # where the copy lives (default /tmp/smtptest-mutation)
    tests/mutation/run.py --in-place build  # no copy: this tree and its build folder "build"
                                            # (quicker when that build exists; each file is
                                            # put back after its fault, even on Ctrl-C)

Exit code 0 when every fault was caught; 1 when one survived, or no longer applies because its
search text is missing (the list needs a look); 2 when the unmutated tree fails to build or its
tests fail (a fault caught then would prove nothing).
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faults import FAULTS  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TEST_LIMIT_S = 900  # a test program that hangs counts as failing


def sh(cmd, cwd, quiet=True, timeout=None, env=None):
    return subprocess.run(cmd, cwd=cwd, timeout=timeout, env=env,
                          stdout=subprocess.PIPE if quiet else None,
                          stderr=subprocess.STDOUT if quiet else None, text=True)


def copy_tree(scratch):
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           cwd=SOURCE, check=True, stdout=subprocess.PIPE).stdout.split(b"\0")
    wanted = set()
    for f in files:
        if not f:
            continue
        rel = f.decode()
        src = os.path.join(SOURCE, rel)
        if not os.path.isfile(src):
            continue  # deleted in the work tree
        wanted.add(rel)
        dst = os.path.join(scratch, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        # Unchanged files keep their time stamps, so the kept build stays valid.
        if not os.path.exists(dst) or open(src, "rb").read() != open(dst, "rb").read():
            shutil.copy2(src, dst)
    return wanted


def configure(scratch):
    build = os.path.join(scratch, "build")
    args = ["cmake", "-S", scratch, "-B", build, "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DST_WERROR=ON"]
    if shutil.which("ccache"):
        args += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    r = sh(args, scratch)
    if r.returncode != 0:
        sys.exit("configure failed:\n" + r.stdout)
    return build


def build(build_dir, targets, jobs):
    return sh(["cmake", "--build", build_dir, "-j", str(jobs), "--target"] + sorted(targets),
              build_dir)


def run_tests(build_dir, tests, show_failures=False):
    """True when every named test program passed."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    for program, pattern in tests.items():
        cmd = [os.path.join(build_dir, "tests", program)]
        if pattern:
            cmd.append("--gtest_filter=" + pattern)
        try:
            r = sh(cmd, build_dir, timeout=TEST_LIMIT_S, env=env)
        except subprocess.TimeoutExpired:
            return False
        if r.returncode != 0:
            if show_failures:
                print("\n".join(line for line in r.stdout.splitlines()
                                if "FAILED" in line or "Failure" in line))
            return False
        if "[  PASSED  ] 0 tests" in r.stdout:
            print("  warning: %s %s ran no test" % (program, pattern))
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scratch", default="/tmp/smtptest-mutation")
    ap.add_argument("-k", default="", help="only faults whose name contains this text")
    ap.add_argument("-j", type=int, default=2, help="build jobs")
    ap.add_argument("--in-place", metavar="BUILD_DIR",
                    help="mutate this tree itself and build in BUILD_DIR (relative to the tree)")
    args = ap.parse_args()

    faults = [f for f in FAULTS if args.k in f["name"]]
    started = time.monotonic()
    if args.in_place:
        tree = SOURCE
        build_dir = os.path.join(SOURCE, args.in_place)
        if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
            sys.exit("no configured build in " + build_dir)
    else:
        tree = args.scratch
        os.makedirs(tree, exist_ok=True)
        copy_tree(tree)
        build_dir = configure(tree)
    targets = {p for f in faults for p in f["tests"]}

    # The tree as it is must build and pass, else a "caught" fault means nothing.
    print("baseline: building %s" % " ".join(sorted(targets)), flush=True)
    r = build(build_dir, targets, args.j)
    if r.returncode != 0:
        print(r.stdout[-4000:])
        print("baseline does not build")
        return 2
    baseline = {}
    for f in faults:
        for program, pattern in f["tests"].items():
            baseline.setdefault(program, set()).add(pattern)
    for program, patterns in sorted(baseline.items()):
        pattern = "" if "" in patterns else ":".join(sorted(patterns))
        if not run_tests(build_dir, {program: pattern}, show_failures=True):
            print("baseline: %s %s fails without any fault" % (program, pattern))
            return 2

    survived, stale = [], []
    for f in faults:
        t0 = time.monotonic()
        path = os.path.join(tree, f["file"])
        original = open(path, encoding="utf-8").read()
        if original.count(f["search"]) != 1:
            stale.append(f["name"])
            print("NO LONGER APPLIES  %s (%s: search text found %d times)"
                  % (f["name"], f["file"], original.count(f["search"])), flush=True)
            continue
        try:
            with open(path, "w", encoding="utf-8") as out:
                out.write(original.replace(f["search"], f["replace"]))
            r = build(build_dir, f["tests"].keys(), args.j)
            if r.returncode != 0:
                verdict = "caught (does not build)"
            else:
                verdict = "SURVIVED" if run_tests(build_dir, f["tests"]) else "caught"
        finally:
            with open(path, "w", encoding="utf-8") as out:
                out.write(original)
        if verdict == "SURVIVED":
            survived.append(f["name"])
        print("%-24s %-55s %s  %5.0f s" % (verdict, f["name"], " ".join(sorted(f["tests"])),
                                           time.monotonic() - t0), flush=True)

    print("\n%d faults: %d caught, %d survived, %d no longer apply; %.0f s in all"
          % (len(faults), len(faults) - len(survived) - len(stale), len(survived), len(stale),
             time.monotonic() - started))
    for name in survived:
        print("survived: " + name)
    for name in stale:
        print("no longer applies: " + name)
    return 1 if survived or stale else 0


if __name__ == "__main__":
    sys.exit(main())
