#!/usr/bin/env bash
# Installs what the tools need, builds them alone (the user preset, into
# build-user/), then shows recdump on the bundled sample: hex, JSON Lines and
# the JSON-like line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh user
recdump=build-user/src/recdump/recdump
for mode in "" -J -j; do
    echo "--- recdump examples/sample.rec${mode:+ $mode}"
    $recdump examples/sample.rec $mode
done
