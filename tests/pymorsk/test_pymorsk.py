import numpy as np
import pytest

import pymorsk as pm
from pymorsk3 import core as v


def machine(kind=pm.CPUQVM, n=0, c=0):
    m = kind()
    m.init_qvm()
    return m, m.qAlloc_many(n), m.cAlloc_many(c)


def test_endianness_and_allocation():
    m, q, c = machine(n=2, c=1)
    assert len(q) == 2 and int(q[1]) == 1 and c[0].get_name() == "c0"
    m.directly_run(pm.QProg() << pm.X(q[0]))
    assert m.get_qstate()[1] == 1
    assert m.get_prob_dict(q) == {"00": 0, "01": 1, "10": 0, "11": 0}


def test_directly_run_collapses():
    m, q, c = machine(n=2, c=2)
    m.set_random_seed(3)
    seen = set()
    for _ in range(30):
        prog = pm.QProg() << pm.H(q[0]) << pm.Measure(q[0], c[0]) << pm.CNOT(q[0], q[1])
        out = m.directly_run(prog)
        assert list(out) == ["c0"] and isinstance(out["c0"], bool)
        d = m.get_prob_dict(q[0])
        assert d["1"] == (1.0 if out["c0"] else 0.0)
        assert m.get_prob_dict(q[1])["1"] == d["1"]
        seen.add(out["c0"])
    assert seen == {True, False}


def test_machines():
    kinds = [pm.CPUQVM, pm.GPUQVM, pm.NoiseQVM, pm.Cirro, pm.TrevascMachine]
    for a in kinds:
        for b in kinds:
            assert (a is b) == issubclass(a, b)
    m = pm.init_quantum_machine(pm.CorvaneType.CPU)
    assert isinstance(m, pm.CPUQVM)
    m.set_configure(3, 3)
    m.qAlloc_many(2)
    m.qAlloc()
    with pytest.raises(RuntimeError):
        m.qAlloc()
    pm.destroy_quantum_machine(m)
    m.finalize()
    with pytest.raises(RuntimeError, match="machine finalized"):
        m.qAlloc_many(1)
    t = pm.TrevascMachine()
    t.set_config(72, 72)
    t.init_qvm("", True)
    assert t.host == "local://trevasc"
    cl = pm.Cirro()
    cl.set_cirro_url("https://example.invalid")
    cl.set_configure(72, 72)
    for bad in ("", "  ", None):
        with pytest.raises(RuntimeError):
            cl.init_qvm(bad)
    cl.init_qvm("some-token", True)
    assert "some-token" not in repr(vars(cl)) + repr(vars(cl.service))
    q = cl.qAlloc_many(2)
    job = cl.service.run(pm.QProg() << pm.X(q[1]) << pm.Measure(q[1], 0), 10)
    assert job.result().get_countss() == {"1": 10}


def test_noise_qvm_bit_flip():
    m, q, c = machine(pm.NoiseQVM, n=1, c=1)
    m.set_noise_model("BITFLIP_KRAUS_OPERATOR", ["X", "Y", "Z", "RX", "RY", "RZ", "CNOT"], 0.01, q)
    assert m.prob_run_list(pm.QProg() << pm.X(q[0]), [q[0]]) == pytest.approx([0.01, 0.99])
    m.directly_run(pm.QProg() << pm.X(q[0]))
    assert m.get_prob_dict(q[0])["0"] == pytest.approx(0.01)
    with pytest.raises(RuntimeError):
        m.get_qstate()


def test_pauli_algebra_maxcut_triangle():
    op = pm.PauliOperator(0)
    for a, b in [(0, 1), (1, 2), (0, 2)]:
        op -= (pm.PauliOperator(0.5) - pm.PauliOperator(f"Z{a} Z{b}", 0.5)) * np.float64(1.0)
    h = op.toHamiltonian(1)
    assert h[0] == ({}, -1.5) and h[1:] == [({0: "Z", 1: "Z"}, 0.5), ({1: "Z", 2: "Z"}, 0.5), ({0: "Z", 2: "Z"}, 0.5)]
    assert list(h) == list(h)
    x, y, z = pm.PauliOperator("X0", 1), pm.PauliOperator("Y0", 1), pm.PauliOperator("Z0", 1)
    assert x * y == 1j * z and y * x == -1j * z and x * x == pm.PauliOperator(1)
    assert (2 * x + x - 3 * x).toHamiltonian(1) == []
    assert (np.float64(2.0) * x) == x * 2
    assert pm.PauliOperator("Z0 Z1", 2).toHamiltonian(0) == [({0: "Z", 1: "Z"}, 2 + 0j)]


