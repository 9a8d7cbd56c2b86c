"""The swap-test kernel and the data preparation of the kernel classifier."""
import numpy as np
import pytest

from pytavlo.qnn.qsvm import lankerby as lk
from pytavlo.qnn.qsvm import swaptest as st


def gates(circuit):
    return [(op.name, op.qubits, op.controls) for op in circuit.ops]


def test_swap_test_circuit():
    assert gates(st.construct_swap_test_circuit([0, 1], [2, 3], 4)) == [
        ("H", (4,), ()), ("SWAP", (0, 2), (4,)), ("SWAP", (1, 3), (4,)), ("H", (4,), ())]
    assert gates(st.construct_swap_test_circuit([], [], 0)) == [("H", (0,), ()), ("H", (0,), ())]


@pytest.mark.parametrize("a, b, value", [
    ([1.0, 0.0], [0.0, 1.0], 0.0), ([0.6, 0.8], [0.6, 0.8], 1.0), ([1, 0, 0, 0], [0.5, 0.5, 0.5, 0.5], 0.5),
    ([1.0, 0, 0, 0, 0], [0, 0, 0, 0, 1.0], 0.0), ([-0.6, 0.8], [1.0, 0.0], 0.6),
])
def test_swap_test_overlap(a, b, value):
    got = st.swap_test_result(np.array(a), np.array(b))
    assert got == pytest.approx(value, abs=1e-7) and not np.isnan(got)


@pytest.mark.parametrize("a, b", [([0.6, 0.8, 0.0], [0.6, 0.8, 0.0, 0.0]), ([1.0], [0.6, 0.8]),
                                  ([0.6, 0.8, 0.0, 0.0], [0.6, 0.8, 0.0])])
def test_vectors_of_other_lengths_are_refused(a, b):
    # a vector that fits on the registers of the other was padded with zeros and compared: the plain
    # kernel refuses the pair, the swap test gave 1.0 (or refused only when the second did not fit)
    with pytest.raises(ValueError, match=f"one length, got {len(a)} and {len(b)} values"):
        st.swap_test_result(np.array(a), np.array(b))
    with pytest.raises(ValueError):
        st.kerneltrans(np.array([a]), np.array(b), "c")
    with pytest.raises(ValueError, match="one length"):
        st.kerneltrans(np.array([a]), np.array(b), "q")


def test_kernel_columns_and_matrix(rng):
    rows = np.array([[1.0, 0.0], [0.0, 1.0]])
    for method in ("c", "q"):
        assert np.asarray(st.kerneltrans(rows, np.array([0.6, 0.8]), method)) == pytest.approx(np.array([[0.6], [0.8]]))
    for bad in ("x", "C"):
        with pytest.raises(NameError, match="Method is not recognized"):
            st.kerneltrans(rows, np.array([0.6, 0.8]), bad)
        with pytest.raises(NameError, match="Method is not recognized"):
            st.get_kernel_matrix(rows, bad)
    x = rng.normal(size=(4, 4))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    assert np.asarray(st.get_kernel_matrix(x, "c")) == pytest.approx(x @ x.T)
    kq = np.asarray(st.get_kernel_matrix(x))
    assert kq == pytest.approx(np.abs(x @ x.T), abs=1e-7) and kq == pytest.approx(kq.T, abs=1e-7)
    assert np.diag(kq) == pytest.approx(1.0) and np.linalg.eigvalsh(kq ** 2).min() > -1e-9
    assert st.get_kernel_matrix(np.array([0.6, 0.8])).shape == (1, 1)
    assert all(type(k) is np.ndarray for k in (kq, st.kerneltrans(rows, np.array([0.6, 0.8]), "q")))


@pytest.mark.parametrize("a, b", [([0.7], [-0.3]), ([2.0], [2.0]), ([-1.0], [-5.0])])
def test_one_feature_vectors_use_the_ancilla_alone(a, b):
    # n = 0: both registers empty, the ancilla is qubit 0 and the one-dimensional states overlap fully
    assert st.swap_test_result(np.array(a), np.array(b)) == pytest.approx(1.0, abs=1e-12)
    x = np.array([a, b])
    np.testing.assert_allclose(st.get_kernel_matrix(x), np.ones((2, 2)), atol=1e-12)
    np.testing.assert_allclose(st.get_kernel_matrix(x, "c"), x @ x.T)


def test_load_data(tmp_path):
    f = tmp_path / "d.csv"
    f.write_text("a,b,label\n1,2,0\n3,4,1  # comment\n")
    x, y = lk.load_data(str(f), with_lable=True)
    assert x.tolist() == [[1, 2], [3, 4]] and y.tolist() == [0, 1] and x.dtype == np.float64
    assert lk.load_data(str(f)).shape == (2, 3)


def test_normalisation():
    xn, norm = lk.input_normalize(np.array([[3, 4], [0, 0]]))
    assert xn.tolist() == [[0.6, 0.8], [0, 0]] and norm == 5.0       # integer input: no NaN row
    assert lk.lankerby([[1, 2], [3, 6]], 1, "general") == pytest.approx(np.array([[1, 2], [1, 2]]) / np.sqrt(5))
    out = lk.lankerby([[1, 2], [3, 4]], 0)
    assert out == pytest.approx(np.array([[1, 2, np.sqrt(20)], [3, 4, 0]]) / 5)
    assert lk.lankerby([[1, 2], [3, 4]], 0, 30) == pytest.approx(
        np.array([[1, 2, 5], [3, 4, np.sqrt(5)]]) / np.sqrt(30))
    assert np.isnan(lk.lankerby([[3, 4]], 0, 10.0)).all()
    assert lk.lankerby(np.zeros((2, 2)), 0).tolist() == [[0, 0, 0], [0, 0, 0]]
    data = [[1.0, 2.0], [3.0, 4.0]]
    lk.lankerby(data, True)
    assert data == [[1.0, 2.0], [3.0, 4.0]]
    for bad in ("MAXNORM", None):
        with pytest.raises(NameError, match="Method is not recognized"):
            lk.lankerby([[1, 2]], 0, bad)
