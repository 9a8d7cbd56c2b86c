#!/usr/bin/env bash
# Runs the multi-process tests (tests/distributed/mpi) as real MPI jobs of 2 and of 4 ranks, both at
# once: their ranks run one thread each and spend much of the jobs' time waiting on each other and on
# the child jobs they start, so on two cores the two side by side end sooner than one after the other
# (221s against 269s). Rank 0 reports for its job (the conftest gathers the other ranks' failures); a
# rank left waiting aborts the job after the per-test limit, and each job has a time limit of its own,
# as long as the two jobs' limits one after the other were. The jobs' reports are printed one after the
# other when both have ended.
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
SIZES=(2 4)
LIMIT=360
# more ranks than cores: a rank waiting for a message yields its core instead of polling, so that the
# rank it waits for can run (this halved the 4-rank job on 2 cores)
ranks=0; for n in "${SIZES[@]}"; do ranks=$((ranks + n)); done
yield=(); [ "$ranks" -le "$(nproc)" ] || yield=(OMPI_MCA_mpi_yield_when_idle="${OMPI_MCA_mpi_yield_when_idle:-1}")
logs=$(mktemp -d /tmp/pytavlo-mpi.XXXXXX)
# each job in a process group of its own (set -m), ended with the script when it is interrupted
set -m
pids=()
for n in "${SIZES[@]}"; do
  env "${yield[@]}" timeout --kill-after=10 "$LIMIT" "$MPIRUN" --bind-to none --oversubscribe \
    -n 1 "$PY" "${ARGS[@]}" : -n $((n - 1)) "$PY" "${ARGS[@]}" -p no:terminal -o addopts="" \
    >"$logs/$n.log" 2>&1 </dev/null &
  pids+=($!)
done
set +m
trap 'for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null; done; rm -rf "$logs"; exit 130' INT TERM
failed=0
for i in "${!SIZES[@]}"; do
  n=${SIZES[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  echo "MPI job: $n ranks"
  cat "$logs/$n.log"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "MPI job of $n ranks stopped at its time limit of ${LIMIT}s" >&2
  fi
  [ "$status" -eq 0 ] || { echo "MPI job of $n ranks failed (exit $status)" >&2; failed=$status; }
done
trap - INT TERM
rm -rf "$logs"
exit "$failed"
