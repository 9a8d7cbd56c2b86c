"""Quantum operation base classes: construction, forward dispatch, decomposition, parameters,
matrices and the state encoder."""

import numpy as np
import pytest

from pytavlo.dtype import C_DTYPE, D_DTYPE, F_DTYPE, BF_DTYPE, Z_DTYPE, kcomplex128, kfloat32, kfloat64
from pytavlo.nn import Parameter
from pytavlo.qnn.vqc.common import silbane as sb
from pytavlo.qnn.vqc.common import tymbrel as tb
from pytavlo.qnn.vqc.common.utils import _default_apply_operation
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor


def record_call(log):
    def gate_fn(q_machine, wires, params=None, use_dagger=False, **kw):
        log.append((list(wires), params, use_dagger, kw))
        if params is not None and params.ndim == 1:
            params = params.reshape([-1, 1])
        mat = tb.paulix_matrix(kfloat32)
        if params is not None:
            params = params[:, 0:1]  # one angle drives the stand-in rotation
            mat = tb.rx_matrix
        q_machine.states = _default_apply_operation(None, "rx", mat, q_machine, list(wires)[-1:], params, use_dagger,
                                                    q_machine.states)
        q_machine.op_history.append({"name": "rx"})
    return gate_fn


def make_gate(base=sb.Operation, num_params=1, num_wires=1, name="RXLike", log=None, decomp=None):
    attrs = {"num_params": num_params, "num_wires": num_wires,
             "func": staticmethod(record_call(log if log is not None else []))}
    attrs["_matrix"] = classmethod(lambda cls, p: tb.rx_matrix(p))
    if decomp is not None:
        attrs["_get_decomp_ops"] = decomp
    return type(name, (base,), attrs)


@pytest.fixture
def log():
    return []


def test_tables_and_class_tree():
    assert len(sb.Operator.parameterized_ops) == 26 and "ControlledPhaseShift" not in sb.Operator.parameterized_ops
    assert sb.Operator.adjoint_basic_supported_ops == ["RX", "RY", "RZ", "PhaseShift", "U1"]
    assert len(sb.Operator.adjoint_decompose_supported_ops) == 18
    assert sb.Operator._TN_KEEP_DECOMPOSE == frozenset({"U2", "U3"})
    assert sb.Operator.dtype_mat_callable_dict == {C_DTYPE: tb.float_mat_dict, Z_DTYPE: tb.double_mat_dict}
    for cls in (sb.Observable, sb.Operation, sb.DiagonalOperation, sb.StateEncoder):
        cls()
    assert not isinstance(sb.Encoder(), sb.QModule)


def test_default_operator():
    op = sb.Operator()
    assert ((op.wires, op.dtype, op.has_params, op.trainable, op.params, op.params_type)
            == (None, C_DTYPE, False, False, None, "X"))
    assert repr(op) == "(Operator),wires(None),params(None),use_dagger(False)"
    op = sb.Operator(wires=0, control_values=[1])
    assert repr(op).startswith("(Operator),wires((0,))") and op.hyper_parameters == {"control_values": [1]}
    op.set_wires(2)
    assert op.wires == [2]
    op.use_merge_rotations = "yes"
    assert op.use_merge_rotations == "yes"


@pytest.mark.parametrize("given,want", [(None, C_DTYPE), (F_DTYPE, C_DTYPE), (BF_DTYPE, C_DTYPE), (D_DTYPE, Z_DTYPE),
                                        (C_DTYPE, C_DTYPE), (Z_DTYPE, Z_DTYPE)])
def test_dtype_pairing(given, want):
    assert sb.Operator(dtype=given).dtype == want


