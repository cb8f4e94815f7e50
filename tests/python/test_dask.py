import ast
import json
import pathlib
import random
import re
import subprocess
import sys

import pytest

import recdump
from conftest import cli_lines, cli_payloads, run_cli

distributed = pytest.importorskip("distributed", reason="python3-distributed is not installed")
recdump_dask = pytest.importorskip("recdump.dask", reason="python3-dask is not installed")
msgpack = pytest.importorskip("msgpack", reason="python3-msgpack is not installed")
dask = pytest.importorskip("dask", reason="python3-dask is not installed")


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes, shared by the tests that need them."""
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def test_a_cluster_reads_what_the_command_line_reads(tmp_path, cluster):
    rng = random.Random(5)
    paths = []
    for n in range(64):
        path = tmp_path / f"part{n:02}{('.rec', '.gz', '.bz2')[n % 3]}"
        values = [
            {"level": rng.choice(["info", "warn", "error"]), "n": n * 100 + i}
            for i in range(rng.randrange(20))
        ]
        recdump.write(path, [msgpack.packb(v) for v in values])
        paths.append(path)
    damaged = tmp_path / "damaged.bz2"
    damaged.write_bytes((tmp_path / "part05.bz2").read_bytes()[:-10])

    expected_payloads, expected_levels = [], {}
    for path in paths:
        payloads, error = cli_payloads(path)
        assert error == ""
        expected_payloads += payloads
        for line in run_cli("recdump", "-J", str(path))[0].decode().splitlines():
            level = json.loads(line)["level"]
            expected_levels[level] = expected_levels.get(level, 0) + 1

    payloads = recdump_dask.read_records(paths, decode=False)
    assert payloads.npartitions == 64
    assert payloads.compute() == expected_payloads
    levels = recdump_dask.read_records(str(tmp_path / "part[0-9][0-9].*"))
    assert dict(levels.pluck("level").frequencies().compute()) == expected_levels
    errors = recdump_dask.read_records(paths, where='.level == "error"')
    assert errors.pluck("level").frequencies().compute() == [("error", expected_levels["error"])]

    with pytest.raises(recdump.Error) as caught:
        recdump_dask.read_records(paths + [damaged]).count().compute()
    assert caught.value.path == str(damaged)
    assert str(caught.value) == cli_payloads(damaged)[1]


def test_a_salvaged_read_reports_what_recdump_salvage_reports_over_the_files(tmp_path, cluster):
    paths = []
    for n in range(6):
        path = tmp_path / f"part{n}{('.rec', '.gz', '.zst')[n % 3]}"
        recdump.write(path, [msgpack.packb({"n": n, "i": i}) for i in range(200)])
        paths.append(str(path))
    # A length field damaged in two plain files, a gzip member in one.
    for path in paths[0], paths[3]:
        data = bytearray(pathlib.Path(path).read_bytes())
        data[4 * 51 + 40 * 10 + 1] ^= 0x02
        pathlib.Path(path).write_bytes(data)
    gz = bytearray(pathlib.Path(paths[1]).read_bytes())
    gz[len(gz) - 20] ^= 0x01
    pathlib.Path(paths[1]).write_bytes(gz)
    out, err, status = run_cli("recdump", "--salvage", *paths)
    *lines, summary_line = cli_lines(err)
    assert status == 2 and len(lines) == 3

    for decode in False, True:
        records, report = recdump_dask.read_records(paths, decode=decode, salvage=True)
        got, found = dask.compute(records, report)
        payloads = [bytes.fromhex(line) for line in out.decode().splitlines()]
        assert got == (list(map(msgpack.unpackb, payloads)) if decode else payloads)
        # The command line names the file when it reads several.
        assert [f"{stretch} in [{stretch.path}]" for stretch in found.stretches] == lines
        assert str(found.summary) == summary_line
    with pytest.raises(ValueError, match="salvage must be"):
        recdump_dask.read_records(paths, salvage="yes")


def test_a_condition_outside_the_language_fails_before_any_partition(tmp_path):
    with pytest.raises(ValueError, match="^where: unknown function 'foo' at column 1$"):
        recdump_dask.read_records([str(tmp_path / "none.rec")], where="foo")


def readme_example(tmp_path, first_lines):
    """The README's example that begins with `first_lines`, saved as a script
    beside logs/ of three gzip files."""
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
    pattern = r"```python\n(" + re.escape(first_lines) + r".*?)```"
    (tmp_path / "example.py").write_text(re.search(pattern, readme, re.DOTALL)[1])
    (tmp_path / "logs").mkdir()
    for n, level in enumerate(["info", "warn", "info"]):
        recdump.write(tmp_path / "logs" / f"{n}.gz", [msgpack.packb({"level": level})])


def run_example(tmp_path):
    done = subprocess.run(
        [sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    return done.returncode, done.stdout, done.stderr


def test_the_readmes_example_runs_as_a_script(tmp_path):
    readme_example(tmp_path, "import recdump.dask\n")
    status, out, err = run_example(tmp_path)
    assert (status, err) == (0, "")
    assert sorted(ast.literal_eval(out)) == [("info", 2), ("warn", 1)]


def test_the_readmes_salvage_example_runs_as_a_script(tmp_path):
    readme_example(tmp_path, "import dask\nimport recdump.dask\n")
    damaged = tmp_path / "logs" / "1.gz"
    damaged.write_bytes(damaged.read_bytes()[:-1])
    summary = run_cli("recdump", "--salvage", damaged)[1].splitlines()[-1].removeprefix("recdump: ")
    assert summary.startswith("salvage skipped 1 damaged stretch: ")
    status, out, err = run_example(tmp_path)
    counts = out.removesuffix(f" {summary}\n")
    assert (status, sorted(ast.literal_eval(counts))) == (0, [("info", 2)])
    # The worker's warning, on the standard error it inherited.
    assert f"SalvageWarning: {summary} in [logs/1.gz]" in err
