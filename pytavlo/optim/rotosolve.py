"""The gradient-free Rotosolve optimizer of circuit angles."""
import numbers

import numpy as np

from pytavlo.dtype import kbfloat16, kfloat32
from pytavlo.tensor.tensor import QTensor

__all__ = ["Rotosolve"]


class Rotosolve:
    """Rotosolve: minimises a linear combination of quantum measurement expectation values over
    several circuit angles, one angle at a time and without gradients (Ostaszewski, Grant and
    Benedetti, "Structure optimization for parameterized quantum circuits"; Vidal and Theis,
    "Calculus on parameterized quantum circuits").

    In each angle such a cost is a sinusoid a*sin(theta + b) + c; three evaluations fix it and give
    its minimiser in closed form. A cycle updates every angle in index order.

    :param max_iter: the number of cycles of one `minimize` call, default 50 (an integer, not negative;
        else TypeError or ValueError). It takes no parameter groups and no learning rate: the angles
        are given to `minimize`.

    `minimize(params, costfunction)` takes the starting angles as a one-dimensional `QTensor` and
    a cost function of a one-dimensional numpy array of angles; it writes the optimised angles
    back into `params` and returns the costs recorded before each cycle.

    Example::

        import pymorsk as pk

        def cost(params):
            machine = pk.CPUQVM()
            machine.init_qvm()
            q = machine.qAlloc_many(2)
            prog = pk.QProg()
            prog << pk.RX(q[0], params[0]) << pk.RY(q[1], params[1]) << pk.CNOT(q[0], q[1])
            # expectation: the caller's helper that measures one Pauli term of the program
            y, z, x = [expectation(machine, prog, {op: 1}, q) for op in ("Y0", "Z0", "X1")]
            return 0.5 * y + 0.8 * z - 0.2 * x

        opt = Rotosolve(max_iter=5)
        costs = opt.minimize(QTensor([0.3, 0.25]), cost)
        plt.plot(range(1, len(costs) + 1), costs)
    """

    def __init__(self, max_iter=50):
        if isinstance(max_iter, bool) or not isinstance(max_iter, numbers.Integral):
            # it is no gradient optimizer: a list of parameters or of parameter groups lands here
            raise TypeError(f"Rotosolve takes no parameters, parameter groups or learning rate: max_iter must be "
                            f"the number of cycles, an integer, got {type(max_iter).__name__}")
        if max_iter < 0:
            raise ValueError(f"Rotosolve: max_iter must not be negative, got {max_iter}")
        self.max_iter = max_iter
        self.total_cost = []
        self.cost_last_iter = None
        self.dtype = None

    def minimize(self, params, costfunction):
        self.dtype = params.dtype
        if not isinstance(params, QTensor):
            raise ValueError("params should be QTensor")
        target = params
        if params.dtype == kbfloat16:
            params = params.astype(kfloat32)
        params = QTensor._to_numpy(params)
        if params.ndim != 1:
            raise ValueError("params should be 1 dim")
        self.cost_last_iter = costfunction(params)
        for _ in range(self.max_iter):
            self.total_cost.append(costfunction(params))
            params = self._rotoselect_cycle(params, costfunction)
        _write_back(target, params)
        return self.total_cost

    def _rotoselect_cycle(self, params, costfunction):
        for param_index in range(params.shape[0]):
            self._rotosolve(param_index, params, costfunction)
        return params

    def _rotosolve(self, param_index, params, cost):
        d = param_index
        params[d] = 0.0
        M_0 = cost(params)
        params[d] = np.pi / 2.0
        M_0_plus = cost(params)
        params[d] = -np.pi / 2.0
        M_0_minus = cost(params)
        value1 = 2.0 * M_0 - M_0_plus - M_0_minus
        value2 = M_0_plus - M_0_minus
        value = np.arctan2(value1, value2)
        params[d] = -np.pi / 2.0 - value
        if params[d] <= -np.pi:
            params[d] = params[d] + 2 * np.pi


def _write_back(target, angles):
    """Copies the working angles into the caller's tensor, in the tensor's own data type."""
    from pytavlo.tensor import no_grad

    src = QTensor(np.ascontiguousarray(angles), device=target.device, dtype=target.dtype)
    with no_grad():
        target._copy_c_data_from(src)
