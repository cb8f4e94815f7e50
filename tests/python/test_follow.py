"""recdump.follow(): payloads as a writer completes them, the GIL free while
it waits, ended by the writer's end, by close() or by Ctrl-C."""

import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

import recdump

PATIENCE = 10  # a passing run never waits for it


def record(payload):
    return len(payload).to_bytes(4, "big") + payload


def append(path, data):
    with open(path, "ab") as file:
        file.write(data)


def sleeps_at_end(pid, path, task=None):
    """Once the process (its thread `task`) has read all of path and sleeps."""
    size = os.path.getsize(path)
    state = f"/proc/{pid}/task/{task}/stat" if task else f"/proc/{pid}/stat"
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.path.realpath(f"/proc/{pid}/fd/{fd}") != os.path.realpath(path):
                    continue
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    if int(info.readline().split()[1]) != size:
                        continue
            except OSError:
                continue
            with open(state) as stat:
                if stat.read().rpartition(")")[2].split()[0] == "S":
                    return True
        time.sleep(0.002)
    return False


@pytest.mark.parametrize("name", ["f.rec", "f.zst", "f.gz"])
def test_yields_each_record_once_complete_and_ends_with_the_writer(tmp_path, name):
    path = tmp_path / name
    recdump.write(path, [b"one"])
    writer = subprocess.Popen(["sleep", "60"])
    got = queue.Queue()
    task = []

    def follow():
        task.append(threading.get_native_id())
        for payload in recdump.follow(path, pid=writer.pid):
            got.put(payload)
        got.put(None)

    thread = threading.Thread(target=follow)
    thread.start()
    try:
        assert got.get(timeout=PATIENCE) == b"one"
        unit = tmp_path / ("unit" + name)
        recdump.write(unit, [b"two" * 20, b"three"])  # its half cuts the first
        data = unit.read_bytes()
        append(path, data[: len(data) // 2])
        # The follower waits without the GIL: this thread runs meanwhile.
        assert sleeps_at_end(os.getpid(), path, task[0])
        with pytest.raises(queue.Empty):
            got.get(timeout=0.02)
        append(path, data[len(data) // 2 :])
        assert [got.get(timeout=PATIENCE), got.get(timeout=PATIENCE)] == [b"two" * 20, b"three"]
    finally:
        writer.kill()
        writer.wait()
        append(path, b"")
        thread.join(timeout=PATIENCE)
    assert got.get(timeout=PATIENCE) is None


def test_values_close_and_truncation(tmp_path):
    path = tmp_path / "v.rec"
    recdump.write(path, [b"\x81\xa1a\x01", b"\x02"])
    values = recdump.follow(path, values=True)
    assert [next(values), next(values)] == [{"a": 1}, 2]
    values.close()
    with pytest.raises(StopIteration):
        next(values)

    records = recdump.follow(path, by="name")
    assert next(records) == b"\x81\xa1a\x01"
    assert next(records) == b"\x02"
    os.truncate(path, 0)
    append(path, record(b"\x03"))
    assert next(records) == b"\x03"  # read again from the start
    records.close()
    assert list(records) == []
    with pytest.raises(ValueError):
        recdump.follow(path, by="inode")


INTERRUPTED_FOLLOW = r"""
import sys, recdump
records = recdump.follow(sys.argv[1])
print(next(records), flush=True)
try:
    next(records)
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_ends_a_wait(tmp_path):
    path = tmp_path / "i.rec"
    path.write_bytes(record(b"one"))
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_FOLLOW, str(path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "b'one'\n"
        assert sleeps_at_end(child.pid, path)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=PATIENCE)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out, err) == (0, "interrupted\n", "")
