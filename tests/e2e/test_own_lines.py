"""The program's own advice after a refusal is a console line of its own, in
the console's error form, while a line break or a tab that a name carries
stays escaped inside the line that quotes it. The refusal here: an E01
output named through a link that another account planted in a shared
sticky folder."""
import os

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import data, text, zq
from test_console_breaks import OWN

ADVICE = "error: name the image's folder by a path that does not pass that link"
FORGED = "error: FORGED"


@pytest.mark.parametrize("link,shown", [
    ("lnk", "lnk"),
    ("l\n" + FORGED, "l\\n" + FORGED),
    ("l\t" + FORGED + "\n", "l\\t" + FORGED + "\\n"),
])
def test_advice_is_a_line_of_its_own_and_names_stay_escaped(tmp_path, other_user, link, shown):
    keep = tmp_path / "keep"
    keep.mkdir()
    (tmp_path / "in").write_bytes(data(64 * 1024))
    planted = os.path.join(other_user.shared, link)
    os.symlink(keep, planted)
    os.lchown(planted, other_user.uid, other_user.gid)
    r = zq(f"if={tmp_path / 'in'}", f"of={planted}/x.E01")
    assert r.returncode == 1, text(r)
    lines = r.stderr.decode(errors="replace").splitlines()
    assert all(OWN.match(l) for l in lines), text(r)
    assert FORGED not in [l[:len(FORGED)] for l in lines], text(r)
    # The refusal quotes the name escaped; the advice follows it, alone.
    at = next(i for i, l in enumerate(lines) if l.startswith("open ["))
    assert f"{other_user.shared}/{shown}/x.E01] error: " in lines[at], lines[at]
    assert lines[at].endswith("nothing is written there"), lines[at]
    assert lines[at + 1:] == [ADVICE], text(r)
    assert os.listdir(keep) == []
