"""run.sh's verdict: it fails, naming the target, on every finding libFuzzer
counts, whether it kept the input as a file or not.

The logs below have the shape of libFuzzer's -fork=1 output (status lines,
the "ERROR:" lines it copies from a crashed job, its last line). Where clang
can build a libFuzzer target, run.sh also fuzzes crash_target.cpp: one build
crashes, one hides its crash behind a handler that exits 254, one is clean."""
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
FINDINGS = os.path.join(HERE, "findings.sh")
RUN = os.path.join(HERE, "run.sh")

HEAD = ("INFO: Running with entropic power schedule (0xFF, 100).\n"
        "INFO: Seed: 335641845\n"
        "INFO: -fork=1: fuzzing in separate process(s)\n"
        "INFO: -fork=1: 4 seed inputs, starting to fuzz in /tmp/libFuzzerTemp.FuzzWithFork377.dir\n")
SEGV = ("==9895==ERROR: AddressSanitizer: SEGV on unknown address 0x00000000721d "
        "(pc 0x55f2152f1a2b bp 0x62500047e100 sp 0x7ffcc2716740 T0)\n")


def status(runs, ooms=0, timeouts=0, crashes=0, secs=3):
    return (f"#{runs}: cov: 812 ft: 812 corp: 4 exec/s 226 oom/timeout/crash: {ooms}/{timeouts}/{crashes} "
            f"time: {secs}s job: 1 dft_time: 0\n")


def end(code=0):
    return f"INFO: fuzzed for 15 seconds, wrapping up soon\nINFO: exiting: {code} time: 15s\n"


# target: (log or None, artifacts, the reason its line must give or None)
CASES = {
    "clean": (HEAD + status(0) + "  NEW_FUNC: 0x55b6 in free_slot(dictionary*, int)\n" + status(453, secs=9)
              + end(), [], None),
    "kept_crash": (HEAD + status(218) + SEGV + status(4697, crashes=1) + end(), ["crash-da39a3ee5e6b4b0d"],
                   "1 artifact(s), 1 crash(es) counted"),
    # A crash that a handler of the program's own turned into an exit status.
    "hidden_crash": (HEAD + status(0) + status(453, crashes=1) + status(1055, crashes=1) + end(), [],
                     "1 crash(es) counted"),
    # Counted only after the last status line: the exit status tells.
    "last_job_crash": (HEAD + status(0) + status(453) + end(254), [], "the last job ended with status 254"),
    "leak": (HEAD + status(0) + status(80) + end(), ["leak-5ba93c9db0cff93f"], "1 artifact(s)"),
    "timeouts": (HEAD + status(0) + status(9, timeouts=2) + end(), ["timeout-1", "timeout-2"],
                 "2 artifact(s), 2 time-out(s) counted"),
    "oom": (HEAD + status(0) + status(9, ooms=1) + end(), [], "1 out-of-memory counted"),
    # The target failed its set-up: the parent never fuzzed.
    "no_run": (HEAD + "fuzz check failed: scratch directory refused\n", [], "no fuzzing run in its log"),
    "no_log": (None, [], "no fuzzing run in its log"),
    "cut_short": (HEAD + status(0) + status(453), [], "the fuzzer did not reach its end"),
}


def fuzz_out(tmp_path, names):
    out = tmp_path / "fuzz-out"
    for n in names:
        log, artifacts, _ = CASES[n]
        d = out / n
        (d / "corpus").mkdir(parents=True)
        (d / "corpus" / "crash-in-corpus-is-no-finding").write_bytes(b"x")
        if log is not None:
            (d / "log").write_text(log)
        for a in artifacts:
            (d / a).write_bytes(b"input")
    return out


def findings(out, names):
    return subprocess.run([FINDINGS, str(out)] + names, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("name", sorted(CASES))
def test_each_kind_of_finding(tmp_path, name):
    r = findings(fuzz_out(tmp_path, [name]), [name])
    why = CASES[name][2]
    line = r.stdout.splitlines()[0]
    assert line.startswith(name + ": "), r.stdout
    if why is None:
        assert r.returncode == 0, r.stdout + r.stderr
        assert line == f"{name}: 453 runs, 0 finding(s) in {tmp_path}/fuzz-out/{name}"
    else:
        assert r.returncode == 1, r.stdout + r.stderr
        assert "FOUND " + why + " in " in line, line
        assert r.stdout.splitlines()[-1] == "findings in: " + name


def test_only_the_targets_that_found_are_named(tmp_path):
    names = sorted(CASES)
    r = findings(fuzz_out(tmp_path, names), names)
    assert r.returncode == 1
    bad = [n for n in names if CASES[n][2]]
    assert r.stdout.splitlines()[-1] == "findings in: " + " ".join(bad)
    assert len(r.stdout.splitlines()) == len(names) + 1
    ok = findings(tmp_path / "fuzz-out", ["clean", "clean"])
    assert ok.returncode == 0 and "findings in" not in ok.stdout


def libfuzzer_clang():
    clang = shutil.which("clang++")
    return clang if clang else None


@pytest.mark.skipif(libfuzzer_clang() is None, reason="clang++ is not installed")
def test_run_sh_on_targets_made_to_crash(tmp_path):
    bins = tmp_path / "build" / "tests" / "fuzz"
    bins.mkdir(parents=True)
    for name, define in (("selftest_clean", "CRASH_NONE"), ("selftest_crash", "CRASH_KEPT"),
                         ("selftest_hidden", "CRASH_HIDDEN")):
        cc = subprocess.run([libfuzzer_clang(), "-fsanitize=fuzzer", "-O1", "-D" + define, "-o",
                             str(bins / ("fuzz_" + name)), os.path.join(HERE, "crash_target.cpp")],
                            capture_output=True, text=True, timeout=120)
        if cc.returncode != 0:
            pytest.skip("clang++ cannot build a libFuzzer target: " + cc.stderr[-300:])
    env = dict(os.environ, FUZZ_BUILD_DIR=str(tmp_path / "build"), FUZZ_PREBUILT="1", FUZZ_JOBS="3")
    # Every input crashes the crashing targets, but a busy machine may take
    # seconds to start a fuzzing process: each gets ten.
    r = subprocess.run([RUN, "10", "selftest_clean", "selftest_crash", "selftest_hidden"], env=env,
                       capture_output=True, text=True, timeout=180)
    lines = {ln.split(":")[0]: ln for ln in r.stdout.splitlines()}
    assert r.returncode == 1, r.stdout + r.stderr
    assert " 0 finding(s) in " in lines["selftest_clean"], r.stdout
    assert "FOUND " in lines["selftest_crash"] and "artifact(s)" in lines["selftest_crash"], r.stdout
    assert "FOUND " in lines["selftest_hidden"], r.stdout
    out = tmp_path / "build" / "fuzz-out"
    # The hidden crash left no input: only the count or the exit status tells.
    assert not list((out / "selftest_hidden").glob("crash-*"))
    assert list((out / "selftest_crash").glob("crash-*"))
    assert r.stdout.splitlines()[-1] == "findings in: selftest_crash selftest_hidden"
