#!/usr/bin/env bash
# Builds the C++ libraries and tests, and installs the Python module into the
# project's virtual environment.
source "$(dirname "$0")/common.sh"

cmake_configure "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j "$JOBS"

pip_config=()
if [ -n "${DODIDOD_WERROR:-}" ]; then pip_config=(--config-settings="cmake.define.DODIDOD_WERROR=$DODIDOD_WERROR"); fi
"$PY" -m pip install -q --no-build-isolation "${pip_config[@]}" "$ROOT"
echo "build: done"
