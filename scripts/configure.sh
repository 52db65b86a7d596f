#!/usr/bin/env bash
# Configures build/, the one configuration that "make run" and "make test" share, so
# that either reuses what the other compiled.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p "${CCACHE_DIR:-/var/cache/kvapi-ccache}"
exec cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON
