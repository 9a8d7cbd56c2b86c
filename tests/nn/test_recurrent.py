import numpy as np
import pytest
import torch

from pytavlo.backends import set_backend
from pytavlo.dtype import kfloat64
from pytavlo.nn import gru as gru_mod
from pytavlo.nn import rnn as rnn_mod
from pytavlo.nn.gru import GRU, Dynamic_GRU
from pytavlo.nn.parameter import Parameter
from pytavlo.nn.rnn import RNN, Dynamic_RNN
from pytavlo.tensor import QTensor, tensor


def q(a, grad=False):
    t = QTensor(np.ascontiguousarray(a))
    if grad:
        t.requires_grad = True
    return t


def make(kind, F, H, L, bias=True, bidir=False, batch_first=False, dtype=kfloat64, packed=False):
    if kind == "gru":
        cls = Dynamic_GRU if packed else GRU
        ours = cls(F, H, L, batch_first, bias, bidir, dtype)
        ref = torch.nn.GRU(F, H, L, bias=bias, batch_first=batch_first, bidirectional=bidir).double()
    else:
        cls = Dynamic_RNN if packed else RNN
        ours = cls(F, H, L, kind, batch_first, bias, bidir, dtype)
        ref = torch.nn.RNN(F, H, L, nonlinearity=kind, bias=bias, batch_first=batch_first,
                           bidirectional=bidir).double()
    copy_weights(ours, ref)
    return ours, ref


def torch_pieces(ours, ref):
    """For every parameter of ours (in flat order), the torch tensor and the slice that maps to it."""
    k = 3 if isinstance(ours, GRU) else 1
    H = ours.hidden_size
    out = []
    for name in ours._flat_weights_names:
        base, rest = name.split("_l", 1)
        layer = rest.replace("_reverse", "")
        suffix = "_reverse" if rest.endswith("_reverse") else ""
        kind, gate = base.split("_")  # weight_ir -> ("weight", "ir")
        side = "ih" if gate[0] == "i" else "hh"
        g = "rzn".index(gate[1]) if k == 3 else 0
        src = getattr(ref, f"{kind}_{side}_l{layer}{suffix}")
        out.append((src, slice(g * H, (g + 1) * H), kind == "weight"))
    return out


def copy_weights(ours, ref):
    for p, (src, sl, is_w) in zip(ours._flat_weights, torch_pieces(ours, ref), strict=False):
        v = src.detach().numpy()[sl]
        p.init_from_tensor(q(v.T if is_w else v))


def torch_grads(ours, ref):
    return [(src.grad.numpy()[sl].T if is_w else src.grad.numpy()[sl]) for src, sl, is_w in torch_pieces(ours, ref)]


CASES = [(kind, L, bias, bidir, bf) for kind in ("gru", "tanh", "relu") for L in (1, 2) for bias in (True, False)
         for bidir in (False, True) for bf in (False, True) if not (L == 1 and bias is False and bf)]


