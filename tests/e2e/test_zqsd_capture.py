"""One zqsd exchange as an independent capture on loopback sees it: tshark
records the probe login of the client's frame test against the stand-in
server, and the bytes on the wire must be the frames written by hand. The
client, the server and the capture share a network namespace of their own:
the machine's loopback carries every other test's traffic too, which a
capture would have to keep up with and tell apart."""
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


def streams(capture, check=True):
    """The TCP payload bytes of each direction of each connection, in order,
    keyed by (connection, sending port). check=False: a file still being
    written (or not yet made) gives what can be read of it."""
    r = subprocess.run([TSHARK, "-r", str(capture), "-Y", "tcp.len > 0", "-T", "fields",
                        "-e", "tcp.stream", "-e", "tcp.srcport", "-e", "tcp.payload"],
                       capture_output=True, text=True, timeout=60, check=check)
    out = r.stdout
    flows = {}
    for line in out.splitlines():
        parts = line.split("\t")
        if len(parts) == 3:
            flows.setdefault((parts[0], parts[1]), []).append(parts[2].replace(":", ""))
    return {k: "".join(v) for k, v in flows.items()}


def exchanges(flows):
    """The connections whose client sent exactly the probe and whose server
    answered exactly the refusal."""
    return [(stream, port) for (stream, port), v in flows.items() if v == PROBE and
            any(s == stream and p != port and w == REFUSAL for (s, p), w in flows.items())]


@pytest.fixture
def own_network():
    """The prefix of a command that runs it in a network namespace made for
    the test (only its loopback, up), held by a sleeping process."""
    if not shutil.which("unshare") or not shutil.which("nsenter"):
        pytest.skip("needs unshare and nsenter")
    holder = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", "ip link set lo up && echo up && exec sleep 600"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        if holder.stdout.readline() != b"up\n":
            holder.kill()
            pytest.skip("no network namespace: " + holder.communicate(timeout=30)[1].decode(errors="replace"))
        yield ["nsenter", "--net=/proc/%d/ns/net" % holder.pid, "--"]
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.wait(timeout=30)


@pytest.mark.skipif(not TSHARK or not CLIENT, reason="needs tshark and the frame test client")
@pytest.mark.skipif(os.geteuid() != 0, reason="capturing on loopback needs root")
def test_probe_exchange_on_the_wire(tmp_path, own_network):
    capture = tmp_path / "zqsd.pcapng"
    tshark = subprocess.Popen(own_network + [TSHARK, "-q", "-i", "lo", "-f", "tcp", "-w", str(capture)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_capturing(tshark)
        run = subprocess.run(own_network + [CLIENT, "--gtest_filter=zqsd_frame.ProbeExchangeWithTheStandIn"],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
        # The capture writes what it took in its own time: wait (bounded)
        # until the file holds the exchange before stopping it.
        deadline = time.monotonic() + 60
        while not exchanges(streams(capture, check=False)) and time.monotonic() < deadline:
            time.sleep(0.2)
    finally:
        tshark.send_signal(signal.SIGINT)
        tshark.wait(timeout=30)
    # The frame test's one connection carries the probe, its refusal and
    # nothing else.
    flows = streams(capture)
    assert any(v.startswith(PROBE) for v in flows.values()), "the probe frame is not on the wire"
    assert len(flows) == 2, flows
    assert exchanges(flows), "no connection carries exactly the probe and its refusal"
