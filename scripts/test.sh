#!/usr/bin/env bash
# Runs every test: the C++ tests (plain and under AddressSanitizer and
# UndefinedBehaviorSanitizer) through CTest, then the Python tests through pytest.
# Warnings are errors here, in every build of the run.
export DODIDOD_WERROR=ON
source "$(dirname "$0")/common.sh"

"$ROOT/scripts/build.sh"

# Every test process runs with the connect guard preloaded: connects outside
# loopback are refused and written to the log; a TCP one fails the run. Its
# home is an empty directory of the run's own: anything a test leaves there
# would have landed in a real home, and fails the run.
CONNECT_GUARD="$BUILD_DIR/tests/support/libconnect_guard.so"
export DODIDOD_CONNECT_LOG="$BUILD_DIR/connect_guard.log"
: >"$DODIDOD_CONNECT_LOG"
TEST_HOME="$(mktemp -d)"
trap 'rm -rf "$TEST_HOME"' EXIT
guarded() { HOME="$TEST_HOME" LD_PRELOAD="$CONNECT_GUARD${LD_PRELOAD:+:$LD_PRELOAD}" "$@"; }
check_guards() {
  if grep -q '^tcp ' "$DODIDOD_CONNECT_LOG"; then
    echo "connect guard: TCP connects outside loopback were attempted:"
    grep '^tcp ' "$DODIDOD_CONNECT_LOG"
    return 1
  fi
  if [ -n "$(find "$TEST_HOME" -mindepth 1 -print -quit)" ]; then
    echo "tests wrote into the home directory:"
    find "$TEST_HOME" -mindepth 1 | head -n 50
    return 1
  fi
}

echo "== C++ tests"
guarded ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
check_guards

echo "== C++ tests under ASan and UBSan"
cmake_configure "$ASAN_BUILD_DIR" -DDODIDOD_SANITIZE=ON -DDODIDOD_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Debug
cmake --build "$ASAN_BUILD_DIR" -j "$JOBS"
# The guard is preloaded ahead of the ASan runtime, which ASan accepts only
# with its link-order check off.
ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  guarded ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j "$JOBS"
check_guards

echo "== Fuzz targets (clang, short fixed runs)"
FUZZ_BUILD_DIR="${DODIDOD_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
CC=clang-19 CXX=clang++-19 cmake_configure "$FUZZ_BUILD_DIR" -DDODIDOD_BUILD_FUZZ=ON \
  -DDODIDOD_BUILD_TESTS=OFF -DDODIDOD_BUILD_MODULE=OFF
cmake --build "$FUZZ_BUILD_DIR" -j "$JOBS"
for fuzzer in "$FUZZ_BUILD_DIR"/tests/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name="$(basename "$fuzzer")"
  corpus="$ROOT/tests/fuzz/corpus/${name%_fuzz}"
  args=(-runs="${DODIDOD_FUZZ_RUNS:-20000}" -seed=1 -max_len=65536)
  if [ -d "$corpus" ]; then
    # libFuzzer adds new inputs to its corpus folder; keep the tracked seeds clean.
    work_corpus="$FUZZ_BUILD_DIR/corpus/${name%_fuzz}"
    rm -rf "$work_corpus" && mkdir -p "$work_corpus" && cp -r "$corpus"/. "$work_corpus"/
    args+=("$work_corpus")
  fi
  echo "fuzz: $name"
  log="$FUZZ_BUILD_DIR/$name.log"
  # The fuzz build recovers from UBSan reports; here any report fails the run.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 HOME="$TEST_HOME" "$fuzzer" "${args[@]}" >"$log" 2>&1 ||
    { tail -n 60 "$log"; exit 1; }
  if grep -q "runtime error:" "$log"; then tail -n 60 "$log"; exit 1; fi
  # libFuzzer's summary: the final statistics line and the run count.
  grep -E '^#[0-9]+[[:space:]]+DONE |^Done [0-9]+ runs' "$log" || tail -n 1 "$log"
done
check_guards

echo "== Python tests"
cd "$ROOT"
# The test-only extension (conversions, async and log bridges) from the build tree.
export DODIDOD_TESTEXT_DIR="$BUILD_DIR/tests/python/ext"
# Runs made from the checkout write their index files to ./.dodidod; a test
# keeps its runs in directories of its own, so none may appear there.
STAMP="$BUILD_DIR/pytest.started"
: >"$STAMP"
set +e
guarded "$PY" -m pytest -q tests/python "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "pytest: no Python tests collected yet"
  rc=0
fi
check_guards || rc=1
if [ -d "$ROOT/.dodidod" ] && [ -n "$(find "$ROOT/.dodidod" -newer "$STAMP" -print -quit)" ]; then
  echo "tests wrote into the checkout:"
  find "$ROOT/.dodidod" -newer "$STAMP" | head -n 50
  rc=1
fi
exit "$rc"
