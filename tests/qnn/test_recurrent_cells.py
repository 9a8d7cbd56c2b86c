"""The quantum recurrent layers QLSTM, QGRU, QRNN and their cell circuits."""
import numpy as np
import pytest

from pytavlo.dtype import kfloat64
from pytavlo.nn import Linear, Module
from pytavlo.nn.loss import MeanSquaredError
from pytavlo.optim import Adam
from pytavlo.qnn._recurrent_cells import CellCircuit, initial_state
from pytavlo.qnn.qgru import QGRU
from pytavlo.qnn.qgru.circuit import CirCuit_QGRU
from pytavlo.qnn.qlstm import QLSTM
from pytavlo.qnn.qlstm.circuit import CirCuit_QLSTM
from pytavlo.qnn.qrnn import QRNN
from pytavlo.qnn.qrnn.circuit import CirCuit_QRNN
from pytavlo.tensor import QTensor, no_grad
from pytavlo.utils.initializer import set_random_seed
from tests.gradcheck import check_module_grad

LAYERS = [QLSTM, QGRU, QRNN]


def _x(*shape, seed=0):
    return QTensor(np.random.default_rng(seed).standard_normal(shape).astype(np.float32))


def _hidden(cls, out):
    """(sequence, final hidden state) of a layer's result."""
    seq, state = out
    return seq, (state[0] if cls is QLSTM else state)


@pytest.mark.parametrize("cls, args, shape, out_shape", [
    (QLSTM, (4, 4, 4, 20, True), (3, 5, 4), [3, 5, 20]),
    (QGRU, (8, 8, 4, 4, True), (1, 1, 4), [1, 1, 4]),
    (QRNN, (8, 8, 4, 4, True), (1, 1, 4), [1, 1, 4]),
    (QLSTM, (4, 0, 3, 5, True), (2, 4, 3), [2, 4, 5]),
    (QGRU, (4, -1, 3, 5, True), (2, 4, 3), [2, 4, 5]),
    (QRNN, (4, 0, 3, 5, True), (2, 4, 3), [2, 4, 5]),
    (QGRU, (4, 2, 3, 5, False), (4, 2, 3), [2, 4, 5]),
])
def test_shapes_and_last_step(cls, args, shape, out_shape):
    layer = cls(*args)
    seq, h = _hidden(cls, layer(_x(*shape)))
    assert seq.shape == out_shape
    assert h.shape == [out_shape[0], out_shape[2]]
    np.testing.assert_array_equal(seq.to_numpy()[:, -1], h.to_numpy())
    if cls is QLSTM:
        assert layer(_x(*shape))[1][1].shape == h.shape


@pytest.mark.parametrize("cls, quantum, classical", [
    (QLSTM, ["clayer_in", "VQC_forget", "VQC_input", "VQC_update", "VQC_output", "clayer_out"],
     ["VQC_forget", "VQC_input", "VQC_update", "VQC_output"]),
    (QGRU, ["clayer_in", "VQC_reset", "VQC_update", "VQC_output", "clayer_out"],
     ["VQC_reset", "VQC_update", "VQC_output"]),
    (QRNN, ["clayer_in", "VQC_hidden", "clayer_out"], ["VQC_hidden"]),
])
def test_children_and_defaults(cls, quantum, classical):
    layer = cls(8)
    assert (layer.n_qubits, layer.num_of_qubits, layer.input_size, layer.hidden_size, layer.concat_size,
            layer.batch_first) == (4, 4, 100, 100, 200, True)
    assert list(layer._modules) == quantum
    assert [layer.clayer_in.weights.shape, layer.clayer_out.weights.shape] == [[4, 200], [100, 4]]
    circuit = {QLSTM: CirCuit_QLSTM, QGRU: CirCuit_QGRU, QRNN: CirCuit_QRNN}[cls]
    assert all(isinstance(layer._modules[name], circuit) for name in quantum[1:-1])
    flat = cls(8, 0, 3, 5)
    assert list(flat._modules) == classical
    assert all(isinstance(m, Linear) and m.weights.shape == [5, 8] for m in flat._modules.values())
    with pytest.raises(AttributeError):
        _ = flat.clayer_in


