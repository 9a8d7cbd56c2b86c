#!/usr/bin/env bash
# Sets everything up (incrementally), runs the style checks (scripts/lint.sh) and the whole test suite,
# then the multi-process tests as MPI jobs (scripts/test-mpi.sh), then the built wheel in new
# environments, alone and with each optional extra (scripts/test-wheel.sh), then compiles the CUDA operator
# libraries (compile only; skipped with a message where nvcc is missing).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/lint.sh
.venv/bin/python -m pytest tests "$@"
bash scripts/test-mpi.sh
bash scripts/test-wheel.sh
timeout --kill-after=10 900 bash scripts/build-torch-ops.sh cuda-compile
