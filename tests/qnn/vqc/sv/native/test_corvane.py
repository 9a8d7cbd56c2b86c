"""The native state-vector machine: states, switches, the parameter registry and circuit text."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.nn import Parameter
from pytavlo.qnn.vqc import Corvane as ExportedCorvane
from pytavlo.qnn.vqc.sv.native import corvane as cv
from pytavlo.tensor import QTensor
from pytavlo.utils.initializer import quantum_uniform


def test_construction_and_reset():
    qm = cv.Corvane(3)
    assert ExportedCorvane is cv.Corvane and isinstance(qm, cv.AbstractCorvane)
    assert ((qm.num_wires, qm.dtype, qm._kittering, qm.save_ir, qm._tn_cir, qm.batch_size)
            == (3, kcomplex64, "", False, None, 1))
    qm.op_history.append({"name": "rx"})
    qm.reset_states(4)
    s = qm.states.to_numpy()
    assert s.shape == (4, 2, 2, 2) and qm.get_states() is qm.states
    np.testing.assert_array_equal(s.reshape(4, -1), np.eye(8)[[0, 0, 0, 0]])
    assert qm.op_history == [] and qm.haldenir_str_list == ["QINIT 3\nCREG 3\n"] * 4
    assert cv.Corvane(1, dtype=kcomplex128).states.dtype == kcomplex128
    assert cv.Corvane(2, kittering="adjoint").get_enable_decompose() is True


@pytest.mark.parametrize("args,exc", [((0,), ValueError), (("3",), TypeError), ((2, 6), ValueError),
                                      ((2, kcomplex64, None), TypeError),
                                      # a gradient mode the machine has not: backpropagation in disguise
                                      ((2, kcomplex64, "Adjoint"), ValueError),
                                      ((2, kcomplex64, "parameter_shift"), ValueError)])
def test_construction_errors(args, exc):
    with pytest.raises(exc):
        cv.Corvane(*args)


def test_switches_and_overrides():
    qm = cv.Corvane(1)
    for get, put in [("get_just_defined", "set_just_defined"), ("get_save_op_history_flag", "set_save_op_history_flag"),
                     ("get_enable_decompose", "set_enable_decompose"), ("get_in_qadjoint", "set_in_qadjoint"),
                     ("get_if_op_within_measure_proc", "set_if_op_within_measure_proc")]:
        held = getattr(qm, get)()
        getattr(qm, put)(True)
        assert getattr(qm, get)() is True
        getattr(qm, put)(held)
        assert getattr(qm, get)() == held
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    with cv.not_just_define_op(), cv.not_save_op_history():
        assert not qm.get_just_defined() and not qm.get_save_op_history_flag()
    assert qm.get_just_defined() and qm.get_save_op_history_flag()
    with pytest.raises(KeyError):
        with cv.not_save_op_history():
            raise KeyError("x")
    assert qm.get_save_op_history_flag() and cv.get_just_return_ops() is False


def test_parameter_registry():
    qm = cv.Corvane(2)
    qm.reset_states(4)
    assert qm.add_params_infos(None) is None and qm.total_params == 0 and qm.params_dict == {}
    w = Parameter([1, 3], initializer=quantum_uniform)
    qm.add_train_params_indice(w)
    qm.add_params_infos(w)
    (key, rec), = qm.params_dict.items()
    assert rec["value"].shape == [4, 3] and key == id(rec["value"]) and key != id(w)
    assert (rec["total_params"], rec["total_train_params"], rec["params_num"], rec["input_or_w"]) == (2, 2, 3, "param")
    x = QTensor(np.zeros((1, 2), np.float32))
    qm.add_train_params_indice(x)
    qm.add_params_infos(x)
    rec = list(qm.params_dict.values())[-1]
    assert (qm.total_params, qm.total_train_params, rec["total_params"], rec["total_train_params"]) == (5, 3, 4, 2)
    assert rec["input_or_w"] == "input" and qm.train_params_indices == {0, 1, 2}
    same = QTensor(np.zeros((4, 1), np.float32))
    qm.add_params_infos(same)
    assert id(same) in qm.params_dict
    with pytest.raises(AssertionError, match="params ndim should be 2, got 1"):
        qm.add_params_infos(QTensor(np.zeros(3, np.float32)))


def test_failed_broadcast_leaves_the_counts():
    qm = cv.Corvane(1)
    qm.reset_states(4)
    with pytest.raises(ValueError, match="cannot be expanded"):
        qm.add_params_infos(QTensor(np.zeros((3, 1), np.float32)))
    with pytest.raises(ValueError, match="cannot be expanded"):
        qm.add_params_infos(QTensor(np.zeros((2, 1), np.float32)))
    assert (qm.total_params, qm.total_train_params, qm.params_dict) == (0, 0, {})


def test_return_op_list_nests_and_restores_after_an_error():
    assert cv.get_just_return_ops() is False
    with cv.return_op_list():
        assert cv.get_just_return_ops() is True
        with pytest.raises(KeyError):
            with cv.return_op_list():
                raise KeyError("x")
        assert cv.get_just_return_ops() is True
    assert cv.get_just_return_ops() is False


@pytest.mark.parametrize("n,batch", [(40, 1), (64, 1), (20, 2 ** 40), (4096, 1), (4097, 1), (2 ** 40, 1), (2 ** 62, 1)])
def test_states_larger_than_the_machine_are_refused_by_size(n, batch):
    # 2**40 wires took minutes of making 2 ** n (a Python integer of 2**40 bits) and then failed to print it
    size = f"{batch * 16 * 2 ** n}" if n <= 4096 else f"{batch} x 16 x 2\\*\\*{n}"
    text = f"{n} qubits with batch {batch} in kcomplex128 take {size} bytes"
    with pytest.raises(MemoryError, match=text):
        cv.Corvane(n, dtype=kcomplex128).reset_states(batch)


def test_reset_states_sets_every_row_to_the_zero_basis_state():
    q = cv.Corvane(3, dtype=kcomplex128)
    q.reset_states(4)
    s = q.states.to_numpy().reshape(4, -1)
    assert q.states.dtype == kcomplex128 and s.shape == (4, 8)
    np.testing.assert_array_equal(s, np.eye(1, 8, dtype=complex).repeat(4, 0))


@pytest.mark.parametrize("machine_dtype,state_dtype", [(kcomplex128, kcomplex64), (kcomplex64, kcomplex128)],
                         ids=["complex128-machine", "complex64-machine"])
def test_set_states_keeps_the_machines_precision(machine_dtype, state_dtype):
    from pytavlo.qnn.vqc import Probability, rx

    np_type = {kcomplex64: np.complex64, kcomplex128: np.complex128}
    start = np.array([0.6, 0.0, 0.0, 0.8j]).reshape(1, 2, 2)
    q = cv.Corvane(2, dtype=machine_dtype)
    before = q.states
    # a state of the other precision is refused and leaves the states as they were
    with pytest.raises(TypeError, match="set_states: the machine's states are"):
        q.set_states(QTensor(start.astype(np_type[state_dtype]), dtype=state_dtype))
    assert q.states is before
    # one of the machine's own precision is taken, and the circuit after it keeps that precision
    q.set_states(QTensor(start.astype(np_type[machine_dtype]), dtype=machine_dtype))
    rx(q_machine=q, wires=0, params=QTensor(np.array([[0.3]]).astype(np_type[machine_dtype]).real))
    assert q.states.dtype == machine_dtype
    c, s = np.cos(0.15), np.sin(0.15)
    want = np.abs(np.array([c * 0.6, -s * 0.8, -1j * s * 0.6, c * 0.8j])) ** 2
    got = Probability(wires=[0, 1])(q).to_numpy()[0]
    np.testing.assert_allclose(got, want, atol=1e-6 if machine_dtype is kcomplex64 else 1e-14)


@pytest.mark.parametrize("module", ["pytavlo.qnn.vqc.common._chemistry", "pytavlo.qnn.vqc.common.vantorel.orvalith"])
def test_string_annotations_resolve(module):
    import importlib
    import inspect
    import typing

    mod = importlib.import_module(module)
    checked = 0
    for obj in vars(mod).values():
        f = getattr(obj, "__wrapped__", obj)
        if inspect.isfunction(f) and f.__module__ == mod.__name__ and f.__annotations__:
            typing.get_type_hints(f)
            inspect.signature(f, eval_str=True)
            checked += 1
    assert checked > 0


def _ry_cnot_rx_expectations(theta, start):
    """<Z0 Z1 + 0.3 X0> after RY(theta[0]) on wire 0, CNOT 0->1 and RX(theta[1]) on wire 1, per row of
    the [batch, 4] NumPy states `start`."""
    c, s = np.cos(theta[0] / 2), np.sin(theta[0] / 2)
    ry = np.array([[c, -s], [s, c]])
    c, s = np.cos(theta[1] / 2), np.sin(theta[1] / 2)
    rx = np.array([[c, -1j * s], [-1j * s, c]])
    cnot = np.eye(4)[[0, 1, 3, 2]]
    u = np.kron(np.eye(2), rx) @ cnot @ np.kron(ry, np.eye(2))
    out = start @ u.T
    obs = np.diag([1.0, -1, -1, 1]) + 0.3 * np.kron([[0, 1], [1, 0]], np.eye(2))
    return np.einsum("bi,ij,bj->b", out.conj(), obs, out).real


@pytest.mark.parametrize("kittering", ["", "adjoint"], ids=["backprop", "adjoint"])
def test_set_states_starts_the_run_anew_from_the_states_given(kittering):
    # A gate before `set_states` acts on states that are then replaced: neither its effect nor its
    # parameter may reach the outputs or the gradients. The adjoint mode's measurement replays the
    # run's records from the machine's states, so a record kept from before the replacement was
    # applied to the new states (wrong values and a gradient for the overwritten angle). Batches of
    # different sizes in turn, each row a random state, against NumPy and central differences.
    from pytavlo.nn import Module
    from pytavlo.qnn.vqc import CNOT, RX, RY, Orvalith
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
    from pytavlo.tensor import sums

    theta = [0.7, -0.4]

    class Model(Module):
        def __init__(self):
            super().__init__()
            self.qm = cv.Corvane(2, dtype=kcomplex128, kittering=kittering)
            kw = dict(has_params=True, trainable=True, dtype=kcomplex128)
            self.lost = RX(wires=0, init_params=np.array([[1.1]]), **kw)
            self.g1 = RY(wires=0, init_params=np.array([[theta[0]]]), **kw)
            self.g2 = RX(wires=1, init_params=np.array([[theta[1]]]), **kw)
            self.cnot = CNOT(wires=[0, 1])
            self.measure = Orvalith(obs={"Z0 Z1": 1.0, "X0": 0.3})

        def forward(self, x, start):
            self.qm.reset_states(start.shape[0])
            self.lost(q_machine=self.qm)
            self.qm.set_states(start)
            self.g1(q_machine=self.qm)
            self.cnot(q_machine=self.qm)
            self.g2(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    circuit = Model()
    model = PellanceAdjoint(circuit) if kittering else circuit
    rng = np.random.default_rng(5)
    eps = 1e-6
    for batch in (2, 1, 3):
        start = rng.standard_normal((batch, 4)) + 1j * rng.standard_normal((batch, 4))
        start /= np.linalg.norm(start, axis=1, keepdims=True)
        out = model(QTensor(np.zeros((batch, 1))), QTensor(start.reshape(batch, 2, 2)))
        np.testing.assert_allclose(out.to_numpy().reshape(-1), _ry_cnot_rx_expectations(theta, start), atol=1e-12)
        sums(out).backward()
        lost = circuit.lost.params.grad
        assert lost is None or not np.any(lost.to_numpy()), "the overwritten gate got a gradient"
        for k, gate in enumerate((circuit.g1, circuit.g2)):
            up, down = list(theta), list(theta)
            up[k] += eps
            down[k] -= eps
            want = (_ry_cnot_rx_expectations(up, start).sum() - _ry_cnot_rx_expectations(down, start).sum()) / (2 * eps)
            np.testing.assert_allclose(gate.params.grad.to_numpy().reshape(-1), [want], atol=1e-7)
        circuit.zero_grad()


def test_set_states_takes_the_batch_of_the_states_given():
    # the rows of the given states are the machine's batch: one circuit text per row, each with its
    # own angle, and a one-row parameter broadcast to every row
    from pytavlo.qnn.vqc import ry

    q = cv.Corvane(2, save_ir=True)
    q.reset_states(1)
    q.set_states(QTensor(np.eye(1, 4, dtype=np.complex64).repeat(3, 0).reshape(3, 2, 2)))
    assert q.batch_size == 3
    ry(q_machine=q, wires=0, params=QTensor(np.array([[0.5], [1.5], [2.5]], dtype=np.float32)))
    assert [t.splitlines()[-1] for t in q.haldenir_str_list] == ["ry q[0],(0.5)", "ry q[0],(1.5)", "ry q[0],(2.5)"]


def test_a_reset_that_fails_to_allocate_leaves_the_machine_as_it_was(monkeypatch):
    # the batch size goes with the states: a reset whose states cannot be made must not leave a
    # machine that counts the new batch while it holds the old rows (and the old run's records)
    from pytavlo.qnn.vqc import ry

    q = cv.Corvane(2, save_ir=True)
    q.reset_states(2)
    ry(q_machine=q, wires=0, params=QTensor(np.array([[0.5]], dtype=np.float32)))
    before = q.states.to_numpy()

    def out_of_memory(*args):
        raise MemoryError("std::bad_alloc")

    monkeypatch.setattr(cv._core.tavlo, "_zero_states", out_of_memory)
    with pytest.raises(MemoryError):
        q.reset_states(5)
    assert q.batch_size == 2 and len(q.haldenir_str_list) == 2
    np.testing.assert_array_equal(q.states.to_numpy(), before)