def test_hhl_on_a_singular_padded_matrix():
    K = np.array([[1.0, 0.3], [0.3, 1.0]])
    A = np.zeros((4, 4))
    A[0, 1:3] = 1
    A[1:3, 0] = 1
    A[1:3, 1:3] = K + np.eye(2) / 2.0
    b = np.array([0, 1, -1, 0.0]) / np.sqrt(2)
    m = pm.init_quantum_machine(pm.CorvaneType.CPU)
    m.set_configure(64, 64)
    h = pm.HHLAlg(m)
    hc = h.get_hhl_circuit(list(A.reshape(-1)), list(b), 0)
    qb, anc = h.get_qubit_for_b(), h.get_ancillary_qubit()
    c = m.cAlloc_many(1)
    out = m.directly_run(pm.QProg() << hc << pm.Measure(anc, c[0]))
    assert out["c0"] is True
    x = np.linalg.pinv(A) @ b
    x /= np.linalg.norm(x)
    st = np.array(m.get_qstate())
    got = np.array([st[(1 << anc.addr) | sum(((i >> j) & 1) << qb[j].addr for j in range(2))] for i in range(4)])
    np.testing.assert_allclose(got, x, atol=1e-12)
    with pytest.raises(NotImplementedError):
        pm.HHLAlg(m).get_hhl_circuit(list(A.reshape(-1)), list(b), 1)
    with pytest.raises(ValueError):
        pm.HHLAlg(m).get_hhl_circuit([1, 2, 3], [1, 0], 0)


def test_amplitude_encode_and_dagger_control():
    m, q, c = machine(n=3)
    enc = pm.amplitude_encode(q[:2], [3, 4])
    m.directly_run(pm.QProg() << enc)
    np.testing.assert_allclose(m.get_qstate()[:4], [0.6, 0.8, 0, 0], atol=1e-12)
    m.directly_run(pm.QProg() << enc << enc.dagger())
    np.testing.assert_allclose(m.get_qstate()[0], 1, atol=1e-12)
    m.directly_run(pm.QProg() << pm.X(q[2]) << enc.control(q[2])
                   << pm.hadamard_circuit([q[0]]).dagger().control([q[2]]))
    ref = np.zeros(8, complex)
    ref[4], ref[5] = (0.6 + 0.8) / np.sqrt(2), (0.6 - 0.8) / np.sqrt(2)
    np.testing.assert_allclose(m.get_qstate(), ref, atol=1e-12)


def test_v2_and_v3_agree():
    rng = np.random.default_rng(0)
    ang = rng.uniform(-3, 3, size=6)
    m, q, _ = machine(n=3)
    c2 = pm.Brelvic()
    c2.insert(pm.RX(q[0], ang[0]))
    c2 << pm.RY(q[1], ang[1]) << pm.CNOT(q[0], q[2]) << pm.RZ(q[2], ang[2]) << pm.CZ(q[1], q[2]) << pm.S(q[0])
    c2 << pm.H(q[1]).control(q[0]) << pm.U3(q[2], *ang[3:])
    m.directly_run(c2)
    c3 = v.Brelvic() << v.RX(0, ang[0]) << v.RY(1, ang[1]) << v.CNOT(0, 2) << v.RZ(2, ang[2]) << v.CZ(1, 2)
    c3 << v.S(0) << v.H(1).control([0]) << v.U3(2, *ang[3:])
    vm = v.CPUQVM()
    vm.run(v.QProg() << c3, shots=1)
    np.testing.assert_allclose(m.get_qstate(), vm.result().get_state_vector(), atol=1e-14)
    assert pm.convert_qprog_to_haldenir(c2, m) == str(v.QProg() << c3)
