"""The suite's warning filters: a warning of the package's own modules fails the test that raised it."""
import warnings

import numpy as np
import pytest


@pytest.mark.parametrize("module", ["pytavlo.qnn.qsvm.swaptest", "pytavlo", "pymorsk3._engine.sim", "pymorsk"])
@pytest.mark.parametrize("category", [UserWarning, RuntimeWarning, DeprecationWarning])
def test_a_warning_of_the_package_is_an_error(module, category):
    with pytest.raises(category, match="seen"):
        warnings.warn_explicit("seen", category, module.replace(".", "/") + ".py", 1, module=module)


def test_the_matrix_class_is_an_error_and_other_modules_only_warn():
    with pytest.raises(PendingDeprecationWarning):
        np.asmatrix(np.eye(2))
    with pytest.warns(UserWarning, match="elsewhere"):
        warnings.warn_explicit("elsewhere", UserWarning, "other.py", 1, module="other")
