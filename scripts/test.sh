#!/usr/bin/env bash
# Sets everything up (incrementally), runs the style checks (scripts/lint.sh), the whole test suite in
# its two parts (scripts/suite.sh; the arguments go to pytest, and paths among them narrow both) and
# then the multi-process tests as MPI jobs (scripts/test-mpi.sh). Beside these, run the built wheel in
# new environments, alone and with each optional extra (scripts/test-wheel.sh), and then the compile
# check of the CUDA operator libraries (compile only; skipped with a message where nvcc is missing):
# they need neither's results, and on a machine of two cores they take what the suite and the MPI jobs
# leave idle. They run at the lowest priority, so that they take nothing else:
# the threads of the suite's threaded kernels wait on each other, and a process of the same priority
# beside them made threaded tests twice as slow. Their output is kept in build/ci/ and printed after
# the MPI jobs. Each step prints its time; the set-up and the style checks stop the run when they
# fail, and after them the script fails when any step failed, once all have run.
set -euo pipefail
cd "$(dirname "$0")/.."
T0=$(date +%s)
took() { echo "== $1: $2 ($(( $(date +%s) - $3 ))s; load $(cut -d' ' -f1-3 /proc/loadavg))"; }

t=$(date +%s)
bash scripts/setup.sh
took set-up done "$t"
bash scripts/lint.sh

side=build/ci
mkdir -p "$side"
rm -f "$side"/*.log "$side"/*.status
# one job after the other, in a process group of its own (set -m), so that an interrupted run ends all
# of it; each job writes its log and its exit status
set -m
(
  set +e
  renice -n 19 -p "$BASHPID" >/dev/null
  t=$(date +%s)
  bash scripts/test-wheel.sh >"$side/wheel.log" 2>&1
  echo "$? $(( $(date +%s) - t ))" >"$side/wheel.status"
  t=$(date +%s)
  timeout --kill-after=10 900 bash scripts/build-torch-ops.sh cuda-compile >"$side/cuda.log" 2>&1
  echo "$? $(( $(date +%s) - t ))" >"$side/cuda.status"
) </dev/null &
side_pid=$!
set +m
trap 'kill -- "-$side_pid" 2>/dev/null; exit 130' INT TERM

failed=()
t=$(date +%s)
suite=0
bash scripts/suite.sh "$@" || suite=$?
took "test suite" "$([ "$suite" -eq 0 ] && echo passed || echo "failed (exit $suite)")" "$t"
[ "$suite" -eq 0 ] || failed+=("test suite")

t=$(date +%s)
mpi=0
bash scripts/test-mpi.sh || mpi=$?
took "MPI jobs" "$([ "$mpi" -eq 0 ] && echo passed || echo "failed (exit $mpi)")" "$t"
[ "$mpi" -eq 0 ] || failed+=("MPI jobs")

t=$(date +%s)
wait "$side_pid" || true
trap - INT TERM
for job in wheel cuda; do
  name=$([ "$job" = wheel ] && echo "wheel environments" || echo "CUDA compile check")
  echo "---- $name (beside the suite and the MPI jobs) ----"
  cat "$side/$job.log" 2>/dev/null || true
  read -r status secs <"$side/$job.status" 2>/dev/null || { status=1; secs=0; }
  echo "== $name: $([ "$status" -eq 0 ] && echo passed || echo "failed (exit $status)") (${secs}s)"
  [ "$status" -eq 0 ] || failed+=("$name")
done
took "waited for the jobs beside" done "$t"

took "all steps" "$([ ${#failed[@]} -eq 0 ] && echo passed || echo "failed: ${failed[*]}")" "$T0"
[ ${#failed[@]} -eq 0 ]
