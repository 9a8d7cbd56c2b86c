#!/usr/bin/env bash
# Builds the torch operator libraries of csrc/torch_ops against the torch of the environment.
#   build-torch-ops.sh cpu-stub OUT   the gate library without CUDA (schemas and the CPU kernels that
#                                     refuse CPU tensors) as OUT/libostrakin.so, with g++
#   build-torch-ops.sh cuda-compile   compiles every CUDA unit of both libraries once with nvcc, for one
#                                     architecture (sm_80: a compile error shows under any), into
#                                     build/torch_ops (compile only: linking needs torch's CUDA libraries,
#                                     which a CPU torch lacks); without nvcc it says so, exits 0
# PYTAVLO_VENV names the environment (default: .venv of this checkout); JOBS caps parallel compiles.
# The compiler cache serves both steps when it is installed; paths inside the checkout (its .venv
# too) are hashed relative to it, so another clone of the same sources hits as well.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${PYTAVLO_VENV:-$(pwd)/.venv}
TORCH_DIR=$("$VENV/bin/python" -c "import os, torch; print(os.path.dirname(torch.__file__))")
ABI=$("$VENV/bin/python" -c "import torch; print(int(torch._C._GLIBCXX_USE_CXX11_ABI))")
# torch's headers by a path relative to the checkout when the environment is inside it: the compiler
# cache then serves another clone too (nvcc's preprocessed output names every header by its path)
TORCH_INC=$(realpath --relative-base="$(pwd)" "$TORCH_DIR/include")
INC=(-I "$TORCH_INC" -I "$TORCH_INC/torch/csrc/api/include" -I csrc/torch_ops/ostrakin)
DEFS=(-D_GLIBCXX_USE_CXX11_ABI="$ABI" -DTORCH_EXTENSION_NAME=ostrakin)
SRC=csrc/torch_ops
CXX=${CXX:-g++}
if command -v ccache >/dev/null 2>&1; then CXX="ccache $CXX"; fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
# nothing here carries debug information, so the folder a compile runs in is no part of its result
# (the cache would hash it for nvcc's compiles, missing in every other clone)
export CCACHE_NOHASHDIR=1

case "${1:-}" in
  cpu-stub)
    out=${2:?output directory}
    mkdir -p "$out"
    # compiled and linked apart, so that the compiler cache can serve the compile
    $CXX -c -O1 -std=c++20 -fPIC "${DEFS[@]}" -DOSTRAKIN_CPU_ONLY "${INC[@]}" "$SRC/ostrakin/qgates_cuda.cpp" \
      -o "$out/qgates_cuda_stub.o"
    $CXX -shared "$out/qgates_cuda_stub.o" -L "$TORCH_DIR/lib" -lc10 -ltorch_cpu -Wl,-rpath,"$TORCH_DIR/lib" \
      -o "$out/libostrakin.so"
    rm -f "$out/qgates_cuda_stub.o"
    ;;
  cuda-compile)
    if ! command -v nvcc >/dev/null 2>&1; then
      echo "CUDA compile step skipped: nvcc is not on the PATH"
      exit 0
    fi
    out=build/torch_ops
    mkdir -p "$out"
    # A CPU torch ships the CUDA headers of c10 without their build-configuration header; the
    # operator libraries link c10's CUDA part as a shared library, which is all it says.
    if [ ! -f "$TORCH_DIR/include/c10/cuda/impl/cuda_cmake_macros.h" ]; then
      mkdir -p "$out/config/c10/cuda/impl"
      printf '#pragma once\n#define C10_CUDA_BUILD_SHARED_LIBS\n' >"$out/config/c10/cuda/impl/cuda_cmake_macros.h"
      INC+=(-I "$out/config")
    fi
    ARCH=(-gencode arch=compute_80,code=sm_80)
    NVCC=nvcc
    if command -v ccache >/dev/null 2>&1; then NVCC="ccache nvcc"; fi
    units=("$SRC"/ostrakin/*.cu "$SRC"/bellamond/*.cu)
    # each unit's compiler output goes to its log, shown when a unit fails
    if ! printf '%s\n' "${units[@]}" | NVCC="$NVCC" xargs -P "${JOBS:-2}" -I{} sh -c \
      'u=$(basename {}); $NVCC -c -std=c++20 -O2 --expt-relaxed-constexpr -Xcompiler -fPIC "$@" -o '"$out"'/$u.o {} \
         >'"$out"'/$u.log 2>&1 || { cat '"$out"'/$u.log; exit 1; }' _ "${ARCH[@]}" "${DEFS[@]}" "${INC[@]}"; then
      echo "CUDA compile step failed" >&2
      exit 1
    fi
    $CXX -c -O1 -std=c++20 -fPIC "${DEFS[@]}" "${INC[@]}" "$SRC/ostrakin/qgates_cuda.cpp" -o "$out/qgates_cuda.o"
    echo "CUDA units of ostrakin and bellamond compiled for sm_80 into $out (compile only: the"
    echo "libraries are not linked or loaded here, a CPU torch has no CUDA libraries to link against)"
    ;;
  *)
    echo "usage: $0 cpu-stub OUT | cuda-compile" >&2
    exit 2
    ;;
esac
