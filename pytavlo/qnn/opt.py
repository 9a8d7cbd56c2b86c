"""Training tools for variational circuits: the SPSA optimizer, over a plain cost function or over the
parameter tensors of a model, gradient-based pruning of circuit parameters, the block-diagonal metric
tensor and quantum Fisher information of layered circuits of the quantum SDK (version 2), and the
natural-gradient step.

Both act on a model's parameter tensors in place (their `data`, their `grad`); a parameter object is
never replaced, so the model sees each change at its next call.
"""
import numpy as np

from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.qnn.utils.utils import _convert_maybe_b16_qtensor_to_np, core_solve
from pytavlo.tensor import QTensor, no_grad, tensor

__all__ = ["SPSA", "insert_pauli_for_mt", "get_metric_tensor", "quantum_fisher", "Gradient_Prune_Instance"]


# ---- SPSA -----------------------------------------------------------------------------------------
class SPSA:
    """Simultaneous perturbation stochastic approximation.

    Each iteration estimates the gradient of a cost from two evaluations at parameters shifted all
    at once by +-c_k times a random +-1 vector, and steps against it with the gain a_k, where
    a_k = c0 / (k + 1 + c4) ** c2 and c_k = c1 / (k + 1) ** c3. With `c0` at its default the first
    gain a_0 is 0.05; `c4` 0 becomes 0.1 * maxiter.

    `optimize` minimises a function of a NumPy vector; `_step` trains the parameter tensors
    `init_para` of `model`, whose output on a fixed input is the cost, calibrating the gain
    first unless `calibrate_flag` is set.
    """

    _C0 = 2 * np.pi * 0.1
    _COPTIONS = ["save_steps", "last_avg"]

    @typechecked
    def __init__(self, maxiter: int = 1000, last_avg: int = 1, c0: float = _C0, c1: float = 0.2, c2: float = 0.602,
                 c3: float = 0.101, c4: float = 0, init_para=None, model=None, calibrate_flag=False) -> None:
        self._options = {}
        assert last_avg >= 1
        arguments = {"maxiter": maxiter, "last_avg": last_avg, "c0": c0, "c1": c1, "c2": c2, "c3": c3, "c4": c4,
                     "init_para": init_para, "model": model, "calibrate_flag": calibrate_flag}
        for name, value in arguments.items():
            if name in self._COPTIONS:
                self._options[name] = value
        self._maxiter = maxiter
        if c4 == 0:
            c4 = maxiter * 0.1
        if c0 == 2 * np.pi * 0.1:
            gain = (1 + c4) ** c2
            if isinstance(gain, complex):
                raise TypeError("SPSA: the default step gain 0.05 * (1 + c4) ** c2 is not real for c4 = " + str(c4))
            c0 = 0.05 * gain
        # the gains divide by (k + 1 + c4) ** c2 and by 2 c_k = 2 c1 / (k + 1) ** c3: at c4 <= -1 the
        # first base is not positive and at c1 = 0 the perturbation vanishes, and every iterate is nan
        if not c4 > -1:
            raise ValueError("SPSA: c4 must be greater than -1, got " + repr(c4))
        if not (np.isfinite(c1) and c1 != 0):
            raise ValueError("SPSA: the perturbation size c1 must be a finite number other than 0, got " + repr(c1))
        self._parameters = np.array([c0, c1, c2, c3, c4], dtype=np.float64)
        # a list: the parameters are read many times, and a model may hand them out as a generator
        self._trained_params = None if init_para is None else list(init_para)
        self._model = model
        self._last_avg = last_avg
        self._cali_flag = calibrate_flag

    def optimize(self, obj_fun, train_para, maxiter, save_steps=5, last_avg=1):
        """Minimises `obj_fun` (a function of a NumPy float64 array) from `train_para`, which is
        not changed. Returns [cost at theta_best, theta_best (the mean of the last
        min(last_avg, maxiter) iterates), costs at the saved plus points, costs at the saved minus
        points, saved plus points, saved minus points]; records are saved every `save_steps`
        iterations from iteration 0. The optimizer's own `last_avg` is in `_options`, which callers
        pass on as keyword arguments. Every entry of `train_para`, whatever its shape, gets a
        perturbation of its own."""
        theta_plus_save, theta_minus_save, cost_plus_save, cost_minus_save = [], [], [], []
        theta = train_para
        theta_best = np.zeros(np.shape(train_para), dtype=np.float64)
        averaged = min(last_avg, maxiter)
        p = self._parameters
        for k in range(maxiter):
            a_spsa = float(p[0]) / np.power(k + 1 + p[4], p[2])
            c_spsa = float(p[1]) / np.power(k + 1, p[3])
            # shaped like the parameters (for a vector the same draws as a count would give)
            delta = 2 * np.random.randint(2, size=np.shape(train_para)) - 1
            theta_plus = theta + c_spsa * delta
            theta_minus = theta - c_spsa * delta
            cost_plus = obj_fun(theta_plus)
            cost_minus = obj_fun(theta_minus)
            g_spsa = (cost_plus - cost_minus) * delta / (2.0 * c_spsa)
            theta = theta - a_spsa * g_spsa
            if k % save_steps == 0:
                theta_plus_save.append(theta_plus)
                theta_minus_save.append(theta_minus)
                cost_plus_save.append(cost_plus)
                cost_minus_save.append(cost_minus)
            if k >= maxiter - last_avg:
                theta_best += theta / averaged
        cost_final = obj_fun(theta_best)
        return [cost_final, theta_best, cost_plus_save, cost_minus_save, theta_plus_save, theta_minus_save]

    def _step(self, input_data):
        """Runs `_maxiter` SPSA iterations over the parameter tensors of the model, in place, with
        the model's output on `input_data` as the cost (calibrating the gain first when
        `_cali_flag` is False). Each iteration draws a new perturbation. Returns (the parameters,
        the mean of their last min(_last_avg, _maxiter) iterates)."""
        maxiter = self._maxiter
        input_data = input_data.astype(self._trained_params[0].dtype)
        model = self._model
        train_para = self._trained_params
        if self._cali_flag is False:
            eta, eps = self.calibrate(self._model, input_data, self._parameters[1])
            self._cali_flag = True
            self._parameters[0] = eta
            self._parameters[1] = eps
        theta_best = [tensor.zeros(p.shape, p.device, p.dtype) for p in train_para]
        averaged = min(self._last_avg, maxiter)
        for k in range(maxiter):
            p = self._parameters
            a_spsa = float(p[0]) / np.power(k + 1 + p[4], p[2])
            c_spsa = float(p[1]) / np.power(k + 1, p[3])
            delta_list = [_perturbation(param) for param in train_para]
            cost_plus, cost_minus, train_para = helper_function_for_cost_plus_minus_run(
                model, train_para, input_data, c_spsa, delta_list)
            g_spsa = -a_spsa * (cost_plus - cost_minus)
            with no_grad():
                for idx in range(len(train_para)):
                    # 1 / delta is delta itself, every entry being +1 or -1
                    g = delta_list[idx] * (g_spsa / (2.0 * c_spsa))
                    train_para[idx].data.add_(g.data)
            if k >= maxiter - self._last_avg:
                theta_best = helper_function_for_save_best_theta(theta_best, train_para, averaged)
        return train_para, theta_best

    @typechecked
    def calibrate(self, model_func, input_data, c: float = 0.2):
        """The step gain from the cost differences of 25 random perturbations of size `c`: returns
        (a, c), `a` = 2 pi / 10 over the mean magnitude of those gradient estimates. `a` replaces c0,
        so the first gain of a step is a / (1 + c4) ** c2, not a (the constructor's rescaling of the
        default c0 is not applied to it). Raises RuntimeError when the cost is the same at every plus
        and minus point."""
        c = np.float64(c)
        target_magnitude = 2 * np.pi / 10
        steps = 25
        losses = []
        for _ in range(steps):
            delta_list = [_perturbation(p) for p in self._trained_params]
            cost_plus, cost_minus = helper_function_for_calibrate(model_func, self._trained_params, input_data, c,
                                                                  delta_list)
            losses += [cost_plus, cost_minus]
        avg_magnitudes = 0
        for i in range(steps):
            delta = losses[2 * i] - losses[2 * i + 1]
            avg_magnitudes += np.abs(delta) / (2 * c)
        avg_magnitudes = avg_magnitudes / steps
        if not avg_magnitudes > 0 or not np.isfinite(avg_magnitudes):
            raise RuntimeError("SPSA calibration failed: the cost differences at the %d perturbed points average %r, "
                               "so no step gain can be derived from them" % (steps, float(avg_magnitudes)))
        a = target_magnitude / avg_magnitudes
        return a, float(c)


