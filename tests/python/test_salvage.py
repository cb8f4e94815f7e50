import gzip
import lzma
import pickle
import random
import re
import struct
import warnings

import pytest

import recdump
from conftest import UNVERIFIED_HINT, cli_lines, run_cli

msgpack = pytest.importorskip("msgpack", reason="python3-msgpack is not installed")


def frame(payloads):
    return b"".join(struct.pack(">I", len(p)) + p for p in payloads)


def events(count):
    """MessagePack maps of about 1 kB that compress well."""
    return [
        msgpack.packb({"n": n, "pad": random.Random(n).randbytes(40) * 25}) for n in range(count)
    ]


def salvaged_by_the_cli(path, *options):
    """What recdump --salvage --offsets prints: the records as (index,
    offset, payload), the stretch lines and the summary line, without their
    "recdump: ", and the status."""
    out, err, status = run_cli("recdump", "--salvage", "--offsets", *options, str(path))
    records = []
    for line in out.decode().splitlines():
        index, offset, _, payload = line.split("\t")
        records.append((int(index), int(offset), bytes.fromhex(payload)))
    lines = cli_lines(err)
    return records, lines[:-1], lines[-1], status


def read_salvaging(path, **options):
    """recdump.open(path, salvage=True): the payloads, the iterator and the
    warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        records = recdump.open(path, salvage=True, **options)
        payloads = list(records)
    return payloads, records, [w for w in caught if issubclass(w.category, recdump.SalvageWarning)]


def length_flipped(payloads, record):
    """A plain record file whose record `record` announces 64 KiB more."""
    data = bytearray(frame(payloads))
    at = sum(4 + len(p) for p in payloads[:record])
    data[at + 1] ^= 0x01
    return bytes(data)


def byte_flipped(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x10
    path.write_bytes(data)


def plain_damage(tmp_path, name):
    path = tmp_path / name
    data = length_flipped(events(300), 120)
    path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    return path


def recpack_damage(tmp_path, name):
    # Several units of recpack's, one of them damaged in the middle.
    path = tmp_path / name
    recdump.write(path, events(3000 if name.endswith(".bz2") else 12000))
    byte_flipped(path)
    return path


# A damaged length field in plain data, as a plain file and inside one gzip
# member (the decoded framing lost), and a damaged unit of recpack's.
@pytest.mark.parametrize(
    "make, name, kind",
    [
        (plain_damage, "d.rec", "plain"),
        (plain_damage, "d.gz", "decompressed"),
        (recpack_damage, "d.bz2", "compressed"),
        (recpack_damage, "d.zst", "compressed"),
    ],
)
def test_salvage_delivers_and_reports_what_the_command_line_does(tmp_path, make, name, kind):
    path = make(tmp_path, name)
    records, lines, summary_line, status = salvaged_by_the_cli(path)
    assert status == 2 and lines

    payloads, reader, warned = read_salvaging(path, threads=2)
    assert payloads == [payload for _, _, payload in records]
    stretches = reader.salvaged
    assert [str(stretch) for stretch in stretches] == lines
    summary = reader.salvage_summary
    assert summary and str(summary) == summary_line
    assert [str(w.message) for w in warned] == [f"{summary_line} in [{path}]"]
    assert (warned[0].message.summary, warned[0].message.path) == (summary, str(path))

    places = {index: offset for index, offset, _ in records}
    for stretch in stretches:
        assert (stretch.path, stretch.kind) == (str(path), kind)
        # The text's range, and where the records resume, are the fields'.
        shown = re.search(r"bytes (\d+)(?:-(\d+))? \((.*?)\)", stretch.text)
        assert (int(shown[1]), int(shown[2] or shown[1]) + 1, shown[3]) == (
            stretch.start,
            stretch.end,
            stretch.reason,
        )
        assert stretch.text.endswith(f"offset {stretch.resume_offset}")
        assert places[stretch.resume_index] == stretch.resume_offset
        assert stretch.searched == ("found by search" in stretch.text)
        assert stretch.stored_bytes == (stretch.end - stretch.start if kind == "compressed" else 0)
    assert summary.stretches == len(stretches)
    assert summary.stored_bytes == sum(stretch.stored_bytes for stretch in stretches)
    assert summary.lost_bytes == sum(stretch.lost_bytes for stretch in stretches)
    assert summary.compressed == (kind != "plain")
    # As between Dask's processes.
    assert pickle.loads(pickle.dumps((stretches, summary))) == (stretches, summary)

    # Without salvage the same file still fails, after the records before
    # the damage, as the command line does.
    out, err, _ = run_cli("recdump", str(path))
    strict = recdump.open(path)
    got = []
    with pytest.raises(recdump.Error) as caught:
        got.extend(strict)
    assert (got, str(caught.value)) == (
        [bytes.fromhex(line) for line in out.decode().splitlines()],
        err.strip().removesuffix(UNVERIFIED_HINT),
    )
    assert (strict.salvaged, strict.salvage_summary) == ([], None)


def test_a_stretch_is_seen_between_the_records_around_it(tmp_path):
    path = plain_damage(tmp_path, "d.rec")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", recdump.SalvageWarning)
        records = recdump.open(path, salvage=True)
        seen = [len(records.salvaged) for _ in records]
    (stretch,) = records.salvaged
    # Record resume_index is the first yielded with the stretch in the list.
    assert seen == [0] * stretch.resume_index + [1] * (len(seen) - stretch.resume_index)
    assert 0 < stretch.resume_index < len(seen)


def test_a_salvaged_read_warns_once_and_raises_only_when_asked(tmp_path):
    damaged = plain_damage(tmp_path, "d.rec")
    expected = [payload for _, _, payload in salvaged_by_the_cli(damaged)[0]]
    # Closed before its end: the warning then, once.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with recdump.open(damaged, salvage=True) as records:
            for _ in records:
                if records.salvaged:
                    break
        records.close()
        assert [w.category for w in caught] == [recdump.SalvageWarning]
    # Dropped before its end, as a loop that breaks leaves it.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        records = recdump.open(damaged, salvage=True)
        for _ in records:
            if records.salvaged:
                break
        assert caught == []
        del records
        assert [w.category for w in caught] == [recdump.SalvageWarning]
    # As an error, at the end, once every record has come.
    got = []
    with warnings.catch_warnings():
        warnings.simplefilter("error", recdump.SalvageWarning)
        records = recdump.open(damaged, salvage=True)
        with pytest.raises(recdump.SalvageWarning, match=r"^salvage skipped 1 damaged stretch"):
            got.extend(records)
        assert list(records) == []
    assert got == expected

    # A clean file: nothing skipped, nothing said.
    clean = tmp_path / "clean.gz"
    recdump.write(clean, events(10))
    with warnings.catch_warnings():
        warnings.simplefilter("error", recdump.SalvageWarning)
        records = recdump.open(clean, salvage=True)
        assert list(records) == events(10)
    summary = records.salvage_summary
    assert (records.salvaged, bool(summary), summary.text) == ([], False, "")
    assert summary == recdump.SalvageSummary(compressed=True)


def test_values_skip_payloads_that_are_not_messagepack_as_the_cli_does(tmp_path):
    good = [msgpack.packb(v) for v in [{"a": 1}, [1, "two"], None, 3.5, {"b": [{}]}]]
    bad = [b"", b"\xc1", b"\x92\x01", b"\x01\x02"]  # none, never used, cut short, two values
    payloads = good[:2] + bad + good[2:3] + bad[::-1] + good[3:]
    path = tmp_path / "mixed.rec"
    path.write_bytes(frame(payloads))
    records, lines, summary_line, status = salvaged_by_the_cli(path)
    assert status == 2

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        values = recdump.values(path, salvage=True)
        got = list(values)
    assert got == [msgpack.unpackb(payload) for _, _, payload in records]
    # Only good ones: a record found by search after damage is kept back.
    assert {msgpack.packb(value) for value in got} == set(good[:2] + good[-1:])
    assert [str(stretch) for stretch in values.salvaged] == lines
    assert str(values.salvage_summary) == summary_line
    assert [w.category for w in caught] == [recdump.SalvageWarning]
    # Nothing was skipped before the first record, which is all that was
    # asked for, as with recdump -n 1.
    with warnings.catch_warnings():
        warnings.simplefilter("error", recdump.SalvageWarning)
        first = recdump.values(path, salvage="values")
        assert next(first) == {"a": 1}
        assert (first.salvaged, bool(first.salvage_summary)) == ([], False)
        del first
    assert run_cli("recdump", "--salvage", "-n", "1", str(path))[1:] == ("", 0)

    # --salvage-any checks lengths only: every payload comes, and values()
    # then fails at the first that is no value, as it does without salvage.
    assert run_cli("recdump", "--salvage-any", str(path))[1:] == ("", 0)
    any_kind = recdump.open(path, salvage="any")
    assert (list(any_kind), any_kind.salvaged, bool(any_kind.salvage_summary)) == (
        payloads,
        [],
        False,
    )
    for salvage in ("any", False):
        with pytest.raises(ValueError):
            list(recdump.values(path, salvage=salvage))


def test_salvage_takes_the_command_lines_choices_only(tmp_path):
    path = tmp_path / "r.rec"
    path.write_bytes(frame(events(2)))
    refused = r"salvage must be False, True \(or 'values'\), 'unverified' or 'any', not "
    for salvage in ("none", 1, "Any", [True]):
        with pytest.raises(ValueError, match=refused + re.escape(repr(salvage))):
            recdump.open(path, salvage=salvage)
    assert list(recdump.open(path, salvage=None)) == events(2)


def test_unverified_salvage_yields_what_the_command_line_does(tmp_path):
    # One xz block of 5,000 small records, a byte flipped inside it: only
    # --salvage-unverified recovers what decoded before the check failed.
    path = tmp_path / "one.xz"
    payloads = [msgpack.packb({"i": n, "s": "abcdefghij"[: 1 + n % 10]}) for n in range(5000)]
    data = bytearray(lzma.compress(frame(payloads), format=lzma.FORMAT_XZ))
    data[len(data) * 7 // 10] ^= 0x10
    path.write_bytes(data)

    out, err, status = run_cli("recdump", "--salvage-unverified", str(path))
    assert status == 2 and out
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        records = recdump.open(path, salvage="unverified")
        got = list(records)
        verified = list(recdump.open(path, salvage=True))
    assert got == [bytes.fromhex(line) for line in out.decode().splitlines()]
    assert verified == []
    summary = records.salvage_summary
    assert summary.unverified and summary.unverified_records == len(got)
    assert str(summary) == cli_lines(err)[-1]
