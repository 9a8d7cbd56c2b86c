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
                                      ((2, kcomplex64, None), TypeError)])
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


@pytest.mark.parametrize("n,batch", [(40, 1), (64, 1), (20, 2 ** 40)])
def test_states_larger_than_the_machine_are_refused_by_size(n, batch):
    text = f"{n} qubits with batch {batch} in kcomplex128 take {batch * 16 * 2 ** n} bytes"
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
