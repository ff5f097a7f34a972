#!/usr/bin/env bash
# The main job: fingerprints the samples shipped under samples/.
source "$(dirname "$0")/common.sh"

# -P keeps the working directory off the path: from the checkout's top the
# source folder dodidod_wrap/ would import as an empty namespace package.
if ! "$PY" -P -c "from dodidod_wrap import build_info" 2>/dev/null; then
  echo "run: the module is not built yet; run scripts/build.sh first."
  exit 1
fi
exec "$PY" "$ROOT/scripts/fingerprint_samples.py" "$@"
