#!/usr/bin/env bash
# The style checks, run by scripts/test.sh before the tests; run it on its own as
#   bash scripts/lint.sh
# ruff checks the Python code (settings in pyproject.toml), clang-format checks every C++ source and
# header of csrc/ against .clang-format. Both checks run; the script fails if either finds something.
# Mending: `ruff check --fix .` fixes what ruff can, `clang-format -i FILE...` formats C++ files.
# PYTAVLO_VENV names the environment that holds both tools (default: .venv of this checkout).
set -uo pipefail
cd "$(dirname "$0")/.."
VENV=${PYTAVLO_VENV:-$(pwd)/.venv}
for tool in ruff clang-format; do
  if [ ! -x "$VENV/bin/$tool" ]; then
    echo "lint: $tool is missing from $VENV (it is pinned in requirements.txt; run scripts/setup.sh)" >&2
    exit 1
  fi
done

failed=0
if ! "$VENV/bin/ruff" check --quiet --output-format concise .; then
  echo "lint: ruff found problems in the Python code (listed above); 'ruff check --fix .' mends some" >&2
  failed=1
fi

mapfile -t sources < <(find csrc -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cu' -o -name '*.cuh' \
                                          -o -name '*.inc' \) | LC_ALL=C sort)
# one run over all files; its report names each file at the start of its error lines
report=$("$VENV/bin/clang-format" --dry-run --Werror "${sources[@]}" 2>&1)
status=$?
mapfile -t unformatted < <(printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ "$status" -ne 0 ] && [ "${#unformatted[@]}" -eq 0 ]; then
  printf '%s\n' "$report" >&2
  echo "lint: clang-format failed (output above)" >&2
  failed=1
elif [ "${#unformatted[@]}" -gt 0 ]; then
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "lint: ${#unformatted[@]} C++ file(s) above differ from .clang-format; 'clang-format -i FILE...' formats them" >&2
  failed=1
fi

if [ "$failed" -eq 0 ]; then
  echo "lint: ruff and clang-format (${#sources[@]} C++ files) found nothing"
fi
exit "$failed"
