#!/usr/bin/env bash
# Runs the multi-process tests (tests/distributed/mpi) as real MPI jobs: 2 ranks, then 4 ranks
# oversubscribed. Rank 0 reports for the job (the conftest gathers the other ranks' failures); a rank
# left waiting aborts the job after the per-test limit, and the whole job has a time limit of its own.
# PYTAVLO_VENV names the environment (default: .venv of this checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${PYTAVLO_VENV:-$(pwd)/.venv}
PY="$VENV/bin/python"
MPIRUN="$VENV/bin/mpirun"
if [ "$(id -u)" -eq 0 ]; then
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi
export OMP_NUM_THREADS=1
DIR=tests/distributed/mpi
ARGS=(-m pytest "$DIR" -p no:cacheprovider)
for n in 2 4; do
  echo "MPI job: $n ranks"
  # more ranks than cores: a rank waiting for a message yields its core instead of polling, so that the
  # rank it waits for can run (this halved the 4-rank job on 2 cores)
  yield=(); [ "$n" -le "$(nproc)" ] || yield=(OMPI_MCA_mpi_yield_when_idle="${OMPI_MCA_mpi_yield_when_idle:-1}")
  status=0
  env "${yield[@]}" timeout --kill-after=10 180 "$MPIRUN" --bind-to none --oversubscribe \
    -n 1 "$PY" "${ARGS[@]}" : -n $((n - 1)) "$PY" "${ARGS[@]}" -p no:terminal -o addopts="" || status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "MPI job of $n ranks stopped at its time limit of 180s" >&2
  fi
  [ "$status" -eq 0 ] || exit "$status"
done
