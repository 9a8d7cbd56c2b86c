import ast
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy.stats import chi2

from pytavlo import _core
from pytavlo.dtype import kbfloat16, kbool, kfloat32, kfloat64, kint64
from pytavlo.nn import _sampling
from pytavlo.nn._sampling import (
    min_p_sampling_from_probs,
    top_k_sampling_from_probs,
    top_k_top_p_sampling_from_logits,
    top_k_top_p_sampling_from_probs,
    top_p_sampling_from_probs,
)
from pytavlo.tensor import QTensor
from pytavlo.utils.initializer import set_random_seed

ROW = [0.1, 0.2, 0.3, 0.4]
DYADIC = [0.125, 0.125, 0.25, 0.5]   # exact in binary: mass boundaries are met exactly


def probs_of(rows, dtype=kfloat64):
    return QTensor(np.asarray(rows, dtype=np.float64), dtype=dtype)


def draw(fn, row, n=20000, seed=7, dtype=kfloat64, **thresholds):
    """Tokens of `n` copies of `row` in one batch."""
    set_random_seed(seed)
    tokens, valid = fn(probs_of(np.tile(row, (n, 1)), dtype), **thresholds)
    assert np.asarray(valid).all()
    return np.asarray(tokens)


# (entry point, row, thresholds, kept tokens)
KEPT = [
    (top_k_sampling_from_probs, ROW, {"top_k": 2}, {2, 3}),
    (top_k_sampling_from_probs, ROW, {"top_k": 1}, {3}),
    (top_k_sampling_from_probs, ROW, {"top_k": 0}, {0, 1, 2, 3}),
    (top_k_sampling_from_probs, ROW, {"top_k": 9}, {0, 1, 2, 3}),
    (top_k_sampling_from_probs, ROW, {"top_k": -3}, {0, 1, 2, 3}),
    (top_k_sampling_from_probs, ROW, {"top_k": 2.7}, {2, 3}),
    (top_k_sampling_from_probs, [0.25] * 4, {"top_k": 2}, {0, 1}),        # ties: lower index first
    (top_k_sampling_from_probs, [0.0, 0.5, 0.0, 0.5], {"top_k": 3}, {1, 3}),  # zeros never drawn
    (top_p_sampling_from_probs, ROW, {"top_p": 0.5}, {2, 3}),
    (top_p_sampling_from_probs, ROW, {"top_p": 0.35}, {3}),
    (top_p_sampling_from_probs, DYADIC, {"top_p": 0.75}, {2, 3}),           # mass reached exactly
    (top_p_sampling_from_probs, DYADIC, {"top_p": 0.76}, {0, 2, 3}),        # ties: lower index first
    (top_p_sampling_from_probs, ROW, {"top_p": 0.0}, {3}),
    (top_p_sampling_from_probs, ROW, {"top_p": 1.0}, {0, 1, 2, 3}),
    (top_p_sampling_from_probs, [0.4, 0.0, 0.6, 0.0], {"top_p": 1.0}, {0, 2}),
    (top_p_sampling_from_probs, [2.0, 4.0, 6.0, 8.0], {"top_p": 0.5}, {2, 3}),  # mass relative to the row sum
    (min_p_sampling_from_probs, ROW, {"min_p": 0.5}, {1, 2, 3}),
    (min_p_sampling_from_probs, ROW, {"min_p": 0.0}, {0, 1, 2, 3}),
    (min_p_sampling_from_probs, [0.3, 0.1, 0.3, 0.3], {"min_p": 1.0}, {0, 2, 3}),
    (min_p_sampling_from_probs, [0.0, 0.5, 0.5, 0.0], {"min_p": 0.0}, {1, 2}),
    (top_k_top_p_sampling_from_probs, ROW, {"top_k": 3, "top_p": 0.5}, {2, 3}),
    (top_k_top_p_sampling_from_probs, ROW, {"top_k": 1, "top_p": 0.9}, {3}),
    (top_k_top_p_sampling_from_probs, ROW, {"top_k": 3, "top_p": 1.0}, {1, 2, 3}),
    (top_k_top_p_sampling_from_probs, ROW, {}, {0, 1, 2, 3}),
    # finite rows whose sum overflows are sampled as if scaled by their largest entry
    (top_k_sampling_from_probs, [1e308, 1e308, 0.0], {"top_k": 0}, {0, 1}),
    (top_k_sampling_from_probs, [1e308, 5e307, 1e308], {"top_k": 2}, {0, 2}),
    (top_p_sampling_from_probs, [1e308, 1e308, 0.0], {"top_p": 0.5}, {0}),
    (top_p_sampling_from_probs, [1e308, 1e308, 1e308], {"top_p": 0.6}, {0, 1}),
    (min_p_sampling_from_probs, [1e308, 1e308, 1e300], {"min_p": 0.5}, {0, 1}),
    (top_k_top_p_sampling_from_probs, [1e308, 1e308, 1e308], {"top_k": 2, "top_p": 1.0}, {0, 1}),
]


