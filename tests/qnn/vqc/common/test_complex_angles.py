"""Complex gate angles are refused, naming the gate, on every road and both backends."""
import numpy as np
import pytest

import pytavlo.qnn.vqc as v
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.tensor import QTensor


@pytest.fixture(params=["pytavlo-ad", "torch"])
def machine(request):
    """A maker of machines of the backend the test runs under; the native backend is back afterwards."""
    from pytavlo.backends import set_backend

    set_backend(request.param)
    if request.param == "torch":
        from pytavlo.qnn.vqc.sv.torch.corvane import Corvane
    else:
        Corvane = v.Corvane

    def make(num_wires=2, dtype=kcomplex64, kittering=""):
        qm = Corvane(num_wires, dtype=dtype, kittering=kittering)
        qm.reset_states(1)
        return qm

    try:
        yield make
    finally:
        set_backend("pytavlo-ad")


def _z(*values, double=False):
    return QTensor(np.array([values], dtype=np.complex128 if double else np.complex64))


CASES = [
    ("rx", "kcomplex64", lambda m: v.rx(m(), 0, _z(0.1 + 0.2j))),
    ("rx", "kcomplex128", lambda m: v.rx(m(dtype=kcomplex128), 0, _z(0.1 + 0.2j, double=True))),
    ("rx", "complex values", lambda m: v.rx(m(), 0, [0.1 + 0.2j])),
    ("rx", "kcomplex64", lambda m: v.rx(m(kittering="adjoint"), 0, _z(0.1 + 0.2j))),
    ("crx", "kcomplex64", lambda m: v.crx(m(), [0, 1], _z(0.1 + 0.2j))),
    ("rot", "kcomplex64", lambda m: v.rot(m(), 0, _z(0.1 + 0.2j, 0.1, 0.1))),
    ("rz", "kcomplex64", lambda m: v.rz(m(), 0, _z(0.1 + 0.2j))),
    ("multirz", "kcomplex64", lambda m: v.multirz(m(), [0, 1], _z(0.1 + 0.2j))),
    ("SingleExcitation", "kcomplex64", lambda m: v.single_excitation(m(), [0, 1], _z(0.1 + 0.2j))),
    ("RX", "kcomplex64", lambda m: v.RX(has_params=True, init_params=_z(0.1 + 0.2j), wires=0)(q_machine=m())),
    ("RX", "kcomplex64", lambda m: v.RX(has_params=True, wires=0)(params=_z(0.1 + 0.2j), q_machine=m())),
    ("RX", "complex values", lambda m: v.RX(has_params=True, trainable=True, wires=0).reset_params([0.1 + 0.2j])),
    ("rx", "kcomplex64", lambda m: v.vqc_angle_embedding(_z(0.1 + 0.2j), [0], m())),
    ("RX", "kcomplex64", lambda m: v.VQC_BasicEntanglerTemplate(num_layers=1, num_qubits=2, rotation="RX",
                                                                initial=_z(0.1 + 0.2j, 0.3))(m())),
    ("rz", "kcomplex64", lambda m: v.vqc_iqp_embedding(_z(0.1 + 0.2j, 0.3), m())),
]


@pytest.mark.parametrize("gate, got, call", CASES)
def test_a_complex_angle_is_refused_naming_the_gate(machine, gate, got, call):
    with pytest.raises(TypeError, match=f"^{gate}: gate angles must be real numbers, got {got}$"):
        call(machine)


def test_a_complex_tensor_with_a_zero_imaginary_part_is_refused_too_and_real_angles_run(machine):
    with pytest.raises(TypeError, match="rx: gate angles must be real numbers"):
        v.rx(machine(), 0, _z(0.1 + 0.0j))
    qm = machine()
    v.rx(qm, 0, QTensor(np.array([[0.1]], dtype=np.float32)))
    expval = v.Orvalith(obs={"Z0": 1.0})(qm)
    np.testing.assert_allclose(np.array(expval.to_numpy(), dtype=np.float64), [[np.cos(0.1)]], rtol=1e-6)


def test_a_complex_torch_tensor_is_refused_under_the_torch_backend(machine):
    import pytavlo.backends

    if "torch" not in pytavlo.backends.global_backend_name:
        pytest.skip("torch tensors are the torch backend's angles")
    import torch

    z = torch.tensor([[0.1 + 0.2j]], dtype=torch.complex64)
    with pytest.raises(TypeError, match="^rx: gate angles must be real numbers, got kcomplex64$"):
        v.rx(machine(), 0, z)
    with pytest.raises(TypeError, match="^RX: gate angles must be real numbers, got torch.complex64$"):
        v.RX(has_params=True, wires=0)(params=z, q_machine=machine())
