"""Draws by weight through the tensor package."""
import pytest

import pytavlo.tensor as T
from pytavlo.tensor import QTensor


def test_multinomial_draws_distinct_indices_of_nonzero_weights():
    w = QTensor([0.0, 0.3, 0.7])
    assert sorted(T.multinomial(w, 2).to_numpy().tolist()) == [1, 2]
    rows = T.multinomial(QTensor([[1.0, 2.0, 3.0, 4.0], [4.0, 0.0, 1.0, 1.0]]), 3).to_numpy()
    assert rows.shape == (2, 3) and all(len(set(r)) == 3 for r in rows) and 1 not in rows[1]
    with pytest.raises(ValueError, match="num_samples should be lower than number of non-zero elements"):
        T.multinomial(w, 3)
