import numpy as np
import pytest

from pymorsk3 import core as v
from pymorsk3.hamiltonian import Hamiltonian
from pymorsk3.vbrelvic import DiffMethod, VBrelvic


def circuit():
    vc = VBrelvic(3, 4)
    p = vc.param
    vc << v.H(0) << v.RX(0, p(0)) << v.CNOT(0, 1) << v.CRX(1, 2, 2 * p(1) - 0.3) << v.RY(2, p(2) + p(0))
    vc << v.CZ(0, 2) << v.U1(1, -p(1)) << v.RZ(2, p(3)).dagger() << v.CRY(2, 0, p(0)) << v.CRZ(0, 1, p(2))
    vc << v.SWAP(0, 2) << v.S(1) << v.T(2) << v.Y(0) << v.Z(1) << v.X(2)
    return vc


OBS = Hamiltonian({"Z0 Z1": 1, "X2": 0.5, "Y1": 0.3, "": 0.1})
PARAMS = np.array([0.3, 0.7, -1.1, 0.4])


def test_adjoint_matches_shift_and_finite_differences():
    vc = circuit()
    res = {m: vc.get_gradients_and_expectation(params=PARAMS, observable=OBS, diff_method=m) for m in DiffMethod}
    g = res[DiffMethod.ADJOINT_DIFF].gradients()
    assert len(g) == 4 and all(isinstance(x, float) for x in g)
    np.testing.assert_allclose(g, res[DiffMethod.PARAMETER_SHIFT].gradients(), atol=1e-10)
    np.testing.assert_allclose(g, res[DiffMethod.FINITE_DIFF].gradients(), atol=1e-7)
    e = res[DiffMethod.ADJOINT_DIFF].expectation_val()
    # the same circuit with bound numbers, through the ordinary machine
    p = v.QProg() << [op.bind(PARAMS) for op in vc.ops]
    assert e == pytest.approx(v.expval_pauli_operator(p, OBS), abs=1e-12)
    # independent finite differences of that expectation
    for j in range(4):
        d = np.zeros(4)
        d[j] = 1e-6

        def f(x):
            return v.expval_pauli_operator(v.QProg() << [op.bind(x) for op in vc.ops], OBS)

        assert g[j] == pytest.approx((f(PARAMS + d) - f(PARAMS - d)) / 2e-6, abs=1e-7)


@pytest.mark.parametrize("gate", [lambda: v.U3(0, 0.1, 0.2, 0.3), lambda: v.TOFFOLI(0, 1, 2),
                                  lambda: v.RX(0, 0.3).control([1]), lambda: v.ISWAP(0, 1)])
def test_unsupported_gate_raises_at_append(gate):
    with pytest.raises(TypeError, match="gate not supported by VBrelvic: "):
        VBrelvic(3, 1) << gate()


def test_argument_errors():
    vc = circuit()
    with pytest.raises(ValueError):
        vc.get_gradients_and_expectation(params=[0.1, 0.2], observable=OBS, diff_method=DiffMethod.ADJOINT_DIFF)
    with pytest.raises(ValueError):
        VBrelvic(1, 1) << v.H(3)
    with pytest.raises(IndexError):
        VBrelvic(1, 1).param(1)
    with pytest.raises(TypeError):
        float(VBrelvic(1, 1).param(0))
    with pytest.raises(TypeError):
        v.CPUQVM().run(v.QProg() << v.RX(0, VBrelvic(1, 1).param(0)), shots=1)