def _perturbation(param):
    """A tensor of the parameter's shape, data type and device holding +1 or -1 with equal chance,
    drawn from NumPy's process-wide generator."""
    r = np.random.randint(2, size=param.shape)
    return QTensor(2 * r - 1, device=param.device, dtype=param.dtype)


def _shifted_costs(model, trained_params, input_data, c_spsa, delta):
    """The model's outputs at theta + c * delta and at theta - c * delta; the parameters get their
    exact values of theta back afterwards, also when the model or a shift fails (undoing the shifts
    by arithmetic would leave them some units of the last place away, more with every call)."""
    applied = [0] * len(trained_params)  # the multiple of c * delta each parameter holds now
    with no_grad():
        theta = [p.detach().clone() for p in trained_params]

    def move(idx, to):
        with no_grad():
            d = delta[idx] * ((to - applied[idx]) * c_spsa)
            trained_params[idx].data.add_(d.data)
        applied[idx] = to

    try:
        for idx in range(len(trained_params)):
            move(idx, 1)
        with no_grad():
            cost_plus = model(input_data)
        for idx in range(len(trained_params)):
            move(idx, -1)
        with no_grad():
            cost_minus = model(input_data)
    finally:
        for idx in range(len(trained_params)):
            if applied[idx] != 0:
                global_backend.copy_data_from(trained_params[idx], theta[idx])
    return _cost_number(cost_plus), _cost_number(cost_minus)


