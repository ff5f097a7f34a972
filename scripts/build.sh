#!/usr/bin/env bash
# Builds the C++ libraries and tests, and installs the Python module into the
# project's virtual environment.
source "$(dirname "$0")/common.sh"

cmake_configure "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j "$JOBS"

# pip builds the module once more, as `pip install .` does anywhere: a Release
# build of its own in build-py/ (build/ is RelWithDebInfo, with the tests).
# Its compile steps are shown as they go; the whole output is kept in a log.
pip_config=()
if [ -n "${DODIDOD_WERROR:-}" ]; then pip_config=(--config-settings="cmake.define.DODIDOD_WERROR=$DODIDOD_WERROR"); fi
PIP_LOG="$BUILD_DIR.pip-install.log"
echo "build: pip install: the module's Release build in build-py/ (its output: $PIP_LOG)"
if ! "$PY" -m pip install -v --no-build-isolation "${pip_config[@]}" "$ROOT" 2>&1 | tee "$PIP_LOG" |
  { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; }; then
  tail -n 60 "$PIP_LOG"
  echo "build: pip install failed (its output: $PIP_LOG)"
  exit 1
fi
echo "build: done"