@pytest.mark.parametrize("cls", LAYERS)
def test_layouts_and_initial_states_agree(cls):
    set_random_seed(3)
    layer = cls(4, 2, 3, 5)
    x = _x(2, 4, 3)
    seq, h = _hidden(cls, layer(x))
    layer.batch_first = 1  # not the boolean True itself: sequence-first
    seq_t, h_t = _hidden(cls, layer(QTensor(np.swapaxes(x.to_numpy(), 0, 1).copy())))
    np.testing.assert_allclose(seq_t.to_numpy(), seq.to_numpy(), atol=1e-6)
    np.testing.assert_allclose(h_t.to_numpy(), h.to_numpy(), atol=1e-6)
    layer.batch_first = True
    h0 = np.random.default_rng(1).standard_normal((2, 2, 5)).astype(np.float32)

    def start(value):
        return (value, value) if cls is QLSTM else value

    zero = _hidden(cls, layer(x, start(QTensor(np.zeros((1, 2, 5), np.float32)))))[1]
    np.testing.assert_allclose(zero.to_numpy(), h.to_numpy(), atol=1e-6)
    stacked = _hidden(cls, layer(x, start(QTensor(h0))))[1]
    listed = _hidden(cls, layer(x, start([QTensor(h0[0])])))[1]
    np.testing.assert_allclose(listed.to_numpy(), stacked.to_numpy(), atol=1e-6)
    assert not np.allclose(stacked.to_numpy(), h.to_numpy())
    # nothing carried over from the calls before
    np.testing.assert_array_equal(_hidden(cls, layer(x))[1].to_numpy(), h.to_numpy())


@pytest.mark.parametrize("cls", LAYERS)
def test_bad_inputs(cls):
    layer = cls(4, 2, 3, 5)
    with pytest.raises(ValueError, match="no time steps"):
        layer(QTensor(np.zeros((2, 0, 3), np.float32)))
    with pytest.raises(ValueError, match="unpack"):
        layer(QTensor(np.zeros((2, 3), np.float32)))
    with pytest.raises(IndexError):
        layer(_x(2, 4, 3), ([], []) if cls is QLSTM else [])


@pytest.mark.parametrize("cls", LAYERS)
@pytest.mark.parametrize("shape", [(2, 5), (1, 1, 5), (1, 2, 1), (1, 2, 6)])
def test_initial_states_of_another_shape_are_refused(cls, shape):
    # the cell state of QLSTM enters a step only elementwise: a [2, 5] entry (its row 0), [1, 5] or
    # [2, 1] was broadcast over the batch or the hidden units and the layer ran on
    layer = cls(4, 2, 3, 5)
    x = _x(2, 4, 3)
    good = QTensor(np.zeros((1, 2, 5), np.float32))
    bad = _x(*shape, seed=4)
    states = [(good, bad), (bad, good)] if cls is QLSTM else [bad]
    for state in states:
        with pytest.raises(ValueError, match=r"initial state .* \[2, 5\], got an entry of shape"):
            layer(x, state)


def test_zero_state_follows_the_input():
    x = QTensor(np.zeros((2, 3, 1)), dtype=kfloat64)
    h = initial_state(None, x, 2, 4)
    assert (h.shape, h.dtype, h.device) == ([2, 4], kfloat64, x.device)


