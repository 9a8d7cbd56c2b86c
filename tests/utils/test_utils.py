"""Host conversions of the layers over user circuits."""
import numpy as np
import pytest

from pytavlo.utils.utils import validate_compatible_grad, validate_compatible_input, validate_compatible_output


def test_input_is_one_float64_sample():
    a = validate_compatible_input(np.array([[1, 2, 3]], dtype=np.float32))
    assert a.shape == (3,) and a.dtype == np.float64
    assert validate_compatible_input([0.5, 1.5]).shape == (2,)
    with pytest.raises(TypeError, match="circuit inputs must be real"):
        validate_compatible_input(np.array([1j]))


@pytest.mark.parametrize("results,batched,shape", [
    ([0.5], False, (1, 1)),
    ([np.array([0.1, 0.2])], False, (1, 2)),
    ([1.0, 2.0, 3.0], True, (3, 1)),
    ([np.array([1.0, 2.0 + 0j])] * 2, True, (2, 2)),
    ([], True, (0, 0)),
])
def test_output_rows(results, batched, shape):
    out = validate_compatible_output(results, batched)
    assert out.shape == shape and out.dtype == np.float64


@pytest.mark.parametrize("results,batched,message", [
    ([1.0, 2.0], False, "expected the result of one sample, got 2"),
    ([np.array([1.0]), np.array([1.0, 2.0])], True, "results of different lengths"),
    ([np.ones((2, 2))], False, "a number or a 1-dimensional array"),
    ([0.5 + 0.5j], False, "returned a complex value"),
])
def test_output_errors(results, batched, message):
    with pytest.raises(ValueError, match=message):
        validate_compatible_output(results, batched)


@pytest.mark.parametrize("g,shape", [(np.float64(2.0), (1, 1)), (np.ones(3), (1, 3)), (np.ones((2, 3)), (2, 3)),
                                     (np.ones((2, 3, 2)), (2, 6))])
def test_grad_is_two_dimensional(g, shape):
    assert validate_compatible_grad(g).shape == shape


def test_default_noise_config_flips_bits_after_the_listed_gates():
    import pymorsk
    from pytavlo.utils.utils import default_noise_config

    m = pymorsk.NoiseQVM()
    m.init_qvm()
    q = m.qAlloc_many(2)
    default_noise_config(m, q)
    prog = pymorsk.QProg()
    prog << pymorsk.X(q[0]) << pymorsk.H(q[1])
    p = m.prob_run_list(prog, [q[0]])
    np.testing.assert_allclose(p, [0.01, 0.99], atol=1e-12)
