import numpy as np
import pytest

from pytavlo.qnn.vqc.common.vantorel import kesparin as K

from .circuits import bell, fixed, ghz, machine, purity_circuit, rot


def _obs(name, wires):
    cls = type(name, (K.Observable,), {})
    return cls(wires=wires)


def _var_y():
    qm = machine(3)
    rot(qm, "rx", [0.5], [0])
    return K.vqc_var_measure(qm, _obs("PauliY", [0]))


# the numbers the quantum-information functions must reproduce
@pytest.mark.parametrize("compute,expected", [
    (lambda: K.vqc_purity(purity_circuit([(0.7, 0.4)]).states, [0, 1], 3), [[0.9356751]]),
    (lambda: K.vqc_purity(purity_circuit([(1.7, 2.4)]).states, [0, 1], 3), [[0.875957]]),
    (lambda: K.vqc_purity(purity_circuit([(0.7, 0.4), (1.7, 2.4)]).states, [0, 1], 3), [0.9356751, 0.875957]),
    (lambda: K.vqc_purity(bell().states, [0], 2), [[0.5]]),
    (_var_y, [[0.7701511]]),
    (lambda: K.vqc_vn_entropy(bell(), [0]), [np.log(2)]),
    (lambda: K.vqc_vn_entropy(bell(), [0], base=2), [1.0]),
    (lambda: K.vqc_vn_entropy(bell(), [0], base=0), [np.log(2)]),
    (lambda: K.vqc_mutal_info(bell(), [0], [1], base=2), [2.0]),
    (lambda: K.vqc_mutal_info(bell(), [1], [0], base=2), [2.0]),
    (lambda: K.vqc_meyer_wallach_measure(bell().states), [1.0]),
    (lambda: K.vqc_meyer_wallach_measure(ghz(4).states), [1.0]),
    (lambda: K.vqc_meyer_wallach_measure(machine(3).states), [0.0]),
])
def test_reference_values(compute, expected):
    got = compute()
    np.testing.assert_allclose(got.to_numpy(), expected, atol=1e-6)
    assert list(got.shape) == list(np.shape(expected))


def test_density_matrix_values_and_layouts():
    qm = purity_circuit([(0.7, 0.4), (1.7, 2.4)])
    dm = K.vqc_density_matrix(qm, [0, 1]).to_numpy()
    assert dm.shape == (2, 4, 4)
    np.testing.assert_allclose(dm[0, 0], [0.815513, 0.171816, 0.062718j, 0.297686j], atol=1e-6)
    np.testing.assert_allclose(np.diag(dm[1]).real, [0.336212, 0.099366, 0.128759, 0.435663], atol=1e-6)
    np.testing.assert_allclose(K.vqc_density_matrix(qm, [1, 0]).to_numpy(), dm)
    np.testing.assert_allclose(K.vqc_densitymatrixfromqstate(qm.states, [0, 1]).to_numpy(), dm)
    # partial trace: entry 0 names the last axis (wire 2), kept as the worked examples give it
    pt = K.vqc_partial_trace(qm.states, [0]).to_numpy()
    assert pt.shape == (2, 1, 4, 4)
    np.testing.assert_allclose(pt[:, 0], dm, atol=1e-12)
    one = K.vqc_densitymatrixfromqstate(bell().states, [0, 1])
    assert list(one.shape) == [1, 4, 4]
    empty = K.vqc_density_matrix(bell(), []).to_numpy()
    np.testing.assert_allclose(empty, [[[1.0]]], atol=1e-12)


def test_entropy_per_row_and_product_state():
    qm = bell(batch=2)
    got = K.vqc_vn_entropy(qm, [0]).to_numpy()
    np.testing.assert_allclose(got, [np.log(2)] * 2, atol=1e-7)
    np.testing.assert_allclose(K.vqc_vn_entropy(machine(2), [0]).to_numpy(), [0.0], atol=1e-12)
    with pytest.raises(ValueError, match="must not overlap"):
        K.vqc_mutal_info(qm, [0, 1], [1, 2])


@pytest.mark.parametrize("base", [1, 1.0, -2, float("inf"), float("nan")])
def test_entropy_refuses_a_base_without_a_logarithm(base):
    """Base 1 gave an entropy of inf and a mutual information of NaN, a negative base NaNs, both
    without an error."""
    for compute in (lambda: K.vqc_vn_entropy(bell(), [0], base=base),
                    lambda: K.vqc_mutal_info(bell(), [0], [1], base=base)):
        with pytest.raises(ValueError, match="base of the entropy's logarithm"):
            compute()


def test_purity_checks_indices_and_returns_tensors():
    st = bell().states
    full = K.vqc_purity(st, [0, 1], 2)
    np.testing.assert_allclose(full.to_numpy(), [[1.0]], atol=1e-12)
    for bad in ([0, 5], [3], [-1]):
        with pytest.raises(ValueError, match="indice should in range of 0 ~ 1"):
            K.vqc_purity(st, bad, 2)
    with pytest.raises(ValueError, match="repeated"):
        K.vqc_purity(machine(3).states, [0, 0], 3)
    unbatched = K.vqc_purity(machine(3).states.reshape([2, 2, 2]), [0], 3)
    assert list(unbatched.shape) == [1, 1]


def test_purity_gradient_reaches_the_angle():
    from pytavlo.qnn.vqc.common import tymbrel
    from pytavlo.qnn.vqc.common.utils import _default_apply_operation
    from pytavlo.tensor import QTensor

    qm = machine(3)
    q = QTensor(np.array([[0.7]]), requires_grad=True)
    qm.states = _default_apply_operation(None, "rx", tymbrel.rx_matrix, qm, [0], q, False, qm.states)
    fixed(qm, "cnot", [0, 1])
    K.vqc_purity(qm.states, [0], 3).backward()
    # purity of wire 0 after RX(t), CNOT: 1 - sin^2(t) / 2, derivative -sin(t) cos(t)
    np.testing.assert_allclose(q.grad.to_numpy(), [[-np.sin(0.7) * np.cos(0.7)]], atol=1e-6)


