import bz2
import contextlib
import errno
import gzip
import io
import lzma
import os
import pickle
import random
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import tracemalloc

import pytest

import recdump
from conftest import UNVERIFIED_HINT, cli_payloads, run_cli

# Empty, one beyond a batch (read straight into its bytes object), and enough
# small ones to take several batches.
PAYLOADS = [b"", b"\x81\xa5level\xa4info", bytes(range(256)) * 300] + [
    struct.pack(">I", n) for n in range(5000)
]


def frame(payloads):
    return b"".join(struct.pack(">I", len(p)) + p for p in payloads)


@pytest.mark.parametrize(
    "name, store, options",
    [
        ("r.rec", None, {}),
        ("r.gz", None, {}),
        ("r.bz2", None, {}),
        ("r.bz2", None, {"threads": 2}),
        # Written by Python's own compressors, named against their format.
        ("gz.data", gzip.compress, {"format": "gz"}),
        ("bz2.data", bz2.compress, {"format": "bz2"}),
        ("plain.gz", lambda data: data, {"format": "plain"}),
        ("lzma.data", lzma.compress, {"format": "xz"}),
        ("detected.data", lzma.compress, {"format": "auto"}),
        ("r.zst", None, {}),
        ("r.xz", None, {"threads": 2}),
        ("r.lz4", None, {}),
    ],
)
def test_reads_every_format_as_the_command_line(tmp_path, name, store, options):
    path = tmp_path / name
    if store:
        path.write_bytes(store(frame(PAYLOADS)))
    else:
        recdump.write(path, PAYLOADS)
    assert list(recdump.open(path, **options)) == PAYLOADS
    if not options:
        assert cli_payloads(path) == (PAYLOADS, "")


def cut(data, keep):
    return data[:keep]


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1 :]


GOOD = [b"one", b"two" * 100, b"three"]
NOISE = GOOD + [random.Random(n).randbytes(4000) for n in range(4)]  # compresses little


@pytest.mark.parametrize(
    "name, damage",
    [
        ("payload_cut.rec", lambda d: cut(frame(GOOD), len(frame(GOOD)) - 2)),
        ("length_cut.rec", lambda d: frame(GOOD) + b"\x00\x00"),
        ("huge_length.rec", lambda d: frame(GOOD) + b"\xff\xff\xff\xff"),
        ("stream_cut.gz", lambda d: cut(gzip.compress(frame(NOISE)), 6000)),
        ("crc.gz", lambda d: flip(gzip.compress(frame(GOOD)), -6)),
        ("stream_cut.bz2", lambda d: cut(bz2.compress(frame(NOISE)), 6000)),
        ("data.bz2", lambda d: flip(bz2.compress(frame(GOOD)), 50)),
    ],
)
def test_damage_raises_the_command_lines_error_after_the_records_before_it(
    tmp_path, name, damage
):
    path = tmp_path / name
    path.write_bytes(damage(None))
    expected_payloads, expected_line = cli_payloads(path)
    assert expected_line, "the command line must see the damage"
    records = recdump.open(path)
    got = []
    with pytest.raises(recdump.Error) as caught:
        for payload in records:
            got.append(payload)
    assert got == expected_payloads
    error = caught.value
    assert str(error) == expected_line.removesuffix(UNVERIFIED_HINT)
    assert error.path == str(path)
    # The frame, then the failing record's place, then what it may mean.
    framed = f"[{error.operation}] - Error: [{error.kind}] - Description: [{error.description}]"
    place = r" \(record \d+ at offset \d+\)(; .+)?"
    assert re.fullmatch(re.escape(framed) + place, expected_line)
    with pytest.raises(recdump.Error):  # the failure stays
        next(records)
    copy = pickle.loads(pickle.dumps(error))  # as between Dask's processes
    assert (str(copy), copy.path, copy.description) == (str(error), error.path, error.description)


MEMORY_LIMIT_CHECK = r"""
import resource, sys
import recdump
resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
got = []
try:
    for payload in recdump.open(sys.argv[1]):
        got.append(payload)
except recdump.Error as error:
    print(got, error, sep="\n")
"""


