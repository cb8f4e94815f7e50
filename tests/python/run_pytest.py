"""Runs the module's tests under pytest; status 77 (skipped) without pytest."""

import sys

# Dask's worker processes start by importing this file again: only run here.
if __name__ == "__main__":
    try:
        import pytest
    except ImportError:
        print("pytest is not installed (Debian: python3-pytest)")
        sys.exit(77)
    # tornado, under distributed, warns of its own deprecated call.
    quiet = ["-W", "ignore:make_current is deprecated:DeprecationWarning"]
    sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", *quiet, *sys.argv[1:]]))
