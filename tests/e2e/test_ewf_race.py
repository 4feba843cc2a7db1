"""A directory of root's renamed into the name of the folder a run has just
made for its E01 set, by the account that owns the set's folder: the run
writes only into the folder it made, so each of 300 runs either writes a
set that ewfverify passes or refuses naming the set, and root's directory
(holding root's earlier image) comes out byte for byte, never written,
removed or published from."""
# ctest timeout: 1800
import os
import shutil

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import text, zq
from ewf_e2e import blob, exported, raced_runs
from test_ewf_finish import tree
from test_ewf_planted import place

pytestmark = pytest.mark.skipif(not shutil.which("ewfverify"), reason="ewf-tools missing")


@pytest.fixture(autouse=True)
def own_files():
    old = os.umask(0o022)
    yield
    os.umask(old)


# The other account's racer: each new run folder it sees it renames away,
# about every other time (or with the odds given after the stop file), and
# puts root's directory (holding root's earlier image) under its name
# instead. Bounded by a turn count and a stop file.
RACER = r"""
import os, random, sys
d, start, stop = sys.argv[1:4]
odds = float(sys.argv[4]) if len(sys.argv) > 4 else 0.5
cur, seen, swaps = os.path.join(d, start), set(), 0
for turn in range(50_000_000):
    if turn % 64 == 0 and os.path.exists(stop):
        break
    try:
        names = os.listdir(d)
    except OSError:
        continue
    for n in names:
        if not n.startswith(".x.E01.zqdd-") or n in seen:
            continue
        seen.add(n)
        if random.random() >= odds:
            continue
        try:
            os.rename(os.path.join(d, n), os.path.join(d, "moved%d" % swaps))
            os.rename(cur, os.path.join(d, n))
        except OSError:
            continue
        cur, swaps = os.path.join(d, n), swaps + 1
print(swaps)
"""


def test_a_directory_renamed_into_the_run_folders_name_is_never_written(tmp_path, other_user):
    d = place("theirs", other_user)
    work = tmp_path / "work"
    work.mkdir()
    victim_src = blob(work / "v.raw", 70 * 1024, 3)
    r = zq(f"if={work / 'v.raw'}", f"of={d / 'victim' / 'x.E01'}")
    assert r.returncode == 0, text(r)
    saved = tree(d / "victim")
    ino = os.stat(d / "victim").st_ino
    src = blob(work / "src.raw", 65536, 4)
    outcomes, swaps = raced_runs(300, RACER, other_user, d, "victim", work / "src.raw")
    victim = [p for p in d.iterdir() if p.is_dir() and p.stat().st_ino == ino]
    assert len(victim) == 1 and tree(victim[0]) == saved
    assert exported(work, victim[0] / "x.E01") == victim_src
    assert exported(work, d / "x.E01") == src
    print("outcomes:", outcomes, "swaps:", swaps)
