"""The switch of the instruction-set level of the cloned kernels (PYTAVLO_ISA), and the kernel tests
run again under every level below the one in use that the processor runs, each in a child process
with the switch set (the level is chosen once, when the core loads)."""
import os
import subprocess
import sys

import pytest

from pytavlo import _core
from tests import shards

tv = _core.tavlo
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LEVELS = tv._isa_levels()  # best first
LOWER = LEVELS[LEVELS.index(tv._isa()) + 1:]
# the tests of the cloned kernels: the state kernels, the gates applied from their forms, the adjoint
# sweep and layer, the gate segment, the neural-network row kernels; in two shares that take about as
# long as each other under the baseline level, run side by side
KERNEL_TESTS = [["tests/core/test_quantum_kernels.py", "tests/core/test_state_kernel_rows.py",
                 "tests/qnn/vqc/sv/common/test_helmish.py::test_adjoint_layer_matches_a_dense_simulation",
                 "tests/core/test_nn_core.py", "tests/qnn/vqc/common/test_gate_forms.py",
                 "tests/core/test_adjoint_fixed_pairs.py::test_the_sweep_and_replay_of_fixed_pairs_equal_the_dense_road",
                 "tests/core/test_adjoint_fixed_pairs.py::test_two_wire_matrices_of_other_kinds_keep_their_values",
                 "tests/core/test_adjoint_dense_two_wire.py::"
                 "test_the_sweep_and_replay_of_dense_two_wire_ops_equal_the_dense_road"],
                ["tests/core/test_adjoint_whole_rows.py", "tests/core/test_qapply_runs.py",
                 "tests/qnn/vqc/common/test_gate_segment.py",
                 "tests/qnn/vqc/sv/common/test_adjoint_tape.py::test_tape_rotations_read_as_their_matrices",
                 "tests/qnn/vqc/sv/common/test_adjoint_forms.py::test_the_sweep_of_form_entries_equals_their_matrices"]]
# the vector math sets each level admits
SIMD_SETS = {"x86-64-v4": {"avx512", "avx2", "sse2", "scalar"}, "x86-64-v3": {"avx2", "sse2", "scalar"},
             "baseline": {"sse2", "scalar"}}


def _python(code, level, *args, timeout=60):
    env = {**os.environ, "PYTAVLO_ISA": level, "PYTHONPATH": ROOT + os.pathsep + os.environ.get("PYTHONPATH", "")}
    return subprocess.run([sys.executable, "-c", code, *args], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=timeout)


def test_the_level_in_use_is_the_best_one_unless_one_is_named():
    assert LEVELS[-1] == "baseline" and len(set(LEVELS)) == len(LEVELS)
    assert tv._isa() == (os.environ.get("PYTAVLO_ISA") or LEVELS[0])


@pytest.mark.parametrize("level", LEVELS)
def test_a_named_level_is_used_and_caps_the_vector_math(level):
    code = ("from pytavlo import _core; t = _core.tavlo; "
            "print(t._isa(), t._simd_isa(), *[s for s in ('avx512', 'avx2', 'sse2', 'scalar') if t._set_simd_isa(s)])")
    out = _python(code, level)
    assert out.returncode == 0, out.stderr
    used, simd, *selectable = out.stdout.split()
    assert used == level
    assert simd == selectable[0] and set(selectable) <= SIMD_SETS[level]


@pytest.mark.parametrize("value, shown", [
    ("x86-64-v5", '"x86-64-v5"'), ("avx2", '"avx2"'), ("X86-64-V3", '"X86-64-V3"'),
    # blanks, control characters, quotes and backslashes can be told apart from a level's name
    ("baseline ", '"baseline "'), ("x86-64-v3\n", '"x86-64-v3\\n"'), ("\tbaseline", '"\\tbaseline"'),
    ('"baseline"', '"\\"baseline\\""'), ("a\\b\x01", '"a\\\\b\\x01"'),
] + [(lv, f'"{lv}"') for lv in ("x86-64-v4", "x86-64-v3") if lv not in LEVELS])
def test_a_value_that_names_no_level_this_processor_runs_is_refused_at_import(value, shown):
    out = _python("import pytavlo._core", value)
    assert out.returncode != 0
    assert "ImportError" in out.stderr
    refusal = [line for line in out.stderr.splitlines() if "PYTAVLO_ISA=" in line]
    assert len(refusal) == 1 and f"PYTAVLO_ISA={shown}" in refusal[0]
    assert refusal[0].endswith("allowed values: " + ", ".join(LEVELS))


@pytest.mark.parametrize("level", LOWER)
def test_kernel_tests_pass_under_a_lower_level(level):
    # a child per share of the tests, side by side (each runs on one core)
    code = ("import sys, pytest; from pytavlo import _core; assert _core.tavlo._isa() == sys.argv[1]; "
            "sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', *sys.argv[2:]]))")
    env = {**os.environ, "PYTAVLO_ISA": level, "PYTHONPATH": ROOT + os.pathsep + os.environ.get("PYTHONPATH", "")}
    passed, report = shards.run_together(code, [([level, *share], env) for share in KERNEL_TESTS], ROOT, timeout=900)
    assert passed, report
