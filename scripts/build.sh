#!/usr/bin/env bash
# Builds the C++ libraries and tests, and installs the Python module into the
# project's virtual environment.
source "$(dirname "$0")/common.sh"

cmake_configure "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j "$JOBS"

"$PY" -m pip install -q --no-build-isolation "$ROOT"
echo "build: done"