def test_parameters_at_construction():
    G = make_gate()
    with pytest.warns(UserWarning, match="If `trainable` is True, `has_params` should be True"):
        g = G(trainable=True)
    assert isinstance(g.params, Parameter) and g.params_type == "P" and g.has_params
    assert 0 <= g.params.to_numpy().item() < 2 * np.pi
    g = G(init_params=0.5)
    assert g.has_params and not g.trainable and np.allclose(g.params.to_numpy(), 0.5)
    g = G(init_params=QTensor(np.array([[0.2]])))
    assert g.dtype == Z_DTYPE and g.params.dtype == kfloat64
    g = G(init_params=QTensor(np.array([[0.2]], np.float32)), dtype=Z_DTYPE)
    assert g.params.dtype == kfloat64
    with pytest.raises(AttributeError):
        sb.Operator(has_params=True)


def test_trainable_needs_params_also_without_assertions():
    # the rule is a real check: it holds when the interpreter drops assertions (-O)
    import subprocess
    import sys

    code = ("import warnings; warnings.simplefilter('ignore');"
            "from pytavlo.qnn.vqc.common.silbane import Operation\n"
            "class G(Operation):\n    num_params = 1\n"
            "print(G(trainable=True).has_params)")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_forward_paths(log):
    G = make_gate(log=log)
    qm = Corvane(2)
    g = G(has_params=True, init_params=0.4, wires=0)
    g(q_machine=qm)
    wires, params, dagger, kw = log[-1]
    assert wires == [0] and params.shape == [1, 1] and dagger is False
    np.testing.assert_allclose(qm.states.to_numpy().reshape(-1)[[0, 2]], [np.cos(0.2), -1j * np.sin(0.2)], atol=1e-6)
    # parameters given at call time are converted to the machine's precision and kept
    qm3 = Corvane(1)
    qm3.reset_states(3)
    g(QTensor(np.array([0.1, 0.2, 0.3])), q_machine=qm3, wires=0)
    assert g.params.dtype == kfloat32 and g.params.shape == [3]
    assert isinstance(g.wires, list)
    # a machine given by position
    G(has_params=True, wires=0)(None, Corvane(1))


def test_forward_errors(log):
    G = make_gate(log=log)
    g = G(has_params=True, trainable=True, wires=0)
    for machine in (None, "qm"):
        with pytest.raises(AssertionError, match="needs to be specified in the Operator's forward\\(\\).got "):
            g(q_machine=machine)
    with pytest.raises(AssertionError, match="with trainable is True can't assign param"):
        g(QTensor(np.array([0.1])), q_machine=Corvane(1))
    with pytest.raises(AssertionError):
        g(q_machine=Corvane(2), wires=[0, 1])
    with pytest.raises(AssertionError, match=r"`has_params` should be set to `True` $"):
        G(wires=0)(q_machine=Corvane(1))
    qm = Corvane(1)
    qm.reset_states(4)
    with pytest.raises(AssertionError, match="params 3 is not compatible with q_machine states batch size 4"):
        G(has_params=True, wires=0)(QTensor(np.array([0.1, 0.2, 0.3])), q_machine=qm)
    G(has_params=True, wires=0)(QTensor(np.array([0.1])), q_machine=qm)
    with pytest.raises(ValueError, match="param dtype .* should be .*for Corvane with"):
        G(init_params=QTensor(np.array([[0.2]])), wires=0)(q_machine=Corvane(1))
    am = Corvane(1, kittering="adjoint")
    am.set_enable_decompose(False)
    with pytest.raises(AssertionError, match="q_machine._enable_decompose should be True"):
        G(has_params=True, wires=0)(q_machine=am)


@pytest.mark.parametrize("any_wires", [-1, __import__("enum").Enum("WiresEnum", {"AnyWires": -1}).AnyWires])
def test_any_wires_gates_take_wires_at_call_time(log, any_wires):
    G = make_gate(num_params=0, num_wires=any_wires, log=log, name="MultiThing")
    G(wires=[0])(q_machine=Corvane(3), wires=[0, 1, 2])
    assert log[-1][0] == [0, 1, 2]
    assert log[-1][1] is None  # no params keyword for a gate without parameters


