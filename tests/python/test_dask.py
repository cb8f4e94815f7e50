import ast
import json
import pathlib
import random
import re
import subprocess
import sys

import pytest

import recdump
from conftest import cli_payloads, run_cli

distributed = pytest.importorskip("distributed", reason="python3-distributed is not installed")
recdump_dask = pytest.importorskip("recdump.dask", reason="python3-dask is not installed")
msgpack = pytest.importorskip("msgpack", reason="python3-msgpack is not installed")


def test_a_cluster_reads_what_the_command_line_reads(tmp_path):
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

    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster):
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


def test_a_condition_outside_the_language_fails_before_any_partition(tmp_path):
    with pytest.raises(ValueError, match="^where: unknown function 'foo' at column 1$"):
        recdump_dask.read_records([str(tmp_path / "none.rec")], where="foo")


def test_the_readmes_example_runs_as_a_script(tmp_path):
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
    example = re.search(r"```python\n(import recdump\.dask\n.*?)```", readme, re.DOTALL)[1]
    (tmp_path / "logs").mkdir()
    for n, level in enumerate(["info", "warn", "info"]):
        recdump.write(tmp_path / "logs" / f"{n}.gz", [msgpack.packb({"level": level})])
    (tmp_path / "example.py").write_text(example)
    done = subprocess.run(
        [sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert sorted(ast.literal_eval(done.stdout)) == [("info", 2), ("warn", 1)]
