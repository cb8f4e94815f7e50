#!/usr/bin/env bash
# Installs the Debian packages a build needs (only those missing), then
# configures and builds one preset into build-PRESET/.
#   scripts/setup.sh [PRESET [TARGET ...]]    PRESET: release (default), user, ...
# The user preset builds the tools alone and needs only the compiler and the
# libraries they link; every other preset also builds the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-${RECDUMP_PRESET:-release}}
shift || true

packages=(g++ cmake make pkg-config libmsgpack-dev zlib1g-dev libbz2-dev rapidjson-dev
          libzstd-dev liblzma-dev liblz4-dev libisal-dev libsimdjson-dev libre2-dev)
if [ "$preset" != user ]; then
    packages+=(googletest libgtest-dev gzip bzip2 pbzip2 lbzip2 zstd xz-utils lz4 python3
               python3-msgpack clang libclang-rt-14-dev llvm-14 clang-format bash-completion zsh
               fish jq)
    # The Python module and its tests (recdump.dask on a local cluster).
    packages+=(pybind11-dev python3-dev python3-pytest python3-dask python3-distributed)
fi
packages+=(${RECDUMP_EXTRA_PACKAGES:-})
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

cmake --preset "$preset" >/dev/null
if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" -j"$(nproc)" --target "$@"
else
    cmake --build --preset "$preset" -j"$(nproc)"
fi
