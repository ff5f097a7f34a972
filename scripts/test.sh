#!/usr/bin/env bash
# Runs every test: the C++ tests (plain and under AddressSanitizer and
# UndefinedBehaviorSanitizer) through CTest, then the Python tests through pytest.
source "$(dirname "$0")/common.sh"

"$ROOT/scripts/build.sh"
echo "== C++ tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

echo "== C++ tests under ASan and UBSan"
cmake_configure "$ASAN_BUILD_DIR" -DDODIDOD_SANITIZE=ON -DDODIDOD_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Debug
cmake --build "$ASAN_BUILD_DIR" -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j "$JOBS"

echo "== Python tests"
cd "$ROOT"
set +e
"$PY" -m pytest -q tests/python "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "pytest: no Python tests collected yet"
  rc=0
fi
exit "$rc"
