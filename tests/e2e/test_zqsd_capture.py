"""One zqsd exchange as an independent capture on loopback sees it: tshark
records the probe login of the client's frame test against the stand-in
server, and the bytes on the wire must be the frames written by hand."""
import os
import select
import shutil
import signal
import subprocess
import time

import pytest

TSHARK = shutil.which("tshark")
CLIENT = os.environ.get("ZQ_SD_FRAME_TEST", "")

# The probe login (command 1, user ":" and an empty password) and the plain
# server's refusal, from the frame and entry layout.
PROBE = ("5a510101" "02000028"
         "8400000e" "0004" "75736572" "0000" "3a00" "0000"
         "84000011" "0006" "706173737764" "0000" "0000" "00" "000000")
REFUSAL = ("5a510101" "0200003c"
           "86000010" "0005" "6572726e6f" "00" "00000001"
           "84000027" "0009" "6572726e6f5f737472" "00"
           + b"Wrong user or password\0\0".hex())


def wait_capturing(proc, seconds=30):
    """Waits (bounded) for tshark to say that it captures."""
    deadline = time.monotonic() + seconds
    seen = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 0.2)
        if ready:
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
            if b"Capturing on" in seen:
                return
    raise AssertionError("tshark did not start capturing: %r" % seen)


def streams(capture):
    """The TCP payload bytes of each direction of each connection, in order,
    keyed by (connection, sending port)."""
    out = subprocess.run([TSHARK, "-r", str(capture), "-Y", "tcp.len > 0", "-T", "fields",
                          "-e", "tcp.stream", "-e", "tcp.srcport", "-e", "tcp.payload"],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    flows = {}
    for line in out.splitlines():
        parts = line.split("\t")
        if len(parts) == 3:
            flows.setdefault((parts[0], parts[1]), []).append(parts[2].replace(":", ""))
    return {k: "".join(v) for k, v in flows.items()}


@pytest.mark.skipif(not TSHARK or not CLIENT, reason="needs tshark and the frame test client")
@pytest.mark.skipif(os.geteuid() != 0, reason="capturing on loopback needs root")
def test_probe_exchange_on_the_wire(tmp_path):
    capture = tmp_path / "zqsd.pcapng"
    tshark = subprocess.Popen([TSHARK, "-q", "-i", "lo", "-f", "tcp", "-w", str(capture)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_capturing(tshark)
        run = subprocess.run([CLIENT, "--gtest_filter=zqsd_frame.ProbeExchangeWithTheStandIn"],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
        time.sleep(1)  # let the last segments reach the capture file
    finally:
        tshark.send_signal(signal.SIGINT)
        tshark.wait(timeout=30)
    # Other tests may talk to stand-ins at the same time and open with the
    # same probe; the frame test's connection carries the probe and nothing else.
    flows = streams(capture)
    sent = [k for k, v in flows.items() if v.startswith(PROBE)]
    assert sent, "the probe frame is not on the wire"
    answered = [(stream, port) for stream, port in sent if flows[(stream, port)] == PROBE and
                any(s == stream and p != port and v == REFUSAL for (s, p), v in flows.items())]
    assert answered, "no connection carries exactly the probe and its refusal"
