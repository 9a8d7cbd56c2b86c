"""Pre-compiled expectation networks of a tensor-network circuit."""
import numpy as np
import pytest

jax = pytest.importorskip("jax")
import jax.numpy as jnp  # noqa: E402

from pytavlo.qnn.vqc.tn.tn_core.jax_tn import circuit as C  # noqa: E402

c128 = jnp.complex128


def test_compile_evaluates_the_observables_on_circuits_of_the_same_structure():
    obs = [{"Z0 Z1": 1.0, "X2": -0.5}, {"Y1": 0.3}, {}]

    def make(t):
        return C.JAXCircuit(3, c128).ry(0, t).cnot([0, 1]).rx(2, 2 * t).crz([2, 1], t)

    compiled = make(0.1).compile(obs)
    for t in (0.1, 0.7, -1.3):
        np.testing.assert_allclose(np.asarray(compiled(make(t))), np.asarray(make(t).expectation(obs)), atol=1e-12)
    with pytest.raises(ValueError, match="structure"):
        compiled(C.JAXCircuit(3, c128).h(0))
    with pytest.raises(TypeError, match="Argument 'obs_list' has incorrect type"):
        make(0.1).compile(tuple(obs))


@pytest.mark.parametrize("other", [
    lambda: C.JAXCircuit(3, c128).ry(1, 0.4).cnot([1, 0]).rx(2, 0.9),  # each gate on other wires
    lambda: C.JAXCircuit(3, c128).ry(0, 0.4).cnot([1, 0]).rx(2, 0.9),  # a two-wire gate turned round
    lambda: C.JAXCircuit(3, c128).ry(0, 0.4).rx(2, 0.9).cnot([0, 1]),  # the same gates in another order
])
def test_compile_refuses_a_circuit_whose_gates_are_wired_otherwise(other):
    # the node shapes alone are those of the compiled circuit: its contractions would read the other
    # circuit's tensors in the compiled wiring and give another circuit's expectations
    compiled = C.JAXCircuit(3, c128).ry(0, 0.4).cnot([0, 1]).rx(2, 0.9).compile([{"Z0": 1.0, "X1": 0.5}, {"Z1": 1.0}])
    with pytest.raises(ValueError, match="^CompiledCircuit: the circuit does not have the structure it was compiled "
                                         "for$"):
        compiled(other())
