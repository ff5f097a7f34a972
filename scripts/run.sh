#!/usr/bin/env bash
# The main job: fingerprints the samples shipped under samples/.
source "$(dirname "$0")/common.sh"

if ! "$PY" -c "import dodidod_wrap" 2>/dev/null; then
  echo "run: the build is done; the module and its fingerprinting pipeline are not built yet, so there is nothing to run."
  exit 0
fi
exec "$PY" "$ROOT/scripts/fingerprint_samples.py" "$@"
