"""The SDK tests once more with the kernel entry point bound to core-style in-place functions.

While the core's gate kernel is not built, the engine runs on the NumPy stand-in of
pymorsk3._kernel. This runs the SDK tests in a fresh interpreter where `tavlo.qapply_` and
`tavlo.qapply_diag_` exist (dense reference versions taking core tensors), so the core path of
the entry point is exercised too. Skipped once the real kernel is there: the ordinary run then
covers that path.
"""
import os
import subprocess
import sys

import pytest

from pymorsk3 import _kernel

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SCRIPT = r"""
import sys
import numpy as np
from pytavlo import _core
from tests.pymorsk3.dense import embed

def _op(state, data, wires, controls, dagger, diag):
    v = np.asarray(state)
    d = np.array(np.asarray(data))
    n = v.ndim - 1
    if len(set(list(wires) + list(controls))) != len(wires) + len(controls):
        raise ValueError("repeated wires")
    if any(not 0 <= w < n for w in list(wires) + list(controls)):
        raise ValueError("wire out of range")
    m = np.diag(d) if diag else d
    if m.shape != (1 << len(wires),) * 2:
        raise ValueError("wrong size")
    if dagger:
        m = m.conj().T
    U = embed(m, [n - 1 - w for w in wires], [n - 1 - c for c in controls], n)
    flat = v.reshape(v.shape[0], -1)
    flat[...] = flat @ U.T
    return state

_core.tavlo.qapply_ = lambda s, m, w, c=[], d=False: _op(s, m, w, c, d, False)
_core.tavlo.qapply_diag_ = lambda s, m, w, c=[], d=False: _op(s, m, w, c, d, True)

from pymorsk3 import _kernel
assert _kernel.HAVE_CORE_KERNEL
import pytest
sys.exit(pytest.main(["-q", "-x", "-p", "no:cacheprovider", "tests/pymorsk3", "tests/pymorsk",
                      "--deselect", "tests/pymorsk3/test_kernel_core_path.py::test_sdk_on_core_style_kernel"]))
"""


@pytest.mark.skipif(_kernel.HAVE_CORE_KERNEL, reason="the core kernel is built: the ordinary run covers it")
def test_sdk_on_core_style_kernel():
    r = subprocess.run([sys.executable, "-c", SCRIPT], cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