def test_decomposed_execution(log):
    sub = make_gate(log=log, name="RX")

    def decomp(self):
        return [sub(has_params=True, init_params=0.1, wires=self.wires[0]),
                sub(has_params=True, init_params=0.2, wires=self.wires[1])]

    CRX = make_gate(num_wires=2, log=log, name="CRX", decomp=decomp)
    CRot = make_gate(num_params=3, num_wires=2, log=log, name="CRot")
    qm = Corvane(2, kittering="adjoint")
    qm.set_save_op_history_flag(True)
    g = CRX(has_params=True, init_params=0.7, wires=[0, 1])
    g(q_machine=qm)
    assert [rec.get("params_before_decompose") is g.params for rec in qm.op_history] == [True, True]
    assert all(np.allclose(rec["params_before_decompose"].to_numpy(), 0.7) for rec in qm.op_history)
    assert [w for w, *_ in log] == [[0], [1]]
    log.clear()
    CRX(has_params=True, init_params=0.7, wires=[0, 1], use_dagger=True)(q_machine=qm)
    assert [w for w, *_ in log] == [[1], [0]]
    with pytest.raises(RuntimeError, match=r"^Adjoint gradient mode only support Module consist of "
                                           r"\['RX', .*'RING_CNOT'\],got CRot$"):
        CRot(has_params=True, wires=[0, 1])(q_machine=qm)
    # outside adjoint mode with the switch on, CRot is applied whole
    qm2 = Corvane(2)
    qm2.set_enable_decompose(True)
    log.clear()
    CRot(has_params=True, wires=[0, 1])(q_machine=qm2)
    assert len(log) == 1


def test_reset_params_kinds():
    G = make_gate(num_params=3)
    g = G(has_params=True, trainable=True)
    p = g.params
    g.reset_params(True)
    assert g.params is p and np.allclose(p.to_numpy(), 1.0)
    g.reset_params([0.1, 0.2, 0.3])
    assert g.params is p and np.allclose(p.to_numpy(), [[0.1, 0.2, 0.3]])
    g.reset_params([[0.1, 0.2, 0.3]] * 4)
    assert g.params is not p and g.params.shape == [4, 3] and isinstance(g.params, Parameter)
    for bad in (np.zeros((2, 3)), np.zeros((1, 3))):
        with pytest.raises(ValueError, match="can not init params with "):
            g.reset_params(bad)
    with pytest.raises(ValueError, match="valid params shape for quantum gates should be"):
        g.reset_params(QTensor(np.zeros((2, 3, 1), np.float32)))
    with pytest.raises(ValueError, match="can not init params with "):
        G(has_params=True, trainable=True).reset_params(QTensor(np.float32(1.0)))
    buf = G(has_params=True)
    t = QTensor(np.zeros((5, 3), np.float32))
    buf.reset_params(t)
    assert buf.params is t
    assert sb._check_2dim_broadcastable([1, 3], [5, 3]) and not sb._check_2dim_broadcastable([2, 3], [5, 3])
    with pytest.raises(ValueError, match="init params shape for quantum gates should be"):
        sb._check_valid_batch_shape([3], [3])


def test_widening_validates_before_assigning():
    G = make_gate(num_params=2)
    g = G(has_params=True, trainable=True)
    before = g.params
    with pytest.raises(ValueError, match="init_from_tensor\\(\\) only accepts float or complex data type."):
        g.reset_params(QTensor(np.ones((3, 2), np.int32)))
    assert g.params is before and g.params.shape == [1, 2]


def test_matrix_dagger_and_coeff():
    G = make_gate()
    g = G(init_params=np.array([[0.3], [0.9]]), use_dagger=True, coeff=2j)
    m = tb.rx_matrix(g.params).to_numpy()
    np.testing.assert_allclose(g.matrix.to_numpy(), 2j * np.conj(np.swapaxes(m, 1, 2)), atol=1e-6)
    np.testing.assert_allclose(g.compute_matrix().to_numpy(), g.matrix.to_numpy())
    assert G(init_params=0.1).grad_method == "A" and make_gate(num_params=0)().grad_method is None
    assert sb.Operator().control_wires == [] and sb.Operator().basis is None
    with pytest.raises(NotImplementedError):
        _ = sb.Operator().matrix


