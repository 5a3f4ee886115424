#!/usr/bin/env bash
# Installs what the build and the tests need, builds the test configuration (with the address
# and undefined-behaviour sanitizers) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
km_install_packages "${KM_BUILD_PACKAGES[@]}" "${KM_TEST_PACKAGES[@]}"
cmake --preset test
cmake --build --preset test
ctest --preset test -j "$(nproc)"