# A length announcing more than memory allows, in data that ends first: the
# truncated file's error, as the command line says it, never MemoryError.
@pytest.mark.parametrize(
    "name, store", [("cut.rec", None), ("cut.gz", gzip.compress), ("cut.xz", lzma.compress)]
)
def test_a_payload_beyond_memory_in_data_that_ends_first_is_a_truncated_file(
    tmp_path, name, store
):
    before = [b"\x81\xa1n\x00"]
    data = frame(before) + b"\xff\xff\xff\xf0"
    path = tmp_path / name
    path.write_bytes(store(data) if store else data)
    _, expected_line, _ = run_cli("recdump", str(path))
    assert "Read 0B out of 4294967280B requested] (record 1 at offset 8)" in expected_line
    done = subprocess.run(
        [sys.executable, "-c", MEMORY_LIMIT_CHECK, str(path)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, f"{before}\n{expected_line}", "")


def test_open_failures_and_bad_arguments(tmp_path):
    missing = tmp_path / "missing.gz"
    with pytest.raises(recdump.Error) as caught:
        recdump.open(missing)
    assert str(caught.value) == run_cli("recdump", str(missing))[1].strip()
    assert caught.value.kind == "IO error"
    (tmp_path / "r.rec").write_bytes(frame(GOOD))
    with pytest.raises(ValueError, match="unknown format 'zip'"):
        recdump.open(tmp_path / "r.rec", format="zip")
    with pytest.raises(ValueError, match="threads"):
        recdump.open(tmp_path / "r.rec", threads=0)


def test_failures_of_the_system_are_also_the_oserror_of_their_errno(tmp_path):
    missing = tmp_path / "missing.gz"
    try:
        recdump.open(missing)
    except FileNotFoundError as error:
        caught = error
    assert isinstance(caught, recdump.Error)
    assert (caught.errno, caught.strerror, caught.filename, caught.path) == (
        errno.ENOENT,
        os.strerror(errno.ENOENT),
        str(missing),
        str(missing),
    )
    assert (str(caught), caught.kind) == (run_cli("recdump", str(missing))[1].strip(), "IO error")
    copy = pickle.loads(pickle.dumps(caught))  # as between Dask's processes
    assert (type(copy), copy.errno, copy.filename, str(copy), copy.args) == (
        type(caught),
        caught.errno,
        caught.filename,
        str(caught),
        caught.args,
    )
    with pytest.raises(IsADirectoryError):
        recdump.open(tmp_path)
    with pytest.raises(FileNotFoundError):
        recdump.write(tmp_path / "no" / "w.gz", [b"a"])
    # Damage is recdump's own failure, not the system's.
    (tmp_path / "cut.rec").write_bytes(frame(GOOD)[:-1])
    with pytest.raises(recdump.Error) as damaged:
        list(recdump.open(tmp_path / "cut.rec"))
    assert not isinstance(damaged.value, OSError)
    assert not isinstance(pickle.loads(pickle.dumps(damaged.value)), OSError)


@pytest.mark.parametrize(
    "number, kind",
    [
        (errno.EACCES, PermissionError),
        (errno.ENOTDIR, NotADirectoryError),
        (errno.EIO, OSError),
        (errno.ENOSPC, OSError),
    ],
)
def test_an_errno_in_the_text_selects_the_oserror(number, kind):
    text = (
        "[IO::File::File()] - Error: [IO error] - Description: "
        f"[Cannot open [f] in read mode, error {number} ({os.strerror(number)})]"
    )
    error = recdump.Error(text, "f")
    assert (type(error).__bases__, error.errno, error.filename, str(error)) == (
        (recdump.Error, kind),
        number,
        "f",
        text,
    )


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_an_unreadable_file_is_a_permission_error(tmp_path):
    path = tmp_path / "r.rec"
    path.write_bytes(frame(GOOD))
    path.chmod(0)
    with pytest.raises(PermissionError) as caught:
        recdump.open(path)
    assert isinstance(caught.value, recdump.Error) and caught.value.errno == errno.EACCES


class Reader:
    """A stream with read() alone, which raises `error` once its data is out."""

    def __init__(self, data, error=None):
        self.data, self.error = io.BytesIO(data), error

    def read(self, size):
        got = self.data.read(size)
        if not got and self.error:
            raise self.error
        return got


def write_through_a_pipe(data):
    """The read end of a pipe that a thread fills with `data`."""
    read_end, write_end = os.pipe()

    def write():
        with os.fdopen(write_end, "wb") as pipe:
            pipe.write(data)

    threading.Thread(target=write, daemon=True).start()
    return os.fdopen(read_end, "rb")


@pytest.mark.parametrize(
    "stream",
    [
        lambda path, data: write_through_a_pipe(data),
        lambda path, data: open(path, "rb"),
        lambda path, data: io.BytesIO(data),
        lambda path, data: Reader(data),
    ],
    ids=["pipe", "file", "BytesIO", "read"],
)
@pytest.mark.parametrize("store", [lambda data: data, gzip.compress], ids=["plain", "gzip"])
def test_reads_streams_detecting_their_format(tmp_path, stream, store):
    data = store(frame(PAYLOADS))
    (tmp_path / "r.data").write_bytes(data)
    source = stream(tmp_path / "r.data", data)
    with recdump.open(source) as records:
        assert list(records) == PAYLOADS
    # Our descriptor was our own: the stream's is still open.
    if isinstance(source, io.BufferedReader):
        with source:
            os.fstat(source.fileno())


def test_reads_standard_input():
    script = "import sys, recdump; print(sum(1 for _ in recdump.open(sys.stdin.buffer)))"
    done = subprocess.run(
        [sys.executable, "-c", script],
        input=gzip.compress(frame(PAYLOADS)),
        capture_output=True,
        timeout=60,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, b"%d\n" % len(PAYLOADS), b"")


def test_stream_failures(tmp_path):
    # The stream's own exception, after the records before it.
    records = recdump.open(Reader(frame(GOOD), KeyError("gone")))
    assert [next(records) for _ in GOOD] == GOOD
    with pytest.raises(KeyError, match="gone"):
        next(records)
    damaged = recdump.open(io.BytesIO(frame(GOOD)[:-1]), format="plain")
    with pytest.raises(recdump.Error) as caught:
        list(damaged)
    assert caught.value.path == "stream"
    with pytest.raises(TypeError, match="binary stream"):
        recdump.open(42)


def test_close_ends_iteration(tmp_path):
    recdump.write(tmp_path / "r.gz", GOOD)
    with recdump.open(tmp_path / "r.gz") as records:
        assert next(records) == GOOD[0]
    assert list(records) == []


def test_values_follow_the_json_lines_reading(tmp_path):
    import msgpack

    values = [
        {"level": "error", "n": [1, -2, 2**64 - 1, 1.5, None, True]},
        {1: "int key", "bin": b"\x00\x01"},
        msgpack.ExtType(5, b"\x01"),
        msgpack.Timestamp(1, 500000000),
    ]
    payloads = [msgpack.packb(v) for v in values] + [b"\xa2\xff\xfe"]  # str, not UTF-8
    recdump.write(tmp_path / "v.bz2", payloads)
    assert list(recdump.values(tmp_path / "v.bz2")) == values + ["\ufffd\ufffd"]
    recdump.write(tmp_path / "bad.rec", [b"\x92\x01"])  # an array cut short
    with pytest.raises(ValueError):
        list(recdump.values(tmp_path / "bad.rec"))


def test_values_give_map_keys_of_every_type_a_hashable_form(tmp_path):
    import msgpack

    # Each key as MessagePack, and the form values() gives it: arrays become
    # tuples and maps frozensets of their (key, value) pairs, all the way in.
    keys = [
        (None, None),
        (True, True),
        (-3, -3),
        (1.5, 1.5),
        ("s", "s"),
        (b"\x00", b"\x00"),
        ([1, [2, {}]], (1, (2, frozenset()))),
        ({"a": [1], 2: {3: 4}}, frozenset({("a", (1,)), (2, frozenset({(3, 4)}))})),
        (msgpack.ExtType(5, b"\x01"), msgpack.ExtType(5, b"\x01")),
        (msgpack.Timestamp(1, 5), msgpack.Timestamp(1, 5)),
    ]
    payloads = [b"\x81" + msgpack.packb(key) + msgpack.packb([key]) for key, _ in keys]
    # A map key inside a map key, and values that stay lists beside it.
    payloads.append(b"\x81\x81\x91\x01\x02\x91\x03")
    recdump.write(tmp_path / "k.rec", payloads)
    expected = [{form: [key]} for key, form in keys] + [{frozenset({((1,), 2)}): [3]}]
    assert list(recdump.values(tmp_path / "k.rec")) == expected


def test_write_and_append_keep_recpacks_guarantees(tmp_path):
    path = tmp_path / "w.gz"
    recdump.write(path, [b"a", bytearray(b"b")])
    recdump.write(path, iter([memoryview(b"c"), b"x" * (3 << 20)]), append=True)
    assert list(recdump.open(path)) == [b"a", b"b", b"c", b"x" * (3 << 20)]

    def failing():
        yield b"lost"
        raise KeyError("from the payloads")

    before = path.read_bytes()
    for append in (False, True):
        with pytest.raises(KeyError):
            recdump.write(path, failing(), append=append)
        assert path.read_bytes() == before
    with pytest.raises(TypeError):
        recdump.write(path, [b"ok", "text"])
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["w.gz"]  # no staged file left

    torn = tmp_path / "torn.rec"
    torn.write_bytes(frame(GOOD) + b"\x00\x00\x00\x09abc")
    _, expected_line, status = run_cli("recpack", "-a", str(torn), stdin=b"00\n")
    assert status != 0
    with pytest.raises(recdump.Error) as caught:
        recdump.write(torn, [b"new"], append=True)
    assert str(caught.value) == expected_line.strip()
    assert torn.read_bytes() == frame(GOOD) + b"\x00\x00\x00\x09abc"


def test_write_begins_every_unit_with_a_record(tmp_path):
    # Small payloads across several units, and one larger than a unit.
    payloads = [struct.pack(">I", n) * (n % 50) for n in range(40000)]
    payloads.insert(20000, bytes(range(256)) * 4000)
    path = tmp_path / "units.bz2"
    recdump.write(path, payloads)
    starts, at = set(), 0
    for p in payloads:
        starts.add(at)
        at += 4 + len(p)
    data, decoded, units = path.read_bytes(), b"", 0
    while data:
        stream = bz2.BZ2Decompressor()
        unit = stream.decompress(data)
        if unit:
            assert len(decoded) in starts
            units += 1
        decoded += unit
        data = stream.unused_data
    assert decoded == frame(payloads)
    assert units > 3


GIL_CHECK = r"""
import errno, os, sys, threading, time
import recdump
fifo, payloads = sys.argv[1], [b"x" * 10, b"y" * 100000]
got = []
reader = threading.Thread(target=lambda: got.extend(recdump.open(fifo)))
reader.start()
# The FIFO takes a writer only once the reader has opened it; this thread
# must keep running while the reader waits in the open and then in a read.
while True:
    try:
        writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        break
    except OSError as error:
        assert error.errno == errno.ENXIO
        time.sleep(0.01)
time.sleep(0.2)  # the reader now waits for data
os.set_blocking(writer, True)
for payload in payloads:
    os.write(writer, len(payload).to_bytes(4, "big") + payload)
os.close(writer)
reader.join()
assert got == payloads, got
print("ok")
"""


def test_reading_releases_the_gil(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # Holding the GIL while blocked would hang both threads: a child with a
    # time limit turns that into a failure.
    done = subprocess.run(
        [sys.executable, "-c", GIL_CHECK, str(fifo)], capture_output=True, text=True, timeout=30
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


def test_iteration_leaks_nothing(tmp_path):
    recdump.write(tmp_path / "r.gz", PAYLOADS)
    (tmp_path / "bad.rec").write_bytes(frame(GOOD)[:-1])

    def loop():
        for _ in range(20):
            for payload in recdump.open(tmp_path / "r.gz"):
                pass
            try:
                list(recdump.open(tmp_path / "bad.rec"))
            except recdump.Error:
                pass
        return payload

    last = loop()
    assert sys.getrefcount(last) == 2  # the name and the argument: the iterator kept none
    tracemalloc.start()
    loop()
    first, _ = tracemalloc.get_traced_memory()
    loop()
    second, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert second - first < 64 << 10


@contextlib.contextmanager
def python_child(script, *args):
    """A Python child in a session of its own, killed with everything it
    forked when the test is done with it: a hang fails, and leaves nothing."""
    child = subprocess.Popen(
        [sys.executable, "-c", script, *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        yield child
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.communicate()


def run_python(script, *args):
    with python_child(script, *args) as child:
        out, err = child.communicate(timeout=60)
    return child.returncode, out, err


SELF_READING_APPEND = r"""
import sys, recdump
path, when = sys.argv[1], sys.argv[2]
recdump.write(path, [b"one", b"two"])

def before_the_first():  # opens the file before its first payload
    yield from recdump.open(path)

def while_writing():  # opens it once this process holds the lock
    yield b"first"
    yield from recdump.open(path)

payloads = before_the_first() if when == "before" else while_writing()
recdump.write(path, payloads, append=True)
print(list(recdump.open(path)))
"""


# The append locks once the first payload has come, after the generator has
# taken its snapshot; a reader opened under this process's own lock reads the
# file as it stands rather than wait for itself.
@pytest.mark.parametrize(
    "when, expected",
    [
        ("before", [b"one", b"two", b"one", b"two"]),
        ("while", [b"one", b"two", b"first", b"one", b"two"]),
    ],
)
def test_an_append_fed_by_a_reader_of_its_own_file_ends(tmp_path, when, expected):
    done = run_python(SELF_READING_APPEND, tmp_path / "self.rec", when)
    assert done == (0, f"{expected}\n", "")


INTERRUPTED_READ = r"""
import os, sys, recdump
fifo = sys.argv[1]
idle = os.open(fifo, os.O_RDWR)  # a writer that sends one record, then nothing
os.write(idle, (3).to_bytes(4, "big") + b"one")
records = recdump.open(fifo)
print("reading", flush=True)
try:
    next(records)
except KeyboardInterrupt:
    print("interrupted")
# The record read before stays; the read that stopped stays failed.
got = []
try:
    got.extend(records)
except recdump.Error as error:
    print(got, error.description)
"""


def waits_in_a_pipe_read(pid):
    """Waits until the process sleeps in read(2) on a pipe."""
    told = False  # wchan is "0" while the process runs, and always where it is hidden
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/wchan") as wchan:
            where = wchan.read()
        if "pipe_read" in where:
            return True
        told = told or where != "0"
        time.sleep(0.01)
    if not told:
        pytest.skip("the kernel does not tell where a process waits")
    return False


def test_ctrl_c_interrupts_a_read_that_waits_for_a_writer(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with python_child(INTERRUPTED_READ, fifo) as child:
        assert child.stdout.readline() == "reading\n"
        # Inside the read, where only EINTR can bring it back to Python.
        assert waits_in_a_pipe_read(child.pid)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    assert (child.returncode, out, err) == (
        0,
        "interrupted\n[b'one'] Cannot read the amount of data requested. Read 0B out of 4B "
        "requested, error 4 (Interrupted system call)\n",
        "",
    )


FORKED_ITERATOR = r"""
import os, sys, recdump
path = sys.argv[1]
payloads = [bytes([n]) * 70000 for n in range(8)]  # each read past the batch
recdump.write(path, payloads)
records = recdump.open(path)
assert next(records) == payloads[0]
child = os.fork()
if child == 0:
    try:
        next(records)
    except RuntimeError as error:
        print(error, flush=True)
    sys.exit(0)  # the interpreter's end drops the iterator: nothing waits for threads
_, status = os.waitpid(child, 0)
assert list(records) == payloads[1:]
print(os.waitstatus_to_exitcode(status))
"""


# The threads that decode bzip2 stay with the parent, which reads on.
def test_an_iterator_inherited_through_fork_refuses_to_read(tmp_path):
    done = run_python(FORKED_ITERATOR, tmp_path / "f.bz2")
    assert done == (
        0,
        "the record iterator was opened before a fork, in the parent process; open the file "
        "again in this one\n0\n",
        "",
    )