@pytest.mark.parametrize("fn,row,thresholds,kept", KEPT)
def test_kept_sets_are_exact(fn, row, thresholds, kept):
    assert set(np.unique(draw(fn, row, n=4000, **thresholds))) == kept


@pytest.mark.parametrize("fn,row,thresholds,kept", [KEPT[0], KEPT[2], KEPT[8], KEPT[16], KEPT[20], KEPT[15]])
def test_frequencies_follow_the_renormalised_kept_probabilities(fn, row, thresholds, kept):
    n = 40000
    tokens = draw(fn, row, n=n, seed=11, **thresholds)
    kept = sorted(kept)
    weights = np.asarray(row, dtype=np.float64)[kept]
    expected = n * weights / weights.sum()
    observed = np.array([(tokens == t).sum() for t in kept])
    assert observed.sum() == n
    stat = ((observed - expected) ** 2 / expected).sum()
    assert chi2.sf(stat, df=len(kept) - 1) > 1e-3


@pytest.mark.parametrize("dtype", [kfloat32, kfloat64, kbfloat16])
def test_result_types_and_every_probability_type(dtype):
    tokens, valid = top_k_sampling_from_probs(probs_of([ROW, ROW[::-1]], dtype), top_k=1)
    assert (tokens.dtype, valid.dtype) == (kint64, kbool)
    assert tokens.shape == [2] and valid.shape == [2]
    np.testing.assert_array_equal(np.asarray(tokens), [3, 0])


def test_same_seed_gives_the_same_tokens():
    rng = np.random.default_rng(0)
    rows = rng.random((64, 1000)) ** 4
    probs = probs_of(rows / rows.sum(1, keepdims=True), kfloat32)
    runs = []
    for seed in (5, 5, 6):
        set_random_seed(seed)
        runs.append(np.asarray(top_k_top_p_sampling_from_probs(probs, top_k=50, top_p=0.9)[0]))
    np.testing.assert_array_equal(runs[0], runs[1])
    assert (runs[0] != runs[2]).any()
    # a batch draws its rows independently: a second call continues the stream
    set_random_seed(5)
    top_k_top_p_sampling_from_probs(probs, top_k=50, top_p=0.9)
    assert (np.asarray(top_k_top_p_sampling_from_probs(probs, top_k=50, top_p=0.9)[0]) != runs[0]).any()


def test_long_rows_keep_the_top_p_head_exactly():
    # a nucleus longer than the first selected block: the head is selected block by block
    rng = np.random.default_rng(3)
    row = rng.random(5000) + 0.01
    row /= row.sum()
    order = np.lexsort((np.arange(row.size), -row))
    need = np.searchsorted(np.cumsum(row[order]), 0.3) + 1
    kept = set(order[:need])
    tokens = draw(top_p_sampling_from_probs, row, n=20000, top_p=0.3)
    assert set(np.unique(tokens)) <= kept
    assert len(np.unique(tokens)) > 0.9 * len(kept)
    tokens = draw(top_k_sampling_from_probs, row, n=2000, top_k=10)
    assert set(np.unique(tokens)) <= set(order[:10])


def test_per_row_thresholds():
    probs = probs_of(np.tile(ROW, (3, 1)))
    assert np.asarray(top_k_sampling_from_probs(probs, top_k=QTensor(np.array([1, 1, 1])))[0]).tolist() == [3, 3, 3]
    for seed in range(20):
        set_random_seed(seed)
        k = QTensor(np.array([1, 2, 0]))
        p = QTensor(np.array([1.0, 0.0, 1.0], dtype=np.float32))
        tokens = np.asarray(top_k_top_p_sampling_from_probs(probs, top_k=k, top_p=p)[0])
        assert tokens[0] == 3 and tokens[1] == 3 and tokens[2] in (0, 1, 2, 3)
        tokens = np.asarray(min_p_sampling_from_probs(probs, min_p=QTensor(np.array([1.0, 0.7, 0.0])))[0])
        assert tokens[0] == 3 and tokens[1] in (2, 3)


