#!/usr/bin/env bash
# The inner loop: rebuild the core in a fast build folder (no link-time optimisation, so a one-file
# change relinks in seconds) and run the tests asked for, e.g.
#   bash scripts/dev.sh tests/core -k qapply
# It uses the environment that scripts/setup.sh made (run that once). PYTAVLO_VENV names another
# environment, so several checkouts of the repository (git worktrees) can share one. The set-up, CI
# and the main job keep the optimised build of build/dev; run scripts/setup.sh again before timing
# anything, since both builds write the same module file. JOBS caps the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
VENV=${PYTAVLO_VENV:-$ROOT/.venv}
if [ ! -x "$VENV/bin/python" ]; then
  echo "no environment at $VENV: run scripts/setup.sh first, or set PYTAVLO_VENV" >&2
  exit 1
fi
export PATH="$VENV/bin:$PATH"
# compiler cache hits across checkouts: paths inside the checkout are hashed relative to it
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
mkdir -p build
log=build/fast-build.log
if { if [ ! -f build/fast/build.ninja ]; then
       cmake -S . -B build/fast -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYTAVLO_INPLACE=ON \
             -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DPython_EXECUTABLE="$VENV/bin/python"
     fi
     cmake --build build/fast -j "${JOBS:-$(nproc)}"; } >"$log" 2>&1; then
  :
else
  cat "$log" >&2
  echo "fast build failed (log above, also in $log)" >&2
  exit 1
fi
# This checkout first on the path, ahead of the one the environment points at.
export PYTHONPATH="$ROOT${PYTHONPATH:+:$PYTHONPATH}"
if [ $# -eq 0 ]; then set -- tests; fi
exec "$VENV/bin/python" -m pytest "$@"
