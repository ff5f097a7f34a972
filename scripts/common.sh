# Shared settings of the scripts; sourced, not run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${DODIDOD_VENV:-$ROOT/.venv}"
BUILD_DIR="${DODIDOD_BUILD_DIR:-$ROOT/build}"
ASAN_BUILD_DIR="${DODIDOD_ASAN_BUILD_DIR:-$ROOT/build-asan}"
JOBS="${DODIDOD_JOBS:-$(nproc)}"
# The builds that pip runs (scripts/build.sh, the wheel of the install test)
# keep to the same number of jobs.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$JOBS}"
PY="$VENV/bin/python"

# Warnings as errors: scripts/test.sh sets DODIDOD_WERROR=ON; unset, a build
# directory keeps what it was configured with (OFF when new).
WERROR_ARGS=()
if [ -n "${DODIDOD_WERROR:-}" ]; then WERROR_ARGS=("-DDODIDOD_WERROR=$DODIDOD_WERROR"); fi

cmake_configure() {  # <build dir> [extra cmake args...]
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython3_EXECUTABLE="$PY" "${WERROR_ARGS[@]}" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}
