import math

import numpy as np
import pytest

from pytavlo.dtype import kfloat32
from pytavlo.nn import functional
from pytavlo.nn.rope import RoPE
from pytavlo.tensor import QTensor, randu


def freqs(layer):
    return np.asarray(layer._compute_theta(), dtype=np.float64)


def standard(head_dim, base):
    return 1.0 / base ** (2.0 * np.arange(head_dim // 2) / head_dim)


def yarn_reference(head_dim, base, scale, orig, fast, slow):
    """The blend of the standard and NTK-scaled frequencies between the correction dimensions."""
    def dim(rot):
        return head_dim * math.log(orig / (rot * 2 * math.pi)) / (2 * math.log(base))

    dim_h, dim_l = dim(fast), dim(slow)
    interp = np.clip((np.arange(head_dim // 2) - dim_h) / (dim_l - dim_h + 1e-8), 0, 1)
    ntk = base * scale ** (head_dim / (head_dim - 2))
    return interp * standard(head_dim, ntk) + (1 - interp) * standard(head_dim, base)


@pytest.mark.parametrize("kwargs,expected", [
    ({"rope_type": "standard"}, [1.0, 0.01]),
    ({"rope_type": "ntk"}, [1.0, 0.0025]),                        # ntk_base = 10000 * 4 ** 2
    ({"rope_type": "ntk", "scale_factor": 9.0}, [1.0, 1 / 810000 ** 0.5]),
    ({"rope_type": "dynamic_ntk"}, [1.0, 0.01]),                  # scaled per call, not in the caches
    ({"rope_type": "yarn", "original_max_seq_len": 2048}, yarn_reference(4, 1e4, 4.0, 2048, 32.0, 1.0)),
    ({"rope_type": "yarn", "original_max_seq_len": 1 << 20, "beta_fast": 4000.0, "beta_slow": 1.0},
     yarn_reference(4, 1e4, 4.0, 1 << 20, 4000.0, 1.0)),
    ({"rope_type": "something else"}, [1.0, 0.01]),               # an unknown name: the standard schedule
    ({"rope_type": "NTK"}, [1.0, 0.01]),
    ({"base": 500000}, [1.0, 1 / 500000 ** 0.5]),
])
def test_frequencies_for_head_dim_4(kwargs, expected):
    np.testing.assert_allclose(freqs(RoPE(4, 8, **kwargs)), expected, rtol=1e-6)


def test_ntk_base_for_head_dim_64():
    theta = freqs(RoPE(64, 16, rope_type="ntk"))
    ntk_base = 10000.0 * 4.0 ** (64 / 62)
    assert ntk_base == pytest.approx(41829.366, abs=1e-3)
    np.testing.assert_allclose(theta, standard(64, ntk_base), rtol=2e-6)
    assert theta[-1] ** (-64 / 62) == pytest.approx(41829.366, rel=1e-5)


def test_yarn_correction_dimensions_for_head_dim_64():
    theta = freqs(RoPE(64, 16, rope_type="yarn", original_max_seq_len=2048))
    std, ntk = standard(64, 10000.0), standard(64, 10000.0 * 4.0 ** (64 / 62))
    interp = (theta - std)[1:] / (ntk - std)[1:]       # pair 0 has the frequency 1 under both
    dim_h = 64 * math.log(2048 / (32 * 2 * math.pi)) / (2 * math.log(10000))
    dim_l = 64 * math.log(2048 / (1 * 2 * math.pi)) / (2 * math.log(10000))
    assert (dim_h, dim_l) == (pytest.approx(8.0640, abs=1e-4), pytest.approx(20.1052, abs=1e-4))
    np.testing.assert_allclose(interp[:8], 0, atol=1e-4)      # pairs 1 .. 8: standard
    np.testing.assert_allclose(interp[20:], 1, atol=1e-4)     # pairs 21 .. 31: NTK-scaled
    assert interp[13] == pytest.approx(0.4930, abs=1e-3)      # pair 14 blends
    np.testing.assert_allclose(theta, yarn_reference(64, 1e4, 4.0, 2048, 32.0, 1.0), rtol=1e-5)


@pytest.mark.parametrize("rope_type", ["standard", "ntk", "dynamic_ntk", "yarn"])
def test_caches(rope_type):
    layer = RoPE(8, 6, rope_type=rope_type, original_max_seq_len=64)
    angles = np.arange(6)[:, None] * freqs(layer)[None, :]
    for table, fn in ((layer._cos, np.cos), (layer._sin, np.sin)):
        assert table.shape == [6, 4] and table.dtype is kfloat32 and not table.requires_grad
        np.testing.assert_allclose(np.asarray(table), fn(angles), rtol=1e-5, atol=1e-6)
    assert np.asarray(layer._cos)[0].tolist() == [1.0] * 4 and np.asarray(layer._sin)[0].tolist() == [0.0] * 4
    assert list(layer.parameters()) == [] and dict(layer.state_dict()) == {}


def test_dynamic_ntk_recomputes_beyond_the_pretraining_length():
    layer = RoPE(4, 2048, rope_type="dynamic_ntk")
    cos, sin = layer._dynamic_cos_sin(2048)
    np.testing.assert_array_equal(np.asarray(cos), np.asarray(layer._cos))
    cos, sin = layer._dynamic_cos_sin(4096)      # scale 2 ** 2, ntk_base 40000: frequencies (1, 0.005)
    assert cos.shape == [4096, 2]
    angles = np.arange(4096)[:, None] * np.array([1.0, 0.005])[None, :]
    np.testing.assert_allclose(np.asarray(cos), np.cos(angles), atol=2e-3)
    np.testing.assert_allclose(np.asarray(sin)[:8], np.sin(angles)[:8], rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(np.asarray(layer._cos).shape, [2048, 2])    # the caches stay


@pytest.mark.parametrize("rope_type,seq_len,rows", [
    ("standard", 3000, 2048), ("ntk", 3000, 2048), ("standard", 10, 10), ("dynamic_ntk", 2048, 2048),
    ("dynamic_ntk", 2049, 2049), (None, 3.9, 3), (None, True, 1),
])
def test_tables_of_one_call(rope_type, seq_len, rows):
    layer = RoPE(4, rope_type=rope_type or "standard")
    cos, sin = layer._dynamic_cos_sin(seq_len)
    assert cos.shape == [rows, 2] and sin.shape == [rows, 2]


def test_seq_len_must_be_a_number():
    layer = RoPE(4, 8)
    for method in (layer._dynamic_cos_sin, layer._precompute_freqs):
        with pytest.raises(TypeError, match=r"^Argument 'seq_len' has incorrect type \(expected int, got str\)"):
            method("3")


@pytest.mark.parametrize("kwargs,check", [
    ({"head_dim": 64.0}, lambda rope: type(rope.head_dim) is int and rope.head_dim == 64 and rope.half_dim == 32),
    ({"head_dim": 0}, lambda rope: rope.half_dim == 0 and rope._cos.shape == [8, 0]),
    ({"head_dim": 4, "original_max_seq_len": None}, lambda rope: rope.original_max_seq_len == 8),
    ({"head_dim": 4, "original_max_seq_len": 0}, lambda rope: rope.original_max_seq_len == 8),
    ({"head_dim": 4, "original_max_seq_len": 4096.7}, lambda rope: rope.original_max_seq_len == 4096),
    ({"head_dim": 4, "base": 500000}, lambda rope: type(rope.base) is float and rope.base == 500000.0),
    ({"head_dim": 4, "beta_fast": 16, "beta_slow": 2, "scale_factor": 8},
     lambda rope: ((rope.beta_fast, rope.beta_slow, rope.scale_factor) == (16.0, 2.0, 8.0)
                   and type(rope.scale_factor) is float)),
    ({"head_dim": 4, "rope_type": "banana"}, lambda rope: rope.rope_type == "banana"),
])
def test_construction(kwargs, check):
    kwargs.setdefault("max_seq_len", 8)
    assert check(RoPE(**kwargs))


def test_defaults():
    layer = RoPE(4)
    assert (layer.max_seq_len, layer.base, layer.rope_type, layer.scale_factor, layer.original_max_seq_len,
            layer.beta_fast, layer.beta_slow) == (2048, 10000.0, "standard", 4.0, 2048, 32.0, 1.0)
    assert layer._cos.shape == [2048, 2]


class Text(str):
    pass


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"head_dim": 63}, ValueError, "^head_dim must be even, got 63$"),
    ({"head_dim": -3}, ValueError, "^head_dim must be even, got -3$"),
    ({"head_dim": "64"}, TypeError, r"^Argument 'head_dim' has incorrect type \(expected int, got str\)$"),
    ({"head_dim": 4, "max_seq_len": None}, TypeError, r"^Argument 'max_seq_len' has incorrect type"),
    ({"head_dim": 4, "rope_type": None}, TypeError,
     r"^Argument 'rope_type' has incorrect type \(expected str, got NoneType\)$"),
    ({"head_dim": 4, "rope_type": Text("ntk")}, TypeError,
     r"^Argument 'rope_type' has incorrect type \(expected str, got Text\)"),
    ({"head_dim": 4, "base": "1e4"}, TypeError, "'base'"),
    ({"head_dim": 2, "rope_type": "ntk"}, ZeroDivisionError, None),
    ({"head_dim": 2, "rope_type": "yarn"}, ZeroDivisionError, None),
    ({"head_dim": 4, "rope_type": "yarn", "beta_slow": 0.0}, ZeroDivisionError, None),
    ({"head_dim": 4, "rope_type": "yarn", "base": 1.0}, ZeroDivisionError, None),
    ({"head_dim": 4, "rope_type": "yarn", "base": -2.0}, ValueError, "math domain"),
])
def test_construction_errors(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        RoPE(**kwargs)


def test_head_dim_2_under_dynamic_ntk_fails_only_beyond_the_pretraining_length():
    layer = RoPE(2, 4, rope_type="dynamic_ntk")
    assert layer._dynamic_cos_sin(4)[0].shape == [4, 1]
    with pytest.raises(ZeroDivisionError):
        layer._dynamic_cos_sin(5)


# ---- forward ---------------------------------------------------------------------------------------
def reference(q, k, cos, sin):
    def rotate(x):
        h = x.shape[-1] // 2
        x1, x2 = x[..., :h], x[..., h:]
        return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)

    return rotate(q), rotate(k)


def test_documented_example():
    layer = RoPE(head_dim=64, max_seq_len=128)
    q = randu((2, 8, 128, 64), dtype=kfloat32)
    k = randu((2, 4, 128, 64), dtype=kfloat32)
    out = layer.forward(q, k)
    assert type(out) is tuple and out[0].shape == [2, 8, 128, 64] and out[1].shape == [2, 4, 128, 64]


@pytest.mark.parametrize("rope_type,max_seq_len,seq_len", [
    ("standard", 16, 7), ("ntk", 16, 16), ("yarn", 16, 5), ("dynamic_ntk", 16, 3), ("dynamic_ntk", 4, 9),
])
def test_forward_matches_numpy(rng, rope_type, max_seq_len, seq_len):
    layer = RoPE(8, max_seq_len, rope_type=rope_type)
    q = rng.standard_normal((2, 4, seq_len, 8)).astype(np.float32)
    k = rng.standard_normal((2, 1, seq_len, 8)).astype(np.float32)
    out_q, out_k = layer(QTensor(q), QTensor(k))
    if rope_type == "dynamic_ntk" and seq_len > max_seq_len:
        theta = standard(8, 10000.0 * (seq_len / max_seq_len) ** (8 / 6))
    else:
        theta = freqs(layer)
    angles = np.arange(seq_len)[:, None] * theta[None, :]
    ref_q, ref_k = reference(q, k, np.cos(angles), np.sin(angles))
    np.testing.assert_allclose(np.asarray(out_q), ref_q, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(np.asarray(out_k), ref_k, rtol=1e-4, atol=1e-5)


def test_a_sequence_longer_than_the_cache():
    q = QTensor(np.zeros((1, 1, 3000, 4), dtype=np.float32))
    with pytest.raises(ValueError, match=r"^cos 2D shape must be \(seq_len, half\)=\(3000,2\), got \[2048, 2\]$"):
        RoPE(4)(q, q)
    out_q, out_k = RoPE(4, rope_type="dynamic_ntk")(q, q)
    assert out_q.shape == [1, 1, 3000, 4]


@pytest.fixture
def captured(monkeypatch):
    calls = []

    def fake_rope(*args):
        calls.append(args)
        return "a", "b"

    monkeypatch.setattr(functional, "rope", fake_rope)
    return calls


def test_forward_hands_the_tables_to_the_functional_rope(captured, monkeypatch):
    monkeypatch.setattr(QTensor, "to", lambda self, device: pytest.fail("a CPU query moves no table"))
    layer = RoPE(4, 8)
    q, k = QTensor(np.zeros((1, 2, 5, 4), dtype=np.float32)), object()
    assert layer.forward(q, k) == ("a", "b")
    (q_, k_, cos, sin), = captured
    assert q_ is q and k_ is k
    np.testing.assert_array_equal(np.asarray(cos), np.asarray(layer._cos)[:5])
    np.testing.assert_array_equal(np.asarray(sin), np.asarray(layer._sin)[:5])


def test_a_gpu_query_gets_tables_on_its_device(captured, monkeypatch):
    class GpuQuery:
        shape = [1, 1, 3, 4]
        device = 1003

        def isGPU(self):
            return True

    monkeypatch.setattr(QTensor, "to", lambda self, device: ("moved", self.shape, device))
    RoPE(4, 8).forward(GpuQuery(), None)
    (_, _, cos, sin), = captured
    assert cos == ("moved", [3, 2], 1003) and sin == ("moved", [3, 2], 1003)


@pytest.mark.parametrize("result,ok", [(("a", "b"), True), (None, True), (["a", "b"], False), ("ab", False)])
def test_forward_result_must_be_a_tuple(monkeypatch, result, ok):
    monkeypatch.setattr(functional, "rope", lambda *args: result)
    layer = RoPE(4, 8)
    q = QTensor(np.zeros((1, 1, 2, 4), dtype=np.float32))
    if ok:
        assert layer.forward(q, q) is result
    else:
        with pytest.raises(TypeError, match=f"^Expected tuple, got {type(result).__name__}$"):
            layer.forward(q, q)


def test_forward_needs_a_sequence_axis():
    with pytest.raises(IndexError):
        RoPE(4, 8).forward(QTensor(np.zeros((2, 4), dtype=np.float32)), None)