def _cost_number(cost):
    """A model's one-element output as a plain number; a tensor is read through its backend, which
    also holds the torch backend's values."""
    if isinstance(cost, QTensor):
        return cost.item()
    return _convert_maybe_b16_qtensor_to_np(cost).item()


def helper_function_for_calibrate(model, trained_params, input_data, c_spsa, delta):
    """(cost at theta + c * delta, cost at theta - c * delta) as plain numbers, the parameters left
    at theta."""
    return _shifted_costs(model, trained_params, input_data, c_spsa, delta)


def helper_function_for_cost_plus_minus_run(model, trained_params, input_data, c_spsa, delta):
    """(cost at theta + c * delta, cost at theta - c * delta, a new list of the same parameter
    objects), the parameters left at theta."""
    params = list(trained_params)
    cost_plus, cost_minus = _shifted_costs(model, params, input_data, c_spsa, delta)
    return cost_plus, cost_minus, params


def helper_function_for_save_best_theta(theta_best_list, theta_list, last_avg):
    """Adds theta_list[i] / last_avg in place to theta_best_list[i], for every entry of
    theta_best_list, and returns theta_best_list."""
    with no_grad():
        for idx in range(len(theta_best_list)):
            theta_best_list[idx].data.add_((theta_list[idx] / last_avg).data)
    return theta_best_list


# ---- metric tensor and quantum Fisher information --------------------------------------------------
class pymorsk_config_wrapper:
    """Wrapper for the SDK configuration: an initialised CPU simulator (`_machine`), `qubits_num`
    allocated qubits (`_qubits`) and classical bits (`_cbits`), and an empty circuit (`_qcir`)."""

    def __init__(self, qubits_num):
        import pymorsk

        self._machine = pymorsk.CPUQVM()
        self._machine.init_qvm()
        self._qubits = self._machine.qAlloc_many(qubits_num)
        self._cbits = self._machine.cAlloc_many(qubits_num)
        self._qcir = pymorsk.Brelvic()

    def __del__(self):
        machine = getattr(self, "_machine", None)
        if machine is not None:
            machine.finalize()


