import struct
import threading

import pytest

import recdump
from conftest import run_cli

msgpack = pytest.importorskip("msgpack")


def write_values(path, values):
    with open(path, "wb") as f:
        for value in values:
            payload = msgpack.packb(value, use_bin_type=True)
            f.write(struct.pack(">I", len(payload)) + payload)


EVENTS = [
    {"level": level, "status": status, "host": host}
    for level in ("error", "info")
    for status in (200, 500)
    for host in ("db-1", "web-2")
]


@pytest.mark.parametrize(
    "where",
    [
        '.level == "error"',
        '.host | startswith("db-")',
        '.level == "error" and .status >= 500 and (.host | test("^db"))',
        ".missing",
        "true",
    ],
)
def test_where_selects_what_the_command_line_selects(tmp_path, where):
    path = tmp_path / "events.rec"
    write_values(path, EVENTS)
    out, err, status = run_cli("recdump", "--where", where, str(path))
    assert (status, err) == (0, "")
    selected = [bytes.fromhex(line) for line in out.decode().splitlines()]
    assert list(recdump.open(path, where=where)) == selected
    assert list(recdump.values(path, where=where)) == [msgpack.unpackb(p) for p in selected]


def test_large_payloads_are_decided_too(tmp_path):
    path = tmp_path / "large.rec"
    values = [{"n": n, "pad": "x" * (100_000 * (n % 2))} for n in range(6)]
    write_values(path, values)
    assert [v["n"] for v in recdump.values(path, where=".n >= 3")] == [3, 4, 5]
    assert [v["n"] for v in recdump.values(path, where='.pad | length > 0')] == [1, 3, 5]


def test_a_condition_outside_the_language_is_a_value_error(tmp_path):
    path = tmp_path / "one.rec"
    write_values(path, [1])
    with pytest.raises(ValueError, match=r"^where: unknown function 'splits' at column 6$"):
        recdump.open(path, where='.a | splits("x")')
    with pytest.raises(ValueError, match="^where: unexpected end at column 6$"):
        recdump.values(path, where=".a ==")


def test_a_payload_that_is_no_value_fails_in_its_place(tmp_path):
    path = tmp_path / "bad.rec"
    good = msgpack.packb({"n": 1})
    path.write_bytes(struct.pack(">I", len(good)) + good + struct.pack(">I", 1) + b"\xc1")
    records = recdump.open(path, where=".n == 1")
    assert next(records) == good
    with pytest.raises(recdump.Error, match=r"Cannot unpack \(record 1 at offset 8\)"):
        next(records)


def test_conditions_run_on_several_threads(tmp_path):
    path = tmp_path / "events.rec"
    write_values(path, EVENTS * 500)
    results = []

    def count():
        results.append(sum(1 for _ in recdump.open(path, where='.level == "error"')))

    threads = [threading.Thread(target=count) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [2000] * 4


def test_salvage_skips_what_is_no_value_before_the_condition(tmp_path):
    path = tmp_path / "damaged.rec"
    records = [msgpack.packb({"n": n}) for n in range(8)]
    records[2] = b"\xc1"
    path.write_bytes(b"".join(struct.pack(">I", len(r)) + r for r in records))
    out, _, status = run_cli("recdump", "--salvage", "--where", ".n >= 4", str(path))
    assert status == 2
    with pytest.warns(recdump.SalvageWarning):
        got = list(recdump.open(path, salvage=True, where=".n >= 4"))
    assert got == [bytes.fromhex(line) for line in out.decode().splitlines()]
    assert got
