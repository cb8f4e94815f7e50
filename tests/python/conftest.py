import os
import subprocess

import pytest

recdump = pytest.importorskip("recdump", reason="the module is not built (needs pybind11)")


def run_cli(*args, stdin=b""):
    """recdump or recpack as the user runs it: (stdout, stderr, status)."""
    tool = os.environ["RECPACK_BINARY" if args[0] == "recpack" else "RECDUMP_BINARY"]
    done = subprocess.run([tool, *args[1:]], input=stdin, capture_output=True, timeout=60)
    return done.stdout, done.stderr.decode(), done.returncode


# What recdump adds to a failure that dropped a unit's records: the way to
# have them is the command line's own.
UNVERIFIED_HINT = (
    "; --salvage-unverified prints the records decoded before the failure, unverified"
)


def cli_lines(err):
    """recdump's lines on standard error as the module words them: without
    "recdump: " and the command line's hint."""
    return [
        line.removeprefix("recdump: ").removesuffix(UNVERIFIED_HINT) for line in err.splitlines()
    ]


def cli_payloads(path):
    """The payloads recdump prints before it stops, and its error line."""
    out, err, _ = run_cli("recdump", str(path))
    return [bytes.fromhex(line) for line in out.decode().splitlines()], err.strip()
