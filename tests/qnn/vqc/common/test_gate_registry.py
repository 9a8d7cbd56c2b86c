"""Every row of the gate registry resolves in every table built from it: the gate class and its
fields, the exports, the matrix tables, the name tables, the operation lists, the decomposition
rules, the gate function and what it records, and the circuit-text reader of the SDK stand-in."""
import numpy as np
import pytest

import pytavlo.qnn.vqc as vqc
from pymorsk3._engine import haldenir as sdk_text
from pymorsk3._engine import ops as sdk_ops
from pytavlo import backends
from pytavlo.dtype import kcomplex128
from pytavlo.native._cobbleth import Tavlo_Native_Impl_Backend
from pytavlo.qnn.vqc.common import _decompositions, _gate_registry as reg, brelvic, silbane, tymbrel, utils
from pytavlo.qnn.vqc.sv.common import helmish
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor

ROWS = reg.classes()
MAKE_ROWS = [r for r in ROWS if r.make]


def _id(row):
    return row.cls


@pytest.fixture(scope="module")
def lookup():
    return Tavlo_Native_Impl_Backend.op_class_dict()


@pytest.mark.parametrize("row", ROWS, ids=_id)
def test_row_resolves_in_every_table(row, lookup):
    cls = getattr(brelvic, row.cls)
    assert cls.__name__ == row.cls and issubclass(cls, getattr(silbane, row.base))
    assert cls.num_params == row.params and int(cls.num_wires) == row.wires
    assert vars(cls).get("basis") == row.basis and cls.__doc__ == row.doc
    if not row.cls.startswith("_"):
        assert getattr(vqc, row.cls) is cls
        assert cls.func is getattr(brelvic, row.func)
    for name in row.functions:
        assert getattr(vqc, name) is getattr(brelvic, name)
    for key, _ in row.names:
        assert lookup[key] is cls
    assert lookup[row.record] is cls
    if row.op_name:
        assert utils.op_name_dict[row.cls] == row.record
    else:
        assert row.cls not in utils.op_name_dict
    for key, fn in row.matrices.items():
        entry = tymbrel.float_mat_dict(key)
        assert (entry is getattr(tymbrel, fn)) if row.params else isinstance(entry, QTensor)
    in_list = row.cls in (silbane.Operator.parameterized_ops + silbane.Operator.non_parameterized_ops)
    assert in_list == (row.listed is not None)
    basic, decompose = silbane.Operator.adjoint_basic_supported_ops, silbane.Operator.adjoint_decompose_supported_ops
    kind = row.adjoint[0] if row.adjoint else None
    assert (row.cls in basic, row.cls in decompose) == (kind == "basic", kind == "decompose")
    if row.adjoint and row.adjoint[0] == "decompose":
        # the adjoint method decomposes it: the class has a rule of its own
        assert cls._get_decomp_ops is not silbane.Operator._get_decomp_ops
    if row.decomposition:
        assert cls._get_decomp_ops is getattr(_decompositions, row.decomposition)
    if row.rotation:
        assert brelvic._ROTATIONS[row.record] == row.rotation
    if row.generator:
        assert brelvic._RECORD_GENERATORS[row.record] == row.generator
    assert helmish._ANGLE_FREQUENCIES.get(row.record, ()) == row.freq
    assert len(row.freq) in (0, row.params)


@pytest.mark.parametrize("row", ROWS, ids=_id)
def test_recorded_name_is_read_by_the_sdk_circuit_text(row):
    name = row.record.upper()
    name = sdk_text.ALIASES.get(name, name)
    assert name in sdk_ops.GATES or name in sdk_text._COMPOSITE


@pytest.mark.parametrize("row", MAKE_ROWS, ids=_id)
def test_made_gate_function_records_its_row(row, lookup):
    qm = Corvane(max(row.wires, 1))
    qm.set_save_op_history_flag(True)
    params = QTensor(np.full((1, row.params), 0.3, dtype=np.float32)) if row.params else None
    wires = list(range(row.wires)) if row.wires > 1 else 0
    getattr(brelvic, row.func)(qm, wires, params)
    rec = qm.op_history[-1]
    assert rec["name"] == row.record and lookup[rec["name"]] is getattr(brelvic, row.cls)
    assert np.isclose(np.linalg.norm(qm.states.to_numpy()), 1.0, atol=1e-5)


def test_tables_have_one_entry_per_name():
    keys = [k for k, _, _ in tymbrel._TABLE_KEYS]
    assert len(keys) == len(set(keys)) == 54
    assert len(reg.lookup_names()) == 70  # the 64 names and aliases, and the six recorded-only names
    assert len(reg.exports()) == len(set(reg.exports()))
    assert len(reg.operation_list(True)) == 26 and len(reg.operation_list(False)) == 14
    assert reg.adjoint_list("basic") == ["RX", "RY", "RZ", "PhaseShift", "U1"]
    assert len(reg.adjoint_list("decompose")) == 18


def test_torch_backend_table_has_the_same_keys(lookup):
    from pytavlo.torch import _quantum_hooks

    assert list(_quantum_hooks._build_op_class_dict()) == list(lookup)
    assert list(backends.global_backend.op_class_dict()) == list(lookup)


def test_slots_must_be_contiguous():
    with pytest.raises(AssertionError, match="not 0..n-1"):
        reg._slotted([(0, "a"), (2, "b")])


PARAM_ROWS = [r for r in ROWS if r.params > 0 and not r.cls.startswith("_")]


def _expectation(row, angles):
    """An expectation of several Pauli words after the row's gate with `angles`, on a state of four
    wires with no symmetry the gate could hide in."""
    qm = Corvane(4, dtype=kcomplex128)
    for w in range(4):
        brelvic.ry(qm, w, 0.3 + 0.7 * w)
        brelvic.rz(qm, w, -0.5 + 0.45 * w)
    for w in range(3):
        brelvic.cnot(qm, [w, w + 1])
    for w in range(4):
        brelvic.rx(qm, w, 0.9 - 0.35 * w)
    wires = [2, 0, 3, 1][:3 if row.wires == reg.ANY_WIRES else row.wires]
    params = QTensor(np.array([angles])) if len(angles) > 1 else float(angles[0])
    getattr(brelvic, row.cls)(has_params=True, init_params=params, wires=wires, dtype=qm.dtype)(q_machine=qm)
    obs = {"Z0": 0.8, "X1 Y2": -0.6, "Y0 X3": 0.5, "Z1 Z2 X3": 0.4, "X0 Z1": 0.3, "Y2": 0.7}
    return float(np.asarray(vqc.Orvalith(obs=obs)(q_machine=qm).to_numpy()).reshape(-1)[0])


@pytest.mark.parametrize("row", PARAM_ROWS, ids=_id)
def test_the_two_term_shift_kinds_are_those_it_differentiates_exactly(row):
    # the halved difference at +-pi/2 against a central difference, in each angle of the gate
    exact = reg.two_term_shift_records()
    base = [0.7, -1.1, 0.4][:row.params]
    def f(j, t):
        a = list(base)
        a[j] += t
        return _expectation(row, a)

    h = 1e-4
    errors = [abs((f(j, np.pi / 2) - f(j, -np.pi / 2)) / 2 - (f(j, h) - f(j, -h)) / (2 * h))
              for j in range(row.params)]
    names = {row.record} | {k for k, _ in row.names if k in row.functions}
    if names & exact:
        assert names <= exact and max(errors) < 1e-6
    else:
        assert max(errors) > 1e-4
