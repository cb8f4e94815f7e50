#!/usr/bin/env bash
# Installs the Debian packages that building and testing need (only those
# missing), then configures and builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config libmsgpack-dev zlib1g-dev libbz2-dev rapidjson-dev googletest
          libgtest-dev libzstd-dev liblzma-dev liblz4-dev gzip bzip2 pbzip2 lbzip2
          zstd xz-utils lz4 python3 python3-msgpack clang libclang-rt-14-dev
          bash-completion ${RECDUMP_EXTRA_PACKAGES:-})
# The Python module and its tests (recdump.dask on a local cluster).
packages+=(pybind11-dev python3-dev python3-pytest python3-dask python3-distributed)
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
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake --preset "${RECDUMP_PRESET:-release}" >/dev/null
cmake --build --preset "${RECDUMP_PRESET:-release}" -j"$(nproc)"
