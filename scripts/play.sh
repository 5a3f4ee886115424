#!/usr/bin/env bash
# Installs what the program needs, builds it in Release and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
km_install_packages "${KM_BUILD_PACKAGES[@]}"
cmake --preset release >/dev/null
cmake --build --preset release --target game
exec build/release/src/app/game "$@"
