#!/usr/bin/env bash
# Set-up, build, then the tool on the bundled sample: hex, then JSON.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "--- recdump examples/sample.rec"
build/src/recdump/recdump examples/sample.rec
echo "--- recdump examples/sample.rec -j"
build/src/recdump/recdump examples/sample.rec -j
