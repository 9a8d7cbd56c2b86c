#!/usr/bin/env bash
# The package as users get it: builds the wheel once, then installs it into new, empty environments
# under /tmp, alone and with each optional extra (versions pinned by constraints.txt, so torch stays
# the local CPU build), and runs scripts/check_wheel.py in each: every module of the installed extras
# imports, the native modules link nothing of the system beyond the C and C++ runtimes (ldd), and the
# core gives known numbers. Usage: bash scripts/test-wheel.sh [EXTRA ...] (default: all of them).
# The wheel is packed from the set-up's build folder build/dev (without build isolation, by the
# environment's own build tools): its modules are linked there already and are installed into the
# wheel, so nothing is compiled twice; pip's cache serves the downloads. pip byte-compiles nothing at
# install: the check imports every module of the package, which compiles what it imports.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
VENV=${PYTAVLO_VENV:-$ROOT/.venv}
if [ ! -x "$VENV/bin/python" ]; then
  echo "no environment at $VENV: run scripts/setup.sh first, or set PYTAVLO_VENV" >&2
  exit 1
fi
if [ ! -f build/dev/CMakeCache.txt ]; then
  echo "no build folder build/dev: run scripts/setup.sh first" >&2
  exit 1
fi
if [ $# -eq 0 ]; then set -- core torch tn mpi sdk models; fi
work=$(mktemp -d /tmp/pytavlo-wheel.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PATH="$VENV/bin:$PATH" CCACHE_BASEDIR=$ROOT CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)}
unset PYTHONPATH
start=$(date +%s)
if ! "$VENV/bin/python" -m pip wheel . --no-deps --no-build-isolation -C build-dir=build/dev -w "$work/dist" >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "wheel build failed" >&2
  exit 1
fi
wheel=$(ls "$work"/dist/pytavlo-*.whl)
echo "wheel $(basename "$wheel") built in $(( $(date +%s) - start ))s"
passed=0
failed=0
for extra in "$@"; do
  t0=$(date +%s)
  env=$work/env-$extra
  spec=$wheel; [ "$extra" = core ] || spec="$wheel[$extra]"
  "$VENV/bin/python" -m venv --without-pip "$env"
  if ! "$VENV/bin/python" -m pip --python "$env/bin/python" install -q --no-compile -c constraints.txt "$spec" >"$env.log" 2>&1; then
    cat "$env.log" >&2
    echo "[$extra] install failed" >&2
    failed=$((failed + 1))
    continue
  fi
  args=(); [ "$extra" = core ] || args=("$extra")
  # run from an empty folder, so that the checkout is not on the path
  if (cd "$work" && "$env/bin/python" "$ROOT/scripts/check_wheel.py" "${args[@]}"); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  echo "[$extra] $(( $(date +%s) - t0 ))s"
  rm -rf "$env"
done
echo "wheel environments: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
