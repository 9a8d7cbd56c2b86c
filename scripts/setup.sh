#!/usr/bin/env bash
# Sets up a fresh machine (idempotent): system packages, a virtual environment in .venv with the
# pinned Python packages, and an incremental in-place build of the native core.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

need_apt=()
for pkg in libsleef-dev ccache g++; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
VPY=.venv/bin/python
# constraints.txt pins everything requirements.txt pulls in (scripts/lock.sh regenerates it)
if ! grep -qx "# requirements.txt sha256: $(sha256sum requirements.txt | cut -d' ' -f1)" constraints.txt; then
  echo "warning: constraints.txt was made from another requirements.txt; run: bash scripts/lock.sh" >&2
fi
stamp=.venv/.requirements.sha
want=$(sha256sum requirements*.txt constraints.txt | sha256sum | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  start=$(date +%s)
  "$VPY" -m pip install -q --upgrade pip==25.3
  # no byte-compiling of every installed file (most of torch, JAX and the SDKs is never imported here):
  # Python compiles a module when it is first imported and keeps the result
  "$VPY" -m pip install -q --no-compile -r requirements.txt -c constraints.txt
  echo "$want" > "$stamp"
  echo "environment installed in .venv ($(( $(date +%s) - start ))s)"
fi

# Make the checkout importable from the venv without copying it.
site=$("$VPY" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$ROOT" > "$site/pytavlo-dev.pth"

jobs=$(nproc)
export PATH="$ROOT/.venv/bin:$PATH"
# compiler cache hits across build folders and checkouts (scripts/dev.sh, the wheel of scripts/test-wheel.sh)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
# The build prints one line when it succeeds and its whole log when it fails.
log=build/setup-build.log
mkdir -p build
start=$(date +%s)
if { if [ ! -f build/dev/build.ninja ]; then
       cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYTAVLO_INPLACE=ON \
             -DPython_EXECUTABLE="$ROOT/$VPY"
     fi
     cmake --build build/dev -j "$jobs"; } >"$log" 2>&1; then
  echo "pytavlo core built in build/dev ($(( $(date +%s) - start ))s, simd: $("$VPY" -c 'from pytavlo import _core; print(_core.tavlo._simd_isa())'))"
else
  cat "$log" >&2
  echo "pytavlo core build failed (log above, also in $log)" >&2
  exit 1
fi
