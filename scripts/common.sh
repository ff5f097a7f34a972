# Shared settings of the scripts; sourced, not run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${DODIDOD_VENV:-$ROOT/.venv}"
BUILD_DIR="${DODIDOD_BUILD_DIR:-$ROOT/build}"
ASAN_BUILD_DIR="${DODIDOD_ASAN_BUILD_DIR:-$ROOT/build-asan}"
JOBS="${DODIDOD_JOBS:-$(nproc)}"
PY="$VENV/bin/python"

cmake_configure() {  # <build dir> [extra cmake args...]
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython3_EXECUTABLE="$PY" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}