def insert_pauli_for_mt(qubits, target_gate_type, target_gate_bits):
    """The basis change that turns the generators of one layer's gates into computational-basis
    measurements: H after an RX, Z S H after an RY, nothing after an RZ, once per wire (two RX of
    one wire share its H; a second H would undo it). None when `target_gate_type` is not a list.
    Raises ValueError for an RX and an RY on one wire, which no one measurement of it serves."""
    import pymorsk

    circuit = pymorsk.Brelvic()
    if not isinstance(target_gate_type, list):
        return None
    changed = {}
    for i, kind in enumerate(target_gate_type):
        if kind not in ("RX", "RY"):
            continue
        wire = target_gate_bits[i]
        if wire in changed:
            if changed[wire] != kind:
                raise ValueError("metric tensor: an RX and an RY act on wire %r in one layer; their generators "
                                 "are not measured by one basis change" % (wire,))
            continue
        changed[wire] = kind
        q = qubits[wire]
        if kind == "RX":
            circuit.insert(pymorsk.H(q))
        else:
            circuit.insert(pymorsk.Z(q))
            circuit.insert(pymorsk.S(q))
            circuit.insert(pymorsk.H(q))
    return circuit


def marginal_prob(prob, axis):
    """Marginal probabilities of the wires in `axis` (wire 0 is the most significant bit of the
    outcome index), in increasing wire order."""
    if isinstance(axis, (int, np.integer)):
        axis = [axis]
    prob = prob.flatten()
    num_wires = int(np.log2(len(prob)))
    if num_wires == len(axis):
        return prob
    inactive_wires = tuple(w for w in range(num_wires) if w not in axis)
    prob = np.reshape(prob, [2] * num_wires)
    return np.sum(prob, axis=inactive_wires).flatten()


def vorp_math_cov_matrix(prob, obs, act_on):
    """Covariance matrix of the Pauli generators of one layer's gates, from the probabilities measured
    after the layer's basis change: var = (p0 + p1) - (p0 - p1)^2 on the diagonal and
    <P_i P_j> - <P_i><P_j> between two gates (on one wire that is the variance again)."""
    for o in obs:
        if o not in ("RX", "RY", "RZ"):
            raise ValueError("Only support RX RY RZ")
    eigvals = np.array([1, -1])
    k = len(obs)
    cov = np.zeros((k, k), dtype=np.result_type(np.asarray(prob).dtype, np.float64))
    means = []
    for i in range(k):
        p = marginal_prob(prob, act_on[i])
        means.append(np.dot(eigvals, p))
        cov[i, i] = np.dot(eigvals ** 2, p) - np.dot(eigvals, p) ** 2
    for i in range(k):
        for j in range(i + 1, k):
            if act_on[i] == act_on[j]:
                value = cov[i, i]
            else:
                # the joint marginal of the two wires, in increasing wire order; Z_a Z_b is +1 on
                # outcomes 00 and 11 whichever wire comes first
                joint = marginal_prob(prob, [act_on[i], act_on[j]])
                value = np.dot(np.array([1, -1, -1, 1]), joint) - means[i] * means[j]
            cov[i, j] = cov[j, i] = value
    return cov


def get_metric_tensor(py_morsk_config, params, target_gate_type_lists, target_gate_bits_lists, qcir_lists, wires):
    """Block-diagonal metric tensor Re(<d_i psi|d_j psi> - <d_i psi|psi><psi|d_j psi>) of a circuit
    whose trainable gates are RX, RY and RZ, grouped in layers.

    Layer l's function `qcir_lists[l]` is called as f(py_morsk_config, params, types, wires_of_layer,
    wires): it runs the circuit up to layer l followed by `insert_pauli_for_mt` of the layer, and
    returns the 2**n outcome probabilities (wire 0 the most significant bit). Each layer gives one
    full block, 0.25 times the covariance matrix of its gates' Pauli generators (the covariances
    between two gates of a layer included); the entries between layers are zero.
    """
    params = valid_input(params)
    probs, coeffs_list, gs = [], [], []
    for idx in range(len(target_gate_bits_lists)):
        result = qcir_lists[idx](py_morsk_config, params, target_gate_type_lists[idx],
                                 target_gate_bits_lists[idx], wires)
        probs.append(np.array(result))
        coeffs_list.append(-0.5)
    for idx, (prob, obs, coeff) in enumerate(zip(probs, target_gate_type_lists, coeffs_list, strict=False)):
        scale = np.outer(coeff, coeff)
        gs.append(scale * vorp_math_cov_matrix(prob, obs, target_gate_bits_lists[idx]))
    return QTensor(block_diag(gs))


