#!/usr/bin/env bash
# Runs the test suite in two parts (scripts/test.sh runs it after the set-up and the style checks).
# Most tests run in PYTAVLO_TEST_PROCESSES processes side by side (pytest-xdist; default one per core, at
# most 4), a test file to one process at a time so that module fixtures run once; then the tests marked
# `alone` (tests/conftest.py: thread teams, timings, child processes of their own side by side) run in
# one process with the machine to themselves, collected from their own files only (--alone-files;
# collecting the whole suite takes half a minute). The arguments go to pytest in both parts: paths
# narrow both (an alone file outside them is not run, one inside them runs alone), with none both
# collect the whole of tests/. A part that selects no test (exit 5) fails nothing while the other ran
# tests; the exit status is the first failing part's, 5 when neither selected a test.
# PYTAVLO_VENV names the environment (default: .venv of this checkout).
set -uo pipefail
cd "$(dirname "$0")/.."
PY=${PYTAVLO_VENV:-$(pwd)/.venv}/bin/python
procs=${PYTAVLO_TEST_PROCESSES:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
part=0
"$PY" -m pytest -n "$procs" --dist loadfile -m "not alone" "$@" || part=$?
rest=0
"$PY" -m pytest --alone-files -m alone "$@" || rest=$?
if [ "$part" -eq 5 ] && [ "$rest" -eq 5 ]; then exit 5
elif [ "$part" -ne 0 ] && [ "$part" -ne 5 ]; then exit "$part"
elif [ "$rest" -ne 0 ] && [ "$rest" -ne 5 ]; then exit "$rest"
fi