@pytest.mark.parametrize("cls", [CirCuit_QLSTM, CirCuit_QGRU, CirCuit_QRNN])
def test_cell_circuit(cls):
    circuit = cls(5, 3)
    assert isinstance(circuit, CellCircuit) and circuit.weights.shape == [5]
    out = circuit(_x(4, 3)).to_numpy()
    assert out.shape == (4, 3) and np.all(np.abs(out) <= 1 + 1e-6)
    # an input wider than the wire count folds onto the wires; every column counts
    wide = _x(4, 7).to_numpy()
    changed = wide.copy()
    changed[:, 6] += 1.0
    assert circuit(QTensor(wide)).shape == [4, 3]
    assert not np.allclose(circuit(QTensor(changed)).to_numpy(), circuit(QTensor(wide)).to_numpy())
    for bad in [(0, 3), (3, 0), (2.5, 3)]:
        with pytest.raises(ValueError, match="positive integer"):
            cls(*bad)


@pytest.mark.parametrize("cls", LAYERS)
def test_gradients_match_finite_differences(cls):
    set_random_seed(5)
    layer = cls(3, 2, 2, 2)
    x = QTensor(np.random.default_rng(2).uniform(-1, 1, (2, 3, 2)).astype(np.float32), requires_grad=True)
    check_module_grad(lambda: layer(x)[0], layer.parameters() + [x])


def _run_on(backend, cls, batch_first, weights, x):
    """(sequence, gradients of its sum by the weights and the input) of a layer made under `backend`
    with the given weights."""
    from pytavlo.backends import set_backend

    set_backend(backend)
    try:
        layer = cls(3, 2, 2, 3, batch_first)
        params = list(layer.parameters())
        inp = QTensor(x, requires_grad=True)
        for p, w in zip(params, weights, strict=True):
            with no_grad():
                if backend == "torch":
                    p.data.copy_(QTensor(w).data)
                else:
                    p._copy_c_data_from(QTensor(w))
        seq = layer(inp)[0]
        seq.sum().backward()

        def values(t):
            return np.asarray(t.to_numpy() if hasattr(t, "to_numpy") else t.detach().numpy())

        return values(seq), [values(g) for g in [p.grad for p in params] + [inp.grad]]
    finally:
        set_backend("pytavlo-ad")


@pytest.mark.parametrize("batch_first", [True, False])
@pytest.mark.parametrize("cls", LAYERS)
def test_layers_under_the_torch_backend_equal_the_native(cls, batch_first):
    rng = np.random.default_rng(8)
    shapes = [tuple(p.shape) for p in cls(3, 2, 2, 3, batch_first).parameters()]
    weights = [rng.uniform(-1, 1, shape).astype(np.float32) for shape in shapes]
    x = rng.uniform(-1, 1, (2, 4, 2) if batch_first else (4, 2, 2)).astype(np.float32)
    want, want_grads = _run_on("pytavlo-ad", cls, batch_first, weights, x)
    got, grads = _run_on("torch", cls, batch_first, weights, x)
    np.testing.assert_allclose(got, want, atol=1e-6)
    for g, w in zip(grads, want_grads, strict=True):
        np.testing.assert_allclose(g, w, atol=1e-5)


class _Predictor(Module):
    def __init__(self, cls):
        super().__init__()
        self.rnn = cls(4, 2, 1, 4)
        self.head = Linear(4, 1)

    def forward(self, x):
        state = self.rnn(x)[1]
        return self.head(state[0] if isinstance(state, tuple) else state)


@pytest.mark.parametrize("cls", LAYERS)
def test_learns_next_step_of_a_sine(cls):
    steps, n = 5, 24
    s = np.sin(np.linspace(0, 4 * np.pi, n + steps + 1))
    x = QTensor(np.stack([s[i:i + steps] for i in range(n)])[:, :, None].astype(np.float32))
    y = s[steps:steps + n, None].astype(np.float32)
    set_random_seed(1)
    model = _Predictor(cls)

    def mse():
        with no_grad():
            return float(np.mean((model(x).to_numpy() - y) ** 2))

    initial = mse()
    opt = Adam(model.parameters(), lr=0.05)
    loss = MeanSquaredError()
    for _ in range(40):
        opt.zero_grad()
        loss(QTensor(y), model(x)).backward()
        opt.step()
    assert mse() <= 0.3 * initial