@pytest.mark.parametrize("kind, L, bias, bidir, batch_first", CASES)
def test_fixed_length_matches_torch(kind, L, bias, bidir, batch_first, rng):
    T, B, F, H = 4, 3, 5, 6
    ours, ref = make(kind, F, H, L, bias, bidir, batch_first)
    D = 2 if bidir else 1
    xs = rng.standard_normal((B, T, F) if batch_first else (T, B, F))
    h0 = rng.standard_normal((L * D, B, H))
    x, h = q(xs, True), q(h0, True)
    out, hn = ours(x, h)
    xt, ht = torch.tensor(xs, requires_grad=True), torch.tensor(h0, requires_grad=True)
    out_t, hn_t = ref(xt, ht)
    np.testing.assert_allclose(out.to_numpy(), out_t.detach().numpy(), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(hn.to_numpy(), hn_t.detach().numpy(), rtol=1e-10, atol=1e-12)
    w_out, w_hn = rng.standard_normal(out.shape), rng.standard_normal(hn.shape)
    ((out * q(w_out)).sum() + (hn * q(w_hn)).sum()).backward()
    ((out_t * torch.tensor(w_out)).sum() + (hn_t * torch.tensor(w_hn)).sum()).backward()
    np.testing.assert_allclose(x.grad.to_numpy(), xt.grad.numpy(), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(h.grad.to_numpy(), ht.grad.numpy(), rtol=1e-9, atol=1e-12)
    for p, g in zip(ours._flat_weights, torch_grads(ours, ref), strict=False):
        np.testing.assert_allclose(p.grad.to_numpy(), g, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("kind", ["gru", "tanh"])
@pytest.mark.parametrize("bidir", [False, True])
def test_packed_matches_torch_and_fixed_length(kind, bidir, rng):
    T, B, F, H, L = 5, 4, 3, 4, 2
    D = 2 if bidir else 1
    ours, ref = make(kind, F, H, L, bidir=bidir, batch_first=True, packed=True)
    lengths = [3, 5, 1, 4]
    xs = rng.standard_normal((B, T, F))
    h0 = rng.standard_normal((L * D, B, H))
    x, h = q(xs, True), q(h0, True)
    packed = tensor.pack_pad_sequence(x, lengths, batch_first=True, enforce_sorted=False)
    out, hn = ours(packed, h)
    xt, ht = torch.tensor(xs, requires_grad=True), torch.tensor(h0, requires_grad=True)
    tp = torch.nn.utils.rnn.pack_padded_sequence(xt, lengths, batch_first=True, enforce_sorted=False)
    out_t, hn_t = ref(tp, ht)
    np.testing.assert_allclose(out.data.to_numpy(), out_t.data.detach().numpy(), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(hn.to_numpy(), hn_t.detach().numpy(), rtol=1e-10, atol=1e-12)
    assert out.batch_sizes is packed.batch_sizes and out.unsorted_indice is packed.unsorted_indice
    padded, lens = tensor.pad_packed_sequence(out, batch_first=True)
    padded_t, _ = torch.nn.utils.rnn.pad_packed_sequence(out_t, batch_first=True)
    np.testing.assert_allclose(padded.to_numpy(), padded_t.detach().numpy(), rtol=1e-10, atol=1e-12)
    assert list(lens) == lengths
    ((padded * padded).sum() + hn.sum()).backward()
    ((padded_t * padded_t).sum() + hn_t.sum()).backward()
    np.testing.assert_allclose(x.grad.to_numpy(), xt.grad.numpy(), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(h.grad.to_numpy(), ht.grad.numpy(), rtol=1e-9, atol=1e-12)
    for p, g in zip(ours._flat_weights, torch_grads(ours, ref), strict=False):
        np.testing.assert_allclose(p.grad.to_numpy(), g, rtol=1e-9, atol=1e-12)

    # equal lengths: the packed layer and the fixed-length layer with the same weights agree
    fixed = (GRU if kind == "gru" else RNN)(F, H, L, *([] if kind == "gru" else [kind]), batch_first=True,
                                            bidirectional=bidir, dtype=kfloat64)
    for a, b in zip(fixed._flat_weights, ours._flat_weights, strict=False):
        a.init_from_tensor(b)
    out_f, hn_f = fixed(q(xs), q(h0))
    out_p, hn_p = ours(tensor.pack_pad_sequence(q(xs), [T] * B, batch_first=True), q(h0))
    padded, _ = tensor.pad_packed_sequence(out_p, batch_first=True)
    np.testing.assert_allclose(padded.to_numpy(), out_f.to_numpy(), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(hn_p.to_numpy(), hn_f.to_numpy(), rtol=1e-12, atol=1e-14)


def _packed_run(cls, L, bidir, state, xs, h0):
    """The padded outputs, final states and the gradients of x and h0 of one packed run of the layer
    of class `cls` holding `state`, on the current backend, as arrays."""
    arr = lambda t: np.asarray(t.detach().numpy() if hasattr(t, "detach") else t.to_numpy())  # noqa: E731
    layer = cls(3, 4, L, batch_first=True, bidirectional=bidir)
    layer.load_state_dict({k: QTensor(v) for k, v in state.items()})
    x, h = QTensor(xs), QTensor(h0)
    x.requires_grad = h.requires_grad = True
    out, hn = layer(tensor.pack_pad_sequence(x, [3, 5, 1], batch_first=True, enforce_sorted=False), h)
    padded, _ = tensor.pad_packed_sequence(out, batch_first=True)
    ((padded * padded).sum() + (hn * hn).sum() * 3.0).backward()
    grad = lambda t: arr(t.grad if t.grad is not None else t.data.grad)  # noqa: E731
    return [arr(padded), arr(hn), grad(x), grad(h)]


@pytest.mark.parametrize("cls", [Dynamic_GRU, Dynamic_RNN])
@pytest.mark.parametrize("L, bidir", [(1, False), (2, True)])
def test_packed_layers_run_on_the_torch_backend(cls, L, bidir, rng):
    # the torch backend packs the step sizes into a tensor, which the packed stacks once took as slice
    # bounds and failed on
    D = 2 if bidir else 1
    native = cls(3, 4, L, batch_first=True, bidirectional=bidir)
    state = {k: v.to_numpy() for k, v in native.state_dict().items()}
    xs = rng.standard_normal((3, 5, 3)).astype(np.float32)
    h0 = rng.standard_normal((L * D, 3, 4)).astype(np.float32)
    want = _packed_run(cls, L, bidir, state, xs, h0)
    set_backend("torch")  # the layer class makes its torch form
    try:
        got = _packed_run(cls, L, bidir, state, xs, h0)
    finally:
        set_backend("pytavlo-ad")
    for a, b in zip(got, want, strict=True):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("cls", [Dynamic_GRU, Dynamic_RNN])
@pytest.mark.parametrize("batch_sizes", [[1, 2], [2, 2], [3, 1], [3, 0], []])
def test_packed_batches_made_by_hand_must_fit_their_rows(cls, batch_sizes):
    # three rows: growing sizes broadcast a state to the batch, too large or too small a sum slices past
    # the rows or leaves some out, all silently
    layer = cls(2, 3, dtype=kfloat64)
    with pytest.raises(ValueError, match="non-increasing batch sizes that add up to its 3 rows"):
        layer(tensor.PackedSequence(q(np.ones((3, 2))), batch_sizes, None, None))
    out, hn = layer(tensor.PackedSequence(q(np.ones((3, 2))), [2, 1], None, None))
    assert out.data.shape == [3, 3] and hn.shape == [1, 2, 3]


def test_bidirectional_gru_parameter_names():
    g = GRU(4, 6, 2, batch_first=False, bidirectional=True)
    gates = ["ir", "iz", "in", "hr", "hz", "hn"]
    expect = [f"{kind}_{gate}_l{layer}{sfx}" for layer in (0, 1) for sfx in ("", "_reverse")
              for kind in ("weight", "bias") for gate in gates]
    assert g._flat_weights_names == expect and len(expect) == 48
    assert list(g.state_dict().keys()) == expect
    assert [p for p in g.parameters()] == g._flat_weights
    assert g._all_weights[3] == expect[36:] and g._all_weights[3] is g._all_weights[3]
    assert g.weight_ir_l1.shape == [12, 6] and g.weight_ir_l1_reverse.shape == [12, 6]
    assert Dynamic_GRU(4, 6, 2, batch_first=False, bidirectional=True)._flat_weights_names == expect


@pytest.mark.parametrize("layer, direction, use_bias, expect", [
    (2, 1, True, ["weight_ih_l2_reverse", "weight_hh_l2_reverse", "bias_ih_l2_reverse", "bias_hh_l2_reverse"]),
    (2, 1, False, ["weight_ih_l2_reverse", "weight_hh_l2_reverse"]),
    (0, 2, False, ["weight_ih_l0", "weight_hh_l0"]),
    (1, True, False, ["weight_ih_l1_reverse", "weight_hh_l1_reverse"]),
    (1, 1.0, False, ["weight_ih_l1_reverse", "weight_hh_l1_reverse"]),
])
def test_rnn_name_factory(layer, direction, use_bias, expect):
    assert rnn_mod.reset_params_names(layer, direction, use_bias) == expect


def test_parameter_factories_and_initial_values():
    ps = gru_mod.reset_layer_params(3, 5, False, 0)
    assert type(ps) is tuple and [p.shape for p in ps] == [[3, 5]] * 3 + [[5, 5]] * 3
    assert all(isinstance(p, Parameter) and not p.to_numpy().any() for p in ps)
    assert [p.shape for p in rnn_mod.reset_layer_params(3, 5, True, 0)] == [[3, 5], [5, 5], [5], [5]]
    layer = GRU(3, 4, 2, bidirectional=True)
    vals = np.concatenate([p.to_numpy().ravel() for p in layer.parameters()])
    assert np.all(np.abs(vals) <= 0.5) and np.all(vals != 0)
    t = q(np.zeros((50,), dtype=np.float32))
    assert gru_mod.reset_zeros(t, 4) is None and rnn_mod.reset_zeros(t, 4) is None
    assert np.all(np.abs(t.to_numpy()) <= 0.5) and np.any(t.to_numpy() != 0)


def test_zero_weight_gru_halves_the_state(rng):
    g = GRU(3, 4)
    for p in g._flat_weights:
        p.init_from_tensor(q(np.zeros(p.shape, dtype=np.float32)))
    h = rng.standard_normal((2, 4)).astype(np.float32)
    out = g._step(q(rng.standard_normal((2, 3)).astype(np.float32)), q(h), g._flat_weights)
    np.testing.assert_allclose(out.to_numpy(), 0.5 * h, rtol=1e-6)


def test_construction_attributes_and_errors():
    r = RNN(4.9, 6.2, 2.7, "relu", batch_first=0, bidirectional="yes")
    assert (r.input_size, r.hidden_size, r.num_layers, r.mode) == (4, 6, 2, "relu")
    assert r.batch_first is False and r.num_directions == 2 and r.concat_size == 10
    for bad in ("ReLU", "sigmoid"):
        with pytest.raises(ValueError, match=f"^Unknown nonlinearity '{bad}'$"):
            RNN(4, 6, nonlinearity=bad)
    with pytest.raises(TypeError, match="name"):
        GRU(4, 6, name=None)
    with pytest.raises(TypeError, match="input_size"):
        RNN("4", 6)
    nb = RNN(4, 6, use_bias=False)
    assert nb._flat_weights_names == ["weight_ih_l0", "weight_hh_l0"]
    with pytest.raises(AttributeError):
        _ = nb.bias_ih_l0
    empty = GRU(4, 6, 0)
    assert empty._flat_weights == [] and empty.parameters() == []
    with pytest.raises(ValueError, match="num_layers 0"):
        empty(q(np.zeros((2, 3, 4), dtype=np.float32)))
    assert GRU(4, 6, dtype=kfloat64).weight_ir_l0.dtype == kfloat64


@pytest.mark.parametrize("cls, name, idx", [(GRU, "weight_hr_l0", 3), (RNN, "weight_hh_l0", 1),
                                            (Dynamic_RNN, "weight_hh_l0", 1)])
def test_assigning_a_parameter_replaces_its_flat_entry(cls, name, idx):
    layer = cls(3, 4)
    new = Parameter([4, 4])
    setattr(layer, name, new)
    assert layer._flat_weights[idx] is new and layer._parameters[name] is new
    flat = list(layer._flat_weights)
    layer.something_else = 3
    assert layer._flat_weights == flat


@pytest.mark.parametrize("cls", [GRU, RNN])
def test_initial_state_checks_and_defaults(cls, rng):
    layer = cls(4, 6, 2, dtype=kfloat64)
    x = q(rng.standard_normal((3, 5, 4)))
    out, hn = layer(x)
    assert out.shape == [3, 5, 6] and hn.shape == [2, 3, 6] and out.dtype == kfloat64
    out0, hn0 = layer(x, q(np.zeros((2, 3, 6))))
    np.testing.assert_array_equal(out.to_numpy(), out0.to_numpy())
    np.testing.assert_array_equal(out.to_numpy()[:, -1], hn.to_numpy()[-1])
    with pytest.raises(AssertionError):
        layer(x, q(np.zeros((3, 2, 6))))
    with pytest.raises(ValueError):
        layer(q(np.zeros((3, 4))))
    layer.batch_first = 1  # a truthy flag reads the input batch-major
    np.testing.assert_array_equal(layer(x)[0].to_numpy(), out.to_numpy())
    packed = (Dynamic_GRU if cls is GRU else Dynamic_RNN)(4, 6, 2, dtype=kfloat64)
    seq = tensor.pack_pad_sequence(x, [5, 5, 5], batch_first=True)
    out_p, hn_p = packed(seq)
    assert out_p.data.dtype == kfloat64 and hn_p.shape == [2, 3, 6]
    with pytest.raises(AssertionError):
        packed(seq, q(np.zeros((2, 2, 6))))


# inputs and initial states of another dtype than a float32 layer's parameters: a complex input ran
# the recurrence in complex numbers over the real weights (a complex output, where the torch backend
# refused), a float64 one failed inside a product with an AssertionError
_OTHER_DTYPES = {
    "complex input": (np.complex64, None),
    "float64 input": (np.float64, None),
    "integer input": (np.int64, None),
    "complex init_states": (np.float32, np.complex64),
    "float64 init_states": (np.float32, np.float64),
}


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("cls", [GRU, RNN, Dynamic_GRU, Dynamic_RNN])
@pytest.mark.parametrize("dtypes", list(_OTHER_DTYPES.values()), ids=list(_OTHER_DTYPES))
def test_input_or_states_of_another_dtype_are_refused(backend, cls, dtypes):
    x_dtype, h_dtype = dtypes
    set_backend(backend)
    try:
        layer = cls(4, 6, 2)

        def given(dtype):
            x = QTensor(np.ones((3, 5, 4)).astype(dtype))
            return tensor.pack_pad_sequence(x, [5, 4, 2], batch_first=True) if cls in (Dynamic_GRU, Dynamic_RNN) else x

        h0 = None if h_dtype is None else QTensor(np.zeros((2, 3, 6)).astype(h_dtype))
        with pytest.raises(TypeError, match="for parameters of dtype"):
            layer(given(x_dtype), h0)
        layer(given(np.float32), QTensor(np.zeros((2, 3, 6), np.float32)))  # the layer's own dtype runs
    finally:
        set_backend("pytavlo-ad")


def test_initial_states_of_another_shape_are_refused_when_assertions_are_off():
    """Under `python -O` too: states of one row would be broadcast to the batch, states of more layers
    cut to the layers, both silently."""
    import pathlib
    import subprocess
    import sys

    code = """
import numpy as np
from pytavlo.nn.gru import GRU
from pytavlo.nn.rnn import RNN
from pytavlo.tensor import QTensor
x = QTensor(np.ones((3, 5, 4), dtype=np.float32))
for cls in (GRU, RNN):
    for shape in ((2, 1, 6), (4, 3, 6)):
        try:
            cls(4, 6, 2)(x, QTensor(np.zeros(shape, dtype=np.float32)))
            print("taken", cls.__name__, shape)
        except AssertionError as e:
            print(e)
"""
    root = pathlib.Path(__file__).resolve().parents[2]
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, cwd=root, timeout=120)
    assert out.returncode == 0, out.stderr
    want = ["init_states must have shape [2, 3, 6], got " + s for s in ("[2, 1, 6]", "[4, 3, 6]")] * 2
    assert out.stdout.splitlines() == want, out.stdout


def test_one_step_bidirectional_halves_equal_final_states(rng):
    g = GRU(3, 4, 2, batch_first=False, bidirectional=True, dtype=kfloat64)
    out, hn = g(q(rng.standard_normal((1, 2, 3))))
    o = out.to_numpy()[0]
    np.testing.assert_array_equal(o[:, :4], hn.to_numpy()[2])
    np.testing.assert_array_equal(o[:, 4:], hn.to_numpy()[3])


@pytest.mark.parametrize("layer", [GRU(3, 2, dtype=kfloat64), GRU(3, 2, use_bias=False, dtype=kfloat64),
                                   RNN(3, 2, nonlinearity="tanh", dtype=kfloat64)], ids=["gru", "gru-nobias", "rnn"])
def test_cell_gradients_match_finite_differences(layer, rng):
    from pytavlo.tensor import to_tensor
    from tests.gradcheck import check_grad

    def step(x, h, *w):
        return layer._step(to_tensor(x), to_tensor(h), [to_tensor(p) for p in w]).data

    ws = [rng.standard_normal(p.shape) for p in layer._flat_weights]
    check_grad(step, [rng.standard_normal((2, 3)), rng.standard_normal((2, 2))] + ws)


# The native backend runs each direction of each layer over the whole sequence as one op; the
# per-step road (taken when no dtype qualifies for the op) is the reference for the values and every
# gradient, and the op itself is checked against finite differences.
def _run_gru(layer, xs, h0, w_out, w_hn):
    x, h = q(xs, True), q(h0, True)
    out, hn = layer(x, h)
    ((out * q(w_out)).sum() + (hn * q(w_hn)).sum()).backward()
    grads = [p.grad.to_numpy().copy() for p in layer._flat_weights]
    for p in layer._flat_weights:
        p.zero_grad()
    return [out.to_numpy(), hn.to_numpy(), x.grad.to_numpy(), h.grad.to_numpy()] + grads


# (the last case has states large enough for the op's elementwise passes to split over threads)
@pytest.mark.parametrize("dtype, L, bias, bidir, batch_first, T, B, F, H", [
    ("float32", 1, True, False, True, 7, 5, 3, 9),
    ("float32", 2, True, True, False, 7, 5, 3, 9),
    ("float32", 3, False, True, True, 7, 5, 3, 9),
    ("float64", 2, True, True, True, 7, 5, 3, 9),
    ("float64", 1, False, False, False, 7, 5, 3, 9),
    ("float64", 2, True, False, True, 1, 1, 2, 1),
    ("float64", 1, True, True, False, 3, 131, 2, 520),
])
def test_sequence_op_matches_the_per_step_road(dtype, L, bias, bidir, batch_first, T, B, F, H, rng, monkeypatch):
    from pytavlo.dtype import kfloat32

    D = 2 if bidir else 1
    layer = GRU(F, H, L, batch_first, bias, bidir, kfloat32 if dtype == "float32" else kfloat64)
    xs = rng.standard_normal((B, T, F) if batch_first else (T, B, F)).astype(dtype)
    h0 = rng.standard_normal((L * D, B, H)).astype(dtype)
    w_out = rng.standard_normal((B, T, D * H) if batch_first else (T, B, D * H)).astype(dtype)
    w_hn = rng.standard_normal((L * D, B, H)).astype(dtype)

    calls = []
    run = gru_mod.global_backend.gru_sequence
    monkeypatch.setattr(gru_mod.global_backend, "gru_sequence", lambda *a: calls.append(a[3]) or run(*a),
                        raising=False)
    fused = _run_gru(layer, xs, h0, w_out, w_hn)
    assert sorted(calls) == sorted([False, True][:D] * L)
    monkeypatch.setattr(gru_mod, "_FUSED_DTYPES", ())
    per_step = _run_gru(layer, xs, h0, w_out, w_hn)
    assert len(calls) == L * D
    tol = dict(rtol=2e-5, atol=2e-6) if dtype == "float32" else dict(rtol=1e-11, atol=1e-13)
    for a, b in zip(fused, per_step, strict=True):
        assert a.dtype == np.dtype(dtype)
        np.testing.assert_allclose(a, b, **tol)


@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("bias", [True, False])
def test_sequence_op_gradients_match_finite_differences(reverse, bias, rng):
    from tests.gradcheck import ad, check_grad

    T, B, D, H = 3, 2, 3, 4
    shapes = [(T, B, D), (B, H)] + [(D, H)] * 3 + [(H, H)] * 3 + ([(H,)] * 6 if bias else [])
    check_grad(lambda x, h, *w: ad.gru_sequence(x, h, list(w), reverse), [rng.standard_normal(s) for s in shapes])


def _op_args(T=2, B=3, D=4, H=5, dtype=np.float64):
    shapes = [(T, B, D), (B, H)] + [(D, H)] * 3 + [(H, H)] * 3 + [(H,)] * 6
    return [np.zeros(s, dtype) for s in shapes]


@pytest.mark.parametrize("change, error", [
    (lambda a: a.__setitem__(0, np.zeros((2, 3))), ValueError),            # input not [T, B, D]
    (lambda a: a.__setitem__(1, np.zeros((4, 5))), ValueError),            # state of another batch
    (lambda a: a.__setitem__(3, np.zeros((4, 6))), ValueError),            # input-side weight too wide
    (lambda a: a.__setitem__(6, np.zeros((5, 4))), ValueError),            # hidden-side weight not [H, H]
    (lambda a: a.__setitem__(13, np.zeros((4,))), ValueError),             # a bias of another size
    (lambda a: a.pop(), ValueError),                                       # 11 parameters
    (lambda a: a.__setitem__(4, a[4].astype(np.float32)), TypeError),     # mixed dtypes
    (lambda a: a.__setitem__(0, a[0].astype(np.complex128)), TypeError),  # complex input
])
def test_sequence_op_rejects_operands_that_do_not_fit(change, error):
    from tests.gradcheck import CoreTensor, ad

    args = _op_args()
    change(args)
    ts = [CoreTensor(np.ascontiguousarray(a), None, -1) for a in args]
    with pytest.raises(error):
        ad.gru_sequence(ts[0], ts[1], ts[2:], False)


def test_writing_the_input_after_the_forward_is_caught(rng):
    layer = GRU(3, 4, batch_first=False, dtype=kfloat64)
    x = q(rng.standard_normal((5, 2, 3)))
    out, _ = layer(x)
    x.fill_(0.0)
    with pytest.raises(RuntimeError):
        out.sum().backward()
