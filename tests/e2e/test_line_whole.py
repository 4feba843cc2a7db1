"""Refusals the console tells whole and in its own form: a line that quotes a
name of a path's greatest length still ends with its reason; a refusal made
before anything is opened is its one error: line, with no set-up lines
before it; a write that fails on a full disk is told by error: lines, never
by a log line's form (time, pid, function)."""
import os
import re

import pytest

from dd_e2e import data, fault_env, gnu_dd, text, zq

LOG_FORM = re.compile(r"^\d\d:\d\d:\d\d \[\d+\]", re.M)


def lines(r):
    return r.stderr.decode(errors="replace").splitlines()


def dots(n, tail):
    """A name of n characters, "./" repeated then tail: any length, one
    folder deep."""
    head = n - len(tail)
    return ("./" * n)[:head] + tail


@pytest.mark.parametrize("n", [4090, 4095, 4098])
def test_a_long_proxy_file_name_still_ends_with_its_reason(tmp_path, n):
    name = dots(n, "p.ini")
    assert len(name) == n
    r = zq("if=http://127.0.0.1:9/x?proxy=tp", "of=/dev/null", env={"ZQ_PROXY_FILE": name, "http_proxy": None},
           cwd=tmp_path)
    assert r.returncode != 0, text(r)
    last = lines(r)[-1]
    # The reason, as strerror words it: past the system's limit the name is
    # refused before it is looked up.
    why = os.strerror(36 if n >= os.pathconf(tmp_path, "PC_PATH_MAX") else 2)
    assert last.startswith("open [http://127.0.0.1:9/x?proxy=tp] error: conf_load"), last[:300]
    assert last.endswith(f"[{why}]") or last.endswith(f"[{why}]: its name holds {n} characters"), last[-300:]


@pytest.mark.parametrize("n", [4094, 4095])
def test_a_zqz_name_whose_side_file_does_not_fit_is_told_whole(tmp_path, n):
    (tmp_path / "s.bin").write_bytes(data(4096))
    base = f"{tmp_path}/"
    name = base + dots(n - len(base), "i.zqz")
    assert len(name) == n
    r = zq(f"if={tmp_path / 's.bin'}", f"of={name}")
    assert r.returncode != 0, text(r)
    last = lines(r)[-1]
    # The whole name, then why: the side file's name passes the limit.
    assert last.startswith(f"open [{name}] error: "), last[:200]
    assert last.endswith(os.strerror(36)), last[-300:]
    assert f"would have a name of {n + 4} characters" in last, last[-300:]
    assert sorted(os.listdir(tmp_path)) == ["s.bin"]


@pytest.mark.parametrize("case", ["empty input to vmdk", "folder", "folder that exists"])
def test_a_refusal_before_the_open_is_its_one_error_line(tmp_path, case):
    src = tmp_path / "in"
    src.write_bytes(b"" if case == "empty input to vmdk" else data(4096))
    if case == "folder that exists":
        (tmp_path / "nd").mkdir()
    out = "o.vmdk" if case == "empty input to vmdk" else "nd/"
    if case != "empty input to vmdk":
        # GNU dd refuses it too.
        assert gnu_dd(f"if={src}", f"of={out}", cwd=tmp_path).returncode == 1
    before = sorted(os.listdir(tmp_path))
    r = zq(f"if={src}", f"of={out}", cwd=tmp_path)
    assert r.returncode == 1, text(r)
    got = lines(r)
    assert len(got) == 1 and got[0].startswith("error: "), text(r)
    assert sorted(os.listdir(tmp_path)) == before


def test_a_vmdk_write_onto_a_full_disk_is_told_by_error_lines(tmp_path):
    src, out = tmp_path / "in", tmp_path / "o.vmdk"
    src.write_bytes(data(4 << 20))
    out.touch()
    r = zq(f"if={src}", f"of={out}", "bs=1M", env=fault_env(out, short_write=200000))
    assert r.returncode == 1, text(r)
    err = r.stderr.decode(errors="replace")
    assert not LOG_FORM.search(err), err
    assert re.search(r"^error: .*" + re.escape(os.strerror(28)), err, re.M), err