def test_operation_derivative():
    G = make_gate()
    G.generator = lambda self: QTensor(np.diag([-0.5, 0.5]).astype(np.complex64))
    g = G(init_params=np.array([[0.3], [0.9], [1.1]]))
    out = sb.operation_derivative(g).to_numpy()
    want = np.einsum("ij,bjk->bik", 1j * np.diag([-0.5, 0.5]), g.matrix.to_numpy())
    np.testing.assert_allclose(out, want, atol=1e-6)
    G.generator = lambda self: QTensor(np.eye(4, dtype=np.complex64))
    with pytest.raises(ValueError, match="cannot be expanded"):
        sb.operation_derivative(G(init_params=0.3))


def test_state_encoder_worked_example():
    qm = Corvane(3)
    x = [3.2, -2, -2, 0.3, 12, 0.1, 2, -1]
    sb.StateEncoder()(QTensor(np.array(x, np.float32)), q_machine=qm)
    want = np.array(x) / np.sqrt(167.34)
    np.testing.assert_allclose(qm.states.to_numpy().reshape(-1), want, atol=1e-6)
    assert qm.states.shape == [1, 2, 2, 2]


def test_state_encoder_fill_batch_and_errors():
    qm = Corvane(2)
    qm.reset_states(4)
    enc = sb.StateEncoder()
    enc(QTensor(np.array([1.0, 1.0], np.float32)), q_machine=qm)
    np.testing.assert_allclose(qm.states.to_numpy().reshape(4, 4), [[2 ** -0.5, 2 ** -0.5, 0, 0]] * 4, atol=1e-6)
    assert enc.q_machine is qm and qm not in enc.modules()
    with pytest.raises(ValueError, match="input length should <= 2\\*\\* num_wires"):
        enc(QTensor(np.ones(5, np.float32)), q_machine=qm)
    with pytest.raises(AssertionError):
        enc(QTensor(np.ones(4)), q_machine=qm)  # float64 features on a complex64 machine
    with pytest.raises(ValueError, match="row of zeros"):
        enc(QTensor(np.array([[1, 0, 0, 0], [0, 0, 0, 0], [1, 1, 0, 0], [0, 1, 0, 0]], np.float32)), q_machine=qm)
    qm128 = Corvane(1, dtype=kcomplex128)
    enc(QTensor(np.array([3.0, 4.0])), q_machine=qm128)
    np.testing.assert_allclose(qm128.states.to_numpy().reshape(-1), [0.6, 0.8])


@pytest.mark.parametrize("gate, given", [
    ("RX", 0.3), ("RX", np.float64(0.3)), ("RX", 1), ("RX", [0.3]), ("RX", np.array([0.3])),
    ("U3", [0.1, 0.2, 0.3]), ("U3", np.array([[0.1, 0.2, 0.3]])),
])
def test_call_time_angles_may_be_numbers_lists_or_arrays(gate, given):
    # as the gate functions take them: the same state as the angles given as a tensor
    import pytavlo.qnn.vqc as vqc

    def run(params):
        qm = Corvane(2, dtype=kcomplex128)
        qm.reset_states(1)
        g = getattr(vqc, gate)(has_params=True, wires=1)
        g(q_machine=qm, params=params)
        return qm.states.to_numpy(), g.params

    want, _ = run(QTensor(np.asarray(given, dtype=np.float64)))
    got, kept = run(given)
    np.testing.assert_array_equal(got, want)
    assert kept.dtype == kfloat64


@pytest.mark.parametrize("given", ["0.3", True, [0.1, [0.2]], {"a": 1}])
def test_call_time_angles_that_are_no_numbers_are_refused(given):
    from pytavlo.qnn.vqc import RX

    with pytest.raises(TypeError, match="RX: params must be a tensor or real numbers"):
        RX(has_params=True, wires=0)(q_machine=Corvane(1), params=given)