def test_rows_that_cannot_be_sampled_are_flagged():
    rows = [ROW, [0.5, np.nan, 0.5, 0.0], [0.0] * 4, [0.5, -0.1, 0.6, 0.0], [np.inf, 0, 0, 0], ROW]
    for fn in (top_k_sampling_from_probs, top_p_sampling_from_probs, min_p_sampling_from_probs,
               top_k_top_p_sampling_from_probs):
        tokens, valid = fn(probs_of(rows))
        assert np.asarray(valid).tolist() == [True, False, False, False, False, True]
        assert np.asarray(tokens)[1:5].tolist() == [-1] * 4


def test_one_row_and_empty_batch():
    tokens, valid = top_p_sampling_from_probs(probs_of([0.0, 1.0, 0.0]), top_p=0.9)
    assert tokens.shape == [1] and np.asarray(tokens).tolist() == [1] and np.asarray(valid).tolist() == [True]
    tokens, valid = top_k_sampling_from_probs(probs_of(np.zeros((0, 5))), top_k=2)
    assert tokens.shape == [0] and valid.shape == [0]


@pytest.mark.parametrize("call,exc,text", [
    (lambda p: top_k_sampling_from_probs(p, top_k=QTensor(np.array([1, 2]))), ValueError, "one value per row"),
    (lambda p: top_p_sampling_from_probs(p, top_p=QTensor(np.ones((3, 1)))), ValueError, "one value per row"),
    (lambda p: top_p_sampling_from_probs(p, top_p=float("nan")), ValueError, "top_p must not be NaN"),
    (lambda p: min_p_sampling_from_probs(p, min_p=QTensor(np.array([0.1, np.nan, 0.2]))), ValueError, "NaN"),
    (lambda p: top_k_sampling_from_probs(QTensor(np.ones((3, 4), dtype=np.int64))), TypeError, "kfloat32"),
    (lambda p: top_k_sampling_from_probs(QTensor(np.ones((2, 3, 4)))), ValueError, "[batch_size, vocab_size]"),
    (lambda p: top_k_sampling_from_probs(p, top_k=QTensor(np.ones(3, dtype=np.complex64))), TypeError, "real"),
])
def test_kernel_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call(probs_of(np.tile(ROW, (3, 1))))
    assert text in str(info.value)


def test_probs_without_data_fail_before_the_kernel():
    with pytest.raises(AttributeError):
        top_p_sampling_from_probs([[0.5, 0.5]])


# ---- the Python layer: threshold pairs, truth values, temperature ---------------------------------
class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return _core.Tensor(np.zeros(1, dtype=np.int64), 0, -1), _core.Tensor(np.ones(1, dtype=bool), 0, -1)


@pytest.fixture
def kernels(monkeypatch):
    recorders = {}
    for name in ("top_k_top_p_sampling_from_probs", "top_p_sampling_from_probs", "top_k_sampling_from_probs",
                 "min_p_sampling_from_probs"):
        recorders[name] = Recorder()
        monkeypatch.setattr(_core.tavlo, name, recorders[name])
    return recorders


def sentinel(t):
    return type(t) is _core.Tensor and t.is_undefined()


def test_defaults_reach_the_kernels_as_sentinel_pairs(kernels):
    probs = probs_of([ROW])
    top_k_top_p_sampling_from_probs(probs)
    (data, k_arr, k_val, p_arr, p_val, det), = kernels["top_k_top_p_sampling_from_probs"].calls
    assert data is probs.data and sentinel(k_arr) and sentinel(p_arr)
    assert (k_val, type(k_val), p_val, type(p_val), det) == (0, int, 1.0, float, True)
    min_p_sampling_from_probs(probs)
    (data, m_arr, m_val, det), = kernels["min_p_sampling_from_probs"].calls
    assert sentinel(m_arr) and (m_val, type(m_val), det) == (0.0, float, True)


def test_tensor_thresholds_pass_their_core_tensor_and_a_placeholder(kernels):
    probs = probs_of([ROW, ROW])
    k = QTensor(np.array([1, 2]))
    p = QTensor(np.array([0.5, 0.9]))
    top_k_sampling_from_probs(probs, top_k=k)
    top_p_sampling_from_probs(probs, top_p=p)
    (_, k_arr, k_val, _), = kernels["top_k_sampling_from_probs"].calls
    (_, p_arr, p_val, _), = kernels["top_p_sampling_from_probs"].calls
    assert k_arr is k.data and (k_val, type(k_val)) == (0, int)
    assert p_arr is p.data and (p_val, type(p_val)) == (0.0, float)