def quantum_fisher(py_morsk_config, params, target_gate_type_lists, target_gate_bits_lists, qcir_lists, wires):
    """Quantum Fisher information: 4 times the block-diagonal metric tensor."""
    return 4 * get_metric_tensor(py_morsk_config, params, target_gate_type_lists, target_gate_bits_lists,
                                 qcir_lists, wires)


# ---- natural-gradient step ------------------------------------------------------------------------
def valid_input(qtensor):
    """A NumPy array of an array argument: an ndarray itself, a tensor's values (copied to the CPU
    first when it lives elsewhere)."""
    if isinstance(qtensor, np.ndarray):
        return qtensor
    if qtensor.device == DEV_CPU:
        return qtensor.to_numpy()
    return qtensor.toCPU().to_numpy()


def diag(values, k=0):
    if isinstance(values, (list, tuple)):
        values = np.stack(values)
    return np.diag(values, k)


def block_diag(tensors):
    """One matrix with the blocks on its diagonal (a 1-D block is one row) and zeros elsewhere."""
    tensors = [t.reshape(1, len(t)) if len(t.shape) == 1 else t for t in tensors]
    rsizes, csizes = np.array([t.shape for t in tensors]).T
    all_zeros = [[np.zeros((rsizes[i], csizes[j])) for j in range(len(csizes))] for i in range(len(rsizes))]
    res = np.hstack([tensors[0], *all_zeros[0][1:]])
    for i in range(1, len(tensors)):
        row = np.hstack([*all_zeros[i][:i], tensors[i], *all_zeros[i][i + 1:]])
        res = np.vstack([res, row])
    return res


