"""The Pauli-word expectation of the GPU package over the fake `expval_hami_cuda` library."""
import sys

import numpy as np
import pytest
import torch
from torch.autograd import gradcheck

from tests.torch.ostrakin.reference import define_fake_bellamond

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1.0, -1.0])}


def test_package_without_its_library_fails_to_import_with_the_reason(operator_library_absent):
    operator_library_absent("expval_hami_cuda")
    sys.modules.pop("pytavlo.torch.bellamond", None)
    with pytest.raises(ImportError, match="libbellamond.so"):
        import pytavlo.torch.bellamond  # noqa: F401


@pytest.fixture(scope="module")
def bellamond():
    sys.modules.pop("pytavlo.torch.bellamond", None)
    lib = define_fake_bellamond()
    try:
        import pytavlo.torch.bellamond as module

        yield module
    finally:
        sys.modules.pop("pytavlo.torch.bellamond", None)
        lib._destroy()


def dense_expectation(psi, letters, wires, n, coeff):
    ops = [np.eye(2)] * n
    for p, w in zip(letters, wires, strict=False):
        ops[w] = PAULI[p.upper()]
    m = np.array([[1.0]])
    for o in ops:
        m = np.kron(m, o)
    return coeff * np.einsum("bi,ij,bj->b", psi.conj(), m, psi).real


WORDS = [(["Z"], [0]), (["Z", "Z"], [2, 0]), (["X"], [1]), (["Y", "x"], [0, 2]), (["Y", "Y", "Z"], [2, 1, 0]),
         (["I", "Z"], [1, 2])]


@pytest.mark.parametrize("letters,wires", WORDS)
def test_expval_pauli_equals_the_dense_word_and_gradchecks(bellamond, letters, wires):
    rng = np.random.default_rng(3)
    psi = rng.normal(size=(2, 8)) + 1j * rng.normal(size=(2, 8))
    q = torch.tensor(psi).reshape(2, 2, 2, 2).requires_grad_()
    out = bellamond.expval_pauli(q, letters, wires, 0.6)
    np.testing.assert_allclose(out.detach().numpy(), dense_expectation(psi, letters, wires, 3, 0.6), atol=1e-12)
    assert gradcheck(lambda s: bellamond.expval_pauli(s, letters, wires, 0.6), (q,))


@pytest.mark.parametrize("letters,wires,message", [
    (["Q"], [0], "unknown Pauli letter"), (["Z", "X"], [1, 1], "appears twice"), (["Z"], [3], "not below"),
    (["Z", "X"], [0], "2 Pauli letters for 1 wires"), ("ZX", [0, 1, 2], "2 Pauli letters for 3 wires"),
])
def test_expval_pauli_refuses_malformed_words(bellamond, letters, wires, message):
    with pytest.raises(ValueError, match=message):
        bellamond.expval_pauli(torch.ones(1, 8, dtype=torch.complex128), letters, wires, 1.0)
