import os
import random
import subprocess
import warnings

import pytest

import recdump
from conftest import UNVERIFIED_HINT, cli_payloads, run_cli


def _payloads(count):
    # A MessagePack string, then bytes that compress little: gzip's deflate
    # blocks, where its checkpoints fall, then end every few KiB.
    rng = random.Random(7)
    return [b"\xa5r" + f"{i:04}".encode() + rng.randbytes(i % 37) for i in range(count)]


# Stored by a format's own tool, a unit of 300 records at a time, or as one.
STORES = {
    "plain": ("data.rec", "cat", 300),
    "gzip one member": ("data.gz", "gzip -6 -c", 0),
    "zstd frames": ("data.zst", "zstd -q -c", 300),
    "xz streams": ("data.xz", "xz -c", 300),
    "xz one stream of blocks": ("data.xz", "xz -T2 --block-size=2KiB -c", 0),
    "bzip2": ("data.bz2", "bzip2 -c", 300),
}


def _store(tmp_path, store, payloads):
    name, tool, unit = STORES[store]
    path = tmp_path / name
    unit = unit or len(payloads)
    for at in range(0, len(payloads), unit):
        piece = tmp_path / "piece"
        piece.write_bytes(b"".join(len(p).to_bytes(4, "big") + p for p in payloads[at : at + unit]))
        with open(path, "ab") as out:
            subprocess.run(tool.split() + [str(piece)], stdout=out, check=True)
    return path


@pytest.mark.parametrize("store", sorted(STORES))
def test_ranges_and_counts_are_the_same_with_and_without_the_index(tmp_path, store):
    payloads = _payloads(3000)
    path = _store(tmp_path, store, payloads)
    assert recdump.count(path) == 3000
    recdump.index(path, spacing=2048)
    assert os.path.exists(f"{path}.rdx")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert recdump.count(path) == 3000
        for start, stop in [(0, 5), (1234, 1240), (2990, None), (2999, 5000), (3000, None),
                            (None, 3), (2000, 1000)]:
            got = list(recdump.open(path, start=start, stop=stop))
            assert got == payloads[start:stop], (start, stop)
    # The command line reads the same index.
    out, err, status = run_cli("recdump", "--skip", "1500", "-n", "1", str(path))
    assert (out, err, status) == (payloads[1500].hex().upper().encode() + b"\n", "", 0)


def test_an_index_that_no_longer_describes_its_file_warns_and_is_not_used(tmp_path):
    payloads = _payloads(2000)
    path = _store(tmp_path, "zstd frames", payloads)
    recdump.index(path, spacing=2048)
    recdump.write(path, [b"\xc0"], append=True)
    note = f"index [{path}.rdx] does not match [{path}] (changed since it was written); reading without it"
    with pytest.warns(RuntimeWarning) as caught:
        assert list(recdump.open(path, start=1999)) == [payloads[1999], b"\xc0"]
    assert [str(w.message) for w in caught] == [note]
    with pytest.warns(RuntimeWarning, match="changed since it was written"):
        assert recdump.count(path) == 2001


def test_a_damaged_file_gets_no_index_and_start_still_finds_damage(tmp_path):
    payloads = _payloads(2000)
    path = _store(tmp_path, "plain", payloads)
    data = path.read_bytes()
    path.write_bytes(data[:-3])
    with pytest.raises(recdump.Error) as caught:
        recdump.index(path)
    assert str(caught.value) == cli_payloads(path)[1]
    assert not os.path.exists(f"{path}.rdx")
    path.write_bytes(data)
    recdump.index(path, spacing=1024)
    with pytest.raises(ValueError):
        recdump.open(path, start=-1)


def test_damage_after_a_checkpoint_inside_a_unit_fails_as_without_the_index(tmp_path):
    # One lz4 frame, held whole until its checksum passed: a reading from a
    # checkpoint inside it fails where a reading from the start fails.
    payloads = _payloads(12000)
    piece = tmp_path / "piece"
    piece.write_bytes(b"".join(len(p).to_bytes(4, "big") + p for p in payloads))
    path = tmp_path / "data.lz4"
    with open(path, "wb") as out:
        subprocess.run(["lz4", "-q", "-B4", "-c", str(piece)], stdout=out, check=True)
    recdump.index(path, spacing=4096)
    data = bytearray(path.read_bytes())
    assert len(data) > 3 * 65536, "the damage must stay clear of both ends the index hashes"
    data[len(data) * 3 // 4] ^= 0x55
    kept = os.stat(path)
    path.write_bytes(data)
    os.utime(path, ns=(kept.st_atime_ns, kept.st_mtime_ns))
    _, err, status = run_cli("recdump", "--no-index", "--skip", "6000", str(path))
    assert status == 2
    with pytest.raises(recdump.Error) as caught:
        list(recdump.open(path, start=6000))
    assert str(caught.value) == err.strip().removesuffix(UNVERIFIED_HINT)


dask_bag = pytest.importorskip("dask.bag", reason="python3-dask is not installed")


def test_dask_splits_a_large_file_at_its_checkpoints(tmp_path):
    import recdump.dask

    payloads = _payloads(6000)
    path = _store(tmp_path, "gzip one member", payloads)
    small = _store(tmp_path, "plain", payloads[:10])
    # No index yet: read_records indexes the large file first.
    bag = recdump.dask.read_records([path, small], decode=False, partition_size=16 << 10)
    assert os.path.exists(f"{path}.rdx")
    assert not os.path.exists(f"{small}.rdx")
    assert bag.npartitions > 4
    assert bag.compute(scheduler="sync") == payloads + payloads[:10]
    assert bag.count().compute(scheduler="sync") == 6010
    whole = recdump.dask.read_records(path, decode=False, partition_size="1GiB")
    assert whole.npartitions == 1