def test_scalars_and_truth_values_reach_the_kernel_unchanged(kernels):
    probs = probs_of([ROW])
    top_k_sampling_from_probs(probs, top_k=2.0, deterministic=[])
    top_p_sampling_from_probs(probs, 1, "yes")
    top_p_sampling_from_probs(probs, 0.5, None)
    (_, _, k_val, det), = kernels["top_k_sampling_from_probs"].calls
    assert (k_val, type(k_val), det) == (2.0, float, False)
    (_, _, p1, d1), (_, _, _, d2) = kernels["top_p_sampling_from_probs"].calls
    assert (p1, type(p1), d1, d2) == (1, int, True, False)
    t, v = top_k_sampling_from_probs(probs)
    assert isinstance(t, QTensor) and isinstance(v, QTensor)


@pytest.mark.parametrize("value,hint,expected", [
    (None, "float", None), (3, "int", 3), (0.5, "float", 0.5), ("x", "int", "x"),
])
def test_threshold_pair_of_a_plain_value(value, hint, expected):
    arr, val = _sampling._to_tensor_or_sentinel(value, hint)
    assert sentinel(arr) and val is expected


@pytest.mark.parametrize("hint,placeholder", [("int", 0), ("float", 0.0), ("other", 0.0)])
def test_threshold_pair_of_a_tensor(hint, placeholder):
    t = QTensor(np.array([1.0, 2.0]))
    arr, val = _sampling._to_tensor_or_sentinel(t, hint)
    assert arr is t.data and val == placeholder and type(val) is type(placeholder)


@pytest.fixture
def joint(monkeypatch):
    calls = []

    def fake(probs, top_k, top_p, deterministic):
        calls.append((probs, top_k, top_p, deterministic))
        return "result"

    monkeypatch.setattr(_sampling, "top_k_top_p_sampling_from_probs", fake)
    return calls


def softmax_rows(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


LOGITS = np.array([[1.0, 2.0, 3.0], [0.5, -1.0, 2.0]], dtype=np.float32)


@pytest.mark.parametrize("temperature,scaled", [
    (1, LOGITS),
    (1.0, LOGITS),
    (0.5, LOGITS / 0.5),
    (QTensor(np.float32(2.0)), LOGITS / 2.0),
    (QTensor(np.array([0.5, 4.0], dtype=np.float32)), LOGITS / np.array([[0.5], [4.0]])),
])
def test_logits_temperature_then_softmax(joint, temperature, scaled):
    logits = QTensor(LOGITS)
    assert top_k_top_p_sampling_from_logits(logits, temperature, 3, 0.8, 0) == "result"
    (probs, top_k, top_p, det), = joint
    np.testing.assert_allclose(np.asarray(probs), softmax_rows(scaled), rtol=1e-5)
    assert (top_k, top_p, det) == (3, 0.8, False)
    np.testing.assert_array_equal(np.asarray(logits), LOGITS)   # the caller's logits are unchanged


def test_one_dimensional_logits_reach_the_joint_sampler_unreshaped(joint):
    top_k_top_p_sampling_from_logits(QTensor(LOGITS[0]), 0.5)
    (probs, top_k, top_p, det), = joint
    assert probs.shape == [3] and (top_k, top_p, det) == (0, 1.0, True)


def test_logits_sample_end_to_end():
    set_random_seed(1)
    logits = QTensor(np.array([[0.0, 0.0, 10.0, 9.0]] * 200, dtype=np.float32))
    tokens, valid = top_k_top_p_sampling_from_logits(logits, top_k=1)
    assert np.asarray(tokens).tolist() == [2] * 200 and np.asarray(valid).all()
    tokens, _ = top_k_top_p_sampling_from_logits(logits, temperature=100.0, top_k=2)
    assert set(np.unique(np.asarray(tokens))) == {2, 3}


def test_tokens_do_not_depend_on_the_thread_count():
    # 64 rows of 1000 are split over threads by default; the second run has one thread
    script = (
        "import numpy as np\n"
        "from pytavlo.tensor import QTensor\n"
        "from pytavlo.utils.initializer import set_random_seed\n"
        "from pytavlo.nn._sampling import top_k_top_p_sampling_from_probs as f\n"
        "rows = np.random.default_rng(2).random((64, 1000)) ** 3\n"
        "set_random_seed(9)\n"
        "print(np.asarray(f(QTensor(rows / rows.sum(1, keepdims=True)), 100, 0.8)[0]).tolist())\n"
    )
    runs = [ast.literal_eval(subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                            check=True, env={**os.environ, **threads}).stdout)
            for threads in ({}, {"OMP_NUM_THREADS": "1"})]
    assert runs[0] == runs[1] and len(set(runs[0])) > 10


def test_strided_probabilities():
    probs = QTensor(np.array([[0.1, 0.9], [0.6, 0.05], [0.3, 0.05]])).transpose([1, 0])
    assert np.asarray(top_k_sampling_from_probs(probs, top_k=1)[0]).tolist() == [1, 0]