def test_variance_cases_and_state_restored():
    qm = machine(1, 3)
    before = qm.states.to_numpy().copy()
    got = K.vqc_var_measure(qm, _obs("PauliX", [0])).to_numpy()
    np.testing.assert_allclose(got, [[1.0]] * 3, atol=1e-12)
    np.testing.assert_allclose(qm.states.to_numpy(), before)
    np.testing.assert_allclose(K.vqc_var_measure(qm, _obs("PauliZ", 0)).to_numpy(), [[0.0]] * 3, atol=1e-12)
    np.testing.assert_allclose(K.vqc_var_measure(qm, _obs("I", [0])).to_numpy(), [[0.0]] * 3, atol=1e-12)
    with pytest.raises(ValueError, match="obs should be Observable"):
        K.vqc_var_measure(qm, "Z0")


def test_tensor_network_road_maps_hadamard_and_measures_on_the_circuit():
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit import JAXCircuit

    assert K._pauli_dict_of(_obs("Hadamard", [1])) == pytest.approx({"X1": 2 ** -0.5, "Z1": 2 ** -0.5})
    assert K._pauli_dict_of(_obs("PauliZ", 2)) == {"Z2": 1.0}

    class TN:
        num_wires = 1
        _tn_cir = JAXCircuit(1).h(0)
        use_mps = False

    # after H the Z outcome is +1 or -1 with equal weight: variance 1, handed over as a torch tensor
    got = K.vqc_var_measure(TN(), _obs("PauliZ", 0))
    assert type(got).__module__.startswith("torch") and float(got) == pytest.approx(1.0, abs=1e-6)


def test_native_machine_with_a_jax_circuit_measures_the_circuit():
    # the machine has no `use_mps`: its gates went to the circuit, its own states are still |00>
    import jax.numpy as jnp

    from pytavlo.dtype import kcomplex128
    from pytavlo.qnn import vqc
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit import JAXCircuit
    from pytavlo.tensor import QTensor

    got = []
    for with_circuit in (False, True):
        qm = vqc.Corvane(2, dtype=kcomplex128)
        if with_circuit:
            qm._tn_cir = JAXCircuit(2, dtype=jnp.complex128)
        b.ry(qm, 0, QTensor(np.array([[0.7]])))
        b.cnot(qm, [0, 1])
        b.rx(qm, 1, QTensor(np.array([[0.4]])))
        values = (K.vqc_var_measure(qm, vqc.PauliZ(wires=1)), K.vqc_vn_entropy(qm, [0]),
                  K.vqc_density_matrix(qm, [1]))
        got.append([np.asarray(v.to_numpy() if hasattr(v, "to_numpy") else v).reshape(-1) for v in values])
    want = got[0]
    assert want[0][0] > 0.3 and want[1][0] > 0.3
    for g, w in zip(got[1], want, strict=True):
        np.testing.assert_allclose(g, w, atol=1e-10)


def test_tensor_network_machine_on_the_state_vector_road_measures_every_row():
    from .circuits import set_state

    qm = machine(1, 2)
    set_state(qm, np.array([[1, 0], [2 ** -0.5, 2 ** -0.5]]))

    class TNMachine:
        num_wires = 1
        _tn_cir = object()  # use_mps absent: counts as true; not on the jax backend
        states = None

        def get_states(self):
            return qm.states

    got = K.vqc_var_measure(TNMachine(), _obs("PauliZ", [0]))
    np.testing.assert_allclose(np.array(got).reshape(-1), [0.0, 1.0], atol=1e-12)


@pytest.mark.parametrize("name", ["Hadamard", "PauliX", "PauliY", "PauliZ"])
@pytest.mark.parametrize("machine_dtype", ["kcomplex64", "kcomplex128"])
def test_real_observables_measure_a_machine_of_either_precision(name, machine_dtype):
    # the observables keep their default dtype: their diagonalising gates follow the machine's
    from pytavlo import dtype as D
    from pytavlo.qnn import vqc
    from pytavlo.qnn.vqc import Corvane
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.tensor import QTensor

    cdt = getattr(D, machine_dtype)
    qm = Corvane(2, dtype=cdt)
    qm.reset_states(1)
    b.ry(qm, 0, QTensor(np.array([[0.3]], dtype=np.float32 if cdt == D.kcomplex64 else np.float64)))
    b.cnot(qm, [0, 1])
    got = K.vqc_var_measure(qm, getattr(vqc, name)(wires=0)).to_numpy()
    # the reduced state of wire 0 is diagonal with cos^2, sin^2 of 0.15: <X> = <Y> = 0, <Z> = cos 0.3
    z = np.cos(0.3)
    mean = {"Hadamard": z / np.sqrt(2), "PauliX": 0.0, "PauliY": 0.0, "PauliZ": z}[name]
    # absolute tolerances only: a rotation angle rounded through single precision is off by about 1e-8
    tol = 1e-6 if cdt == D.kcomplex64 else 1e-12
    np.testing.assert_allclose(got, [[1 - mean ** 2]], rtol=0, atol=tol)
    from pytavlo.qnn.vqc.common.vantorel import orvalith

    np.testing.assert_allclose(orvalith.expval(qm, 0, getattr(vqc, name)(wires=0)).to_numpy(), [[mean]], rtol=0,
                               atol=tol)
