#!/usr/bin/env bash
# Runs the test suite in two parts (scripts/test.sh runs it after the set-up and the style checks).
# Most tests run in PYTAVLO_TEST_PROCESSES processes side by side (pytest-xdist; default one per core, at
# most 4), a test file to one process at a time so that module fixtures run once; then the tests marked
# `alone` (tests/conftest.py: thread teams, timings, child processes of their own side by side) run in
# one process with the machine to themselves, collected from their own files only (--alone-files;
# collecting the whole suite takes half a minute; the plugin tests/alone_files.py defines the option, so
# that pytest knows it whatever paths are named). Both parts read the checkout's pyproject.toml (-c), a
# file named outside the checkout too. The arguments go to pytest in both parts: paths narrow both (an
# alone file outside them is not run, one inside them runs alone), with none both collect the whole of
# tests/. A part that selects no test (exit 5) fails nothing while the other ran
# tests; the exit status is the first failing part's, 5 when neither selected a test.
# Each part has a deadline (PYTAVLO_SUITE_DEADLINE seconds, default 2400; 0 or inf: none): a part that hangs (a test
# waiting forever, or a worker the kernel killed while the controller waits for it) is stopped and
# fails the run with a line that says so, instead of holding the job.
# PYTAVLO_VENV names the environment (default: .venv of this checkout).
set -uo pipefail
cd "$(dirname "$0")/.."
PY=${PYTAVLO_VENV:-$(pwd)/.venv}/bin/python
procs=${PYTAVLO_TEST_PROCESSES:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
limit=${PYTAVLO_SUITE_DEADLINE:-2400}
# A test process keeps freed blocks for reuse up to the core's bound (an eighth of the machine's memory,
# at most 4 GiB), so that side by side the workers held several GB each when the suite ran beside other
# work; tests need far less, and a smaller bound keeps the run clear of the kernel's out-of-memory
# killer. PYTAVLO_BLOCK_CACHE_MB set outside wins.
export PYTAVLO_BLOCK_CACHE_MB=${PYTAVLO_BLOCK_CACHE_MB:-256}
# runs one part under the deadline; prints why when the deadline stopped it
run_part() {
  local name=$1; shift
  local rc=0
  timeout --kill-after=30 "$limit" "$@" || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "the suite's $name did not end within $limit s (PYTAVLO_SUITE_DEADLINE) and was stopped" >&2
  fi
  return "$rc"
}
part=0
run_part "first part" "$PY" -m pytest -c pyproject.toml -n "$procs" --dist loadfile -m "not alone" "$@" || part=$?
rest=0
run_part "part alone" "$PY" -m pytest -c pyproject.toml -p tests.alone_files --alone-files -m alone "$@" || rest=$?
if [ "$part" -eq 5 ] && [ "$rest" -eq 5 ]; then exit 5
elif [ "$part" -ne 0 ] && [ "$part" -ne 5 ]; then exit "$part"
elif [ "$rest" -ne 0 ] && [ "$rest" -ne 5 ]; then exit "$rest"
fi