def apply_grad(grad, args, stepsize, metric_tensor):
    """One natural-gradient step: args - stepsize * solve(metric_tensor, grad), a new array shaped
    like `args`."""
    grad, args, metric_tensor = valid_input(grad), valid_input(args), valid_input(metric_tensor)
    shape = metric_tensor.shape
    size = np.prod(shape[: len(shape) // 2])
    metric_tensor = metric_tensor.reshape(size, size)
    grad_flat = np.array(list(grad.flat))
    x_flat = np.array(list(args.flat))
    if not (np.all(np.isfinite(metric_tensor)) and np.all(np.isfinite(grad_flat))):
        raise ValueError("apply_grad: the metric tensor and the gradient must not contain infs or NaNs")
    # the core's solver: SciPy's follows its BLAS's thread count for a metric of a hundred parameters
    x_new_flat = x_flat - stepsize * core_solve(metric_tensor, grad_flat)
    return np.array(x_new_flat.reshape(args.shape))


# ---- gradient pruning -----------------------------------------------------------------------------
class Gradient_Prune_Instance:
    """Gradient-based pruning of circuit parameters, the algorithm of the paper Towards Efficient
    On-Chip Training of Quantum Neural Networks.

    Call `step` once per training step, after the backward pass and before the optimizer's step.
    Calls alternate between accumulation windows of `accumulation_window_size` calls, which keep every
    gradient and sum the gradient magnitudes per element, and pruning windows of
    `pruning_window_size` calls, each of which keeps the gradients of int(prune_ratio * param_num)
    elements drawn with probability proportional to the summed magnitudes and zeroes the others.

    :param param_num: quantum param number
    :param prune_ratio: parameter ratio which keep unchanged,default:0.5
    :param accumulation_window_size: accumulation step size of gradient,default:4.
    :param pruning_window_size: pruning step size, default:2.
    """

    def __init__(self, param_num, prune_ratio=0.5, accumulation_window_size=4, pruning_window_size=2):
        # a ratio outside [0, 1] would prune everything (below 0) or fail only at the first pruning
        # call (above 1); a window of no calls would never end, so the other kind would never come
        if not 0 <= prune_ratio <= 1:
            raise ValueError("gradient pruning: prune_ratio must lie in [0, 1], got " + repr(prune_ratio))
        for name, size in (("accumulation_window_size", accumulation_window_size),
                           ("pruning_window_size", pruning_window_size)):
            if isinstance(size, bool) or not isinstance(size, (int, np.integer)) or size < 1:
                raise ValueError("gradient pruning: " + name + " must be a positive whole number of calls, got "
                                 + repr(size))
        self.param_num = param_num
        self.sampling_ratio = prune_ratio
        self.accumulation_window_size = accumulation_window_size
        self.pruning_window_size = pruning_window_size
        self.is_accumulation = True
        self.accumulation_steps = 0
        self.pruning_steps = 0
        self.sum_abs_grad = tensor.zeros([param_num])
        self.sum_abs_grad.fill_(0.01)
        self.last_abs_grad = tensor.zeros([param_num])
        self.mask_of_shift_params = tensor.zeros([param_num])
        self.count1 = 0
        self.count2 = 0

    def step(self, cur_params):
        """Zeroes the gradients of the elements this call prunes; `cur_params` is a sequence of
        one-dimensional parameters holding gradients, param_num elements in all. A call refused
        (a parameter of more dimensions, another element count, a missing gradient) changes nothing."""
        cur_params = list(cur_params)  # read twice below: a generator would be empty the second time
        total = 0
        for p in cur_params:
            if p.ndim > 1:
                raise ValueError("GBP algo only accpet 1 dim parameters as input")
            total += p.numel()
        assert total == self.param_num
        # every gradient is looked up before any is changed, so a missing one leaves all as they were
        grads = [p.grad for p in cur_params]
        for i, g in enumerate(grads):
            if g is None:
                raise ValueError("gradient pruning: parameter %d has no gradient; run the backward pass first" % i)
        # a module of the torch backend hands out its framework's own parameters, whose gradients are
        # read and masked through a tensor over the same storage
        grads = [g if isinstance(g, QTensor) else QTensor(g) for g in grads]

        accumulating = self.is_accumulation
        if accumulating:
            self.accumulation_steps += 1
            self.mask_of_shift_params.fill_(1)
            if self.accumulation_steps == self.accumulation_window_size:
                self.accumulation_steps = 0
                self.is_accumulation = False
        else:
            self.pruning_steps += 1
            self.mask_of_shift_params.fill_(0)
            kept = int(self.sampling_ratio * self.param_num)
            mask = np.zeros(self.param_num, dtype=np.float64)
            if kept > 0:
                drawn = global_backend.multinomial(self.sum_abs_grad, kept)
                mask[np.asarray(drawn.to_numpy(), dtype=np.int64).reshape(-1)] = 1
            self.mask_of_shift_params._copy_c_data_from(QTensor(mask, dtype=self.mask_of_shift_params.dtype))
            if self.pruning_steps == self.pruning_window_size:
                self.is_accumulation = True
                self.pruning_steps = 0
                self.sum_abs_grad.fill_(0.01)

        keep = np.abs(np.asarray(self.mask_of_shift_params.to_numpy(), dtype=np.float64) - 1) < 0.001
        last_abs = np.zeros(self.param_num, dtype=np.float64)
        offset = 0
        for g in grads:
            n = g.numel()
            kept_here = keep[offset:offset + n]
            values = np.where(kept_here, np.asarray(g.to_numpy()).reshape(-1), 0)
            self.count1 += int(n - np.count_nonzero(kept_here))
            self.count2 += n
            if not kept_here.all():
                # masked in place: a reference to the gradient held across the call sees the zeros
                g._copy_c_data_from(QTensor(values.reshape(g.shape), device=g.device, dtype=g.dtype))
            last_abs[offset:offset + n] = np.abs(values)
            offset += n
        self.last_abs_grad._copy_c_data_from(QTensor(last_abs, dtype=self.last_abs_grad.dtype))
        if accumulating:
            # the draws of the pruning window weigh the magnitudes of this window's own gradients
            self.sum_abs_grad = self.sum_abs_grad + self.last_abs_grad
