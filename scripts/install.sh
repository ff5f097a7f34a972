#!/usr/bin/env bash
# Installs everything the build, the main job and the tests need. Idempotent.
source "$(dirname "$0")/common.sh"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  python3 python3-dev python3-venv python3-pip
  libfmt-dev libssl-dev libxxhash-dev nlohmann-json3-dev libicu-dev
  zlib1g-dev libzstd-dev libbz2-dev liblzma-dev
  libcurl4-openssl-dev libpq-dev postgresql
  libc-ares-dev libidn2-dev  # name lookups on the I/O loop; host names in their ASCII form, as libcurl makes them
  libmsgpack-cxx-dev libroaring-dev libyaml-dev libtomlplusplus-dev
  libjs-text-encoding media-types
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  util-linux mount  # unshare and mount: a test's child gets a name server of its own
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install: apt-get install ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x "$PY" ]; then
  echo "install: creating virtual environment $VENV"
  python3 -m venv "$VENV"
fi
"$PY" -m pip install -q --upgrade pip >/dev/null
"$PY" -m pip install -q -r "$ROOT/requirements-dev.txt"
echo "install: done"
