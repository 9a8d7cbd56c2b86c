"""A two-class variational quantum classifier (`vqc_qsvm`), the quantum kernel of its feature map
(`QuantumKernel_Tavlo`) and a toy data set to try them on (`gen_vqc_qsvm_data`).

Both run their circuits on the SDK's CPU simulator; the SDK is imported where a circuit is built
or run, so the module loads without it. Figures and parameter files are written only into the
folder the caller names: `plot` writes "Crostine.png" into its `save_dir`, `save_thetas` writes
"vqc_qsvm_cir.png" and "vqc_qsvm_data.npz" (plain NumPy arrays, no pickle). pyplot is imported
where a figure is drawn, and the plotting back end is left to matplotlib.

The toy data set's grid, ``gap_value.npy`` beside this module, is made by
``scripts/make_gap_value.py`` (seeded).
"""
import os

import numpy as np

import pytavlo.nn as nn
import pytavlo.nn.loss  # noqa: F401  (binds nn.loss)
from pytavlo._typecheck import typechecked
from pytavlo.qnn.opt import SPSA
from pytavlo.qnn.utils.utils import core_eigh, core_product
from pytavlo.tensor import QTensor, tensor  # noqa: F401
from pytavlo._extras import needs_extra


class QuantumKernel_Tavlo:
    """Kernel matrix of the squared overlaps of ZZ-feature-map states, estimated by sampling.

    Entry [i, j] is the frequency of the all-zero outcome in 1024 shots of the feature map of
    row i of `x_vec` followed by the inverse feature map of row j of `y_vec`. A symmetric kernel
    (one set of samples, or two equal sets) is built with 1 on its diagonal and then projected onto
    the positive semidefinite matrices by clipping negative eigenvalues at 0. The shot noise gives
    it negative eigenvalues, so the projection lifts the diagonal a little above 1 (1.005 to 1.035
    on the 40 training points of `gen_vqc_qsvm_data`).

    Each pair's shots are drawn by a new machine whose generator is seeded from NumPy's global
    generator: `np.random.seed(k)` before `evaluate` makes the kernel repeatable.

    :param batch_size: pairs gathered and run as one group (default 900)
    :param qlist: stored, not used
    :param clist: stored, not used
    :param n_qbits: circuit width, an int of at least 2; features 0 .. n_qbits - 1 are encoded
    """

    @typechecked
    def __init__(self, batch_size: int = 900, qlist=None, clist=None, n_qbits=None) -> None:
        if batch_size < 1:
            raise ValueError(f"batch_size must be positive, got {batch_size}")
        self._batch_size = batch_size
        self._qlist = qlist
        self._clist = clist
        self._n_qbits = n_qbits

    def evaluate(self, x_vec: np.ndarray, y_vec: np.ndarray = None) -> np.ndarray:
        """The kernel matrix [n_x, n_y] of the rows of `x_vec` against those of `y_vec` (default:
        `x_vec` itself). One-dimensional inputs are one sample. Rows of fewer than `n_qbits` features,
        or holding complex or non-finite values, are refused with a ValueError that names them."""
        if not isinstance(x_vec, np.ndarray):
            x_vec = np.asarray(x_vec)
        if y_vec is not None and not isinstance(y_vec, np.ndarray):
            y_vec = np.asarray(y_vec)
        if x_vec.ndim > 2:
            raise ValueError("x_vec must be a 1D or 2D array")
        if x_vec.ndim == 1:
            x_vec = np.reshape(x_vec, (-1, len(x_vec)))
        if y_vec is not None:
            if y_vec.ndim > 2:
                raise ValueError("y_vec must be a 1D or 2D array")
            if y_vec.ndim == 1:
                y_vec = np.reshape(y_vec, (-1, len(y_vec)))
            if x_vec.shape[1] != y_vec.shape[1]:
                raise ValueError("x_vec and y_vec have incompatible dimensions.\n"
                                 f"x_vec has {x_vec.shape[1]} dimensions, but y_vec has {y_vec.shape[1]}.")
        width = self._checked_width()
        x_vec = _kernel_rows(x_vec, "x_vec", width)
        if y_vec is not None:
            y_vec = _kernel_rows(y_vec, "y_vec", width)
            is_symmetric = np.array_equal(x_vec, y_vec)
        else:
            y_vec = x_vec
            is_symmetric = True

        n_x, n_y = x_vec.shape[0], y_vec.shape[0]
        kernel = np.zeros((n_x, n_y), dtype=np.float64)
        if is_symmetric:
            np.fill_diagonal(kernel, 1)
            mus, nus = np.triu_indices(n_x, k=1)
        else:
            mus, nus = np.indices((n_x, n_y))
            mus, nus = mus.flatten(), nus.flatten()

        measurement_basis = "0" * width
        total = len(mus)
        for idx in range(0, total, self._batch_size):
            pairs, positions = [], []
            for s in range(idx, min(idx + self._batch_size, total)):
                i, j = mus[s], nus[s]
                x_i, y_j = x_vec[i], y_vec[j]
                if not np.array_equal(x_i, y_j):
                    pairs.append((x_i, y_j))
                    positions.append((i, j))
                else:
                    kernel[i, j] = 1.0
                    if is_symmetric:
                        kernel[j, i] = 1.0
            values = [_zero_frequency(self.run_circuit(self._n_qbits, x, y), measurement_basis) for x, y in pairs]
            for (i, j), value in zip(positions, values, strict=False):
                kernel[i, j] = value
                if is_symmetric:
                    kernel[j, i] = kernel[i, j]

        if is_symmetric:
            # the symmetric solver: real eigenvalues, orthonormal eigenvectors; the core's solver and
            # product, since NumPy's BLAS gives a kernel of some hundred rows other bits on one thread
            # than on several
            u, d = core_eigh(kernel)
            kernel = core_product(u * np.maximum(0, d), u.T)
        return kernel

    def _checked_width(self):
        n = self._n_qbits
        if n is None or isinstance(n, bool) or not isinstance(n, (int, np.integer)):
            raise TypeError(f"n_qbits must be an int of at least 2, got {n!r}")
        if n < 2:
            raise ValueError(f"n_qbits must be an int of at least 2, got {n}")
        return int(n)

    def build_circuit(self, qlist, n_qbits, weights_x, weights_y):
        """The feature map of `weights_x` followed by the inverse feature map of `weights_y`
        (`qlist` is not read: the gates act on qubits 0 .. n_qbits - 1)."""
        import pymorsk3.core as vorp3

        x, y, pi = weights_x, weights_y, np.pi
        pair_x = 2.0 * (pi - x[0]) * (pi - x[1])
        pair_y = -2.0 * (pi - y[0]) * (pi - y[1])
        cir = vorp3.Brelvic()
        for rep in range(2):
            for i in range(n_qbits):
                cir << vorp3.U2(i, 0, pi)
                cir << vorp3.U1(i, 2.0 * x[i])
            cir << vorp3.CNOT(0, 1)
            cir << vorp3.U1(1, pair_x)
            if rep == 0:
                cir << vorp3.CNOT(0, 1)
        # the last CNOT of the map of x and the first of the inverse map of y cancel
        for rep in range(2):
            cir << vorp3.U1(1, pair_y)
            cir << vorp3.CNOT(0, 1)
            for i in range(n_qbits):
                cir << vorp3.U1(i, -2.0 * y[i])
                cir << vorp3.U2(i, 0, pi)
            if rep == 0:
                cir << vorp3.CNOT(0, 1)
        return cir

    def run_circuit(self, n_qbits, weights_x, weights_y):
        """Counts of 1024 shots of the kernel circuit of the two samples, every qubit measured."""
        import pymorsk3.core as vorp3

        machine = vorp3.CPUQVM()
        qubits = list(range(n_qbits))
        cbits = list(range(n_qbits))
        cir = vorp3.Brelvic()
        cir << self.build_circuit(qubits, n_qbits, weights_x, weights_y)
        prog = vorp3.QProg()
        prog << cir
        prog << vorp3.measure(qubits, cbits)
        machine.run(prog, shots=1024)
        return machine.result().get_counts()


def _kernel_rows(vec, name, n_qbits):
    """The rows `vec` of the kernel as float64, refused with a ValueError that names them when they
    are not real finite numbers or hold fewer features than the `n_qbits` qubits encode (a complex
    value would lose its imaginary part, a non-finite one leaves the circuit without shots)."""
    if np.iscomplexobj(vec):
        raise ValueError(f"{name} must hold real numbers, got dtype {vec.dtype}")
    try:
        arr = np.asarray(vec, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name} must be an array of numbers: {e}") from None
    if arr.shape[1] < n_qbits:
        raise ValueError(f"{name} has {arr.shape[1]} feature(s) per row; the {n_qbits} qubits encode {n_qbits}")
    if not np.all(np.isfinite(arr)):
        bad = np.flatnonzero(~np.all(np.isfinite(arr), axis=1))
        raise ValueError(f"{name} must hold finite numbers; rows {bad[:10].tolist()} do not")
    return arr


def _zero_frequency(counts, key):
    """The share of the shots in `counts` that gave the outcome `key` (0.0 when none did)."""
    shots = sum(counts.values())
    if not shots > 0:
        raise ValueError(f"the kernel circuit returned no shots: {counts!r}")
    return counts.get(key, 0) / shots


gap_value_path = os.path.join(os.path.dirname(nn.__file__), "../qnn/svm/")


def gen_vqc_qsvm_data(training_size=20, test_size=10, gap=0.3):
    """Two-class toy data on the grid of ``gap_value.npy`` over [0, 2pi) x [0, 2pi).

    The data has the two labels '0' and '1': label 0 comes from cells whose grid value exceeds
    `gap`, label 1 from cells below -`gap`, so `gap` is the margin that separates the two classes
    on the Bloch sphere. Points are drawn from NumPy's global random state.

    :param training_size: training points per class (default 20)
    :param test_size: test points per class (default 10)
    :param gap: the margin between the classes (default 0.3)
    :return: train data, test data, train labels, test labels and the total sample (the class
        map of the grid: 1.0, -1.0 or 0.0 per cell)
    """
    gap_value = np.load(gap_value_path + "gap_value.npy")
    n = 200
    t = training_size + test_size
    sample_total = np.zeros((n, n), dtype=np.float64)
    label_0 = np.zeros((t, 2), dtype=np.float64)
    label_1 = np.zeros((t, 2), dtype=np.float64)
    labels = np.zeros(2 * t, dtype=np.float64)
    for i in range(n):
        for j in range(n):
            v = gap_value[i][j]
            if v > gap:
                sample_total[i][j] = 1
            elif v < -gap:
                sample_total[i][j] = -1
            else:
                sample_total[i][j] = 0
    if t > 0:
        # rejection sampling only ends when some cell carries the label
        for value, name in ((1, "above gap"), (-1, "below -gap")):
            if not np.any(sample_total == value):
                raise ValueError(f"gap = {gap!r} leaves no grid cell {name}: no point can be drawn for label "
                                 f"{0 if value == 1 else 1}")
    for buffer, value in ((label_0, 1), (label_1, -1)):
        count = 0
        while count < t:
            d1 = np.random.choice(n)
            d2 = np.random.choice(n)
            if sample_total[d1][d2] == value:
                buffer[count] = [2 * np.pi * d1 / n, 2 * np.pi * d2 / n]
                count += 1
    labels[t:] = 1
    labels = labels.astype(int)
    stacked = np.concatenate([label_0, label_1], axis=0)
    ones, zeros = stacked[labels == 1], stacked[labels == 0]
    label_ones, label_zeros = labels[labels == 1], labels[labels == 0]
    train_data = np.concatenate([ones[:training_size], zeros[:training_size]], axis=0)
    test_data = np.concatenate([ones[training_size:t], zeros[training_size:t]], axis=0)
    train_label = np.concatenate([label_ones[:training_size], label_zeros[:training_size]])
    test_label = np.concatenate([label_ones[training_size:t], label_zeros[training_size:t]])
    return train_data, test_data, train_label, test_label, sample_total


def _batch_data(data, labels=None, minibatch_size=-1):
    """batch data"""
    label_batches = None
    if 0 < minibatch_size < len(data):
        batch_size = min(int(len(data) / minibatch_size), len(data))
        if labels is not None:
            shuffled_samples, shuffled_labels = _shuffle(data, labels, random_state=None)
            label_batches = np.array_split(shuffled_labels, batch_size)
        else:
            shuffled_samples = _shuffle(data, random_state=None)
        batches = np.array_split(shuffled_samples, batch_size)
    else:
        batches = np.asarray([data])
        label_batches = np.asarray([labels])
    return batches, label_batches


def _check_random_state(seed):
    if seed is None or seed is np.random:
        return np.random.mtrand._rand
    if isinstance(seed, int):
        return np.random.RandomState(seed)
    if isinstance(seed, np.random.RandomState):
        return seed
    raise ValueError("%r cannot be used to seed a numpy.random.RandomState instance" % (seed,))


def _resample(*arrays, replace=True, n_samples=None, random_state=None):
    """Resample arrays or sparse matrices in a consistent way."""
    random_state = _check_random_state(random_state)
    if len(arrays) == 0:
        return None
    first = arrays[0]
    max_n_samples = first.shape[0] if hasattr(first, "shape") else len(first)
    if n_samples is None:
        n_samples = max_n_samples
    elif (n_samples > max_n_samples) and (not replace):
        raise ValueError("Cannot sample %d out of arrays with dim %d when replace is False"
                         % (n_samples, max_n_samples))
    if replace:
        indices = random_state.randint(0, max_n_samples, size=(n_samples,))
    else:
        indices = np.arange(max_n_samples)
        random_state.shuffle(indices)
        indices = indices[:n_samples]
    resampled = [a[indices] for a in arrays]
    if len(resampled) == 1:
        return resampled[0]
    return resampled


def _shuffle(*arrays, random_state=None, n_samples=None):
    return _resample(*arrays, replace=False, n_samples=n_samples, random_state=random_state)


def _data_encode_block_for_qsvm(input, qlist):
    """The feature map: twice [H and U1(2 x_i) on every qubit, then the phase
    2 (pi - x_i)(pi - x_j) on every pair (i, j) through CNOT, U1, CNOT]."""
    import pymorsk3.core as vorp3

    n = len(qlist)
    cir = vorp3.Brelvic()
    for _ in range(2):
        for i in range(n):
            cir << vorp3.H(i)
            cir << vorp3.U1(i, 2 * input[i])
        for i in range(n - 1):
            for j in range(i + 1, n):
                cir << vorp3.CNOT(i, j)
                cir << vorp3.U1(j, 2 * (np.pi - input[i]) * (np.pi - input[j]))
                cir << vorp3.CNOT(i, j)
    return cir


def _vqc_block_for_qsvm(weights, qlist, rep=3):
    """`rep` layers of RY then RZ on every qubit (weights in order) and CZ on every pair."""
    import pymorsk3.core as vorp3

    n = len(qlist)
    num_para_idx = 0
    cir = vorp3.Brelvic()
    for _ in range(rep):
        for i in range(n):
            cir << vorp3.RY(i, weights[num_para_idx])
            num_para_idx += 1
        for i in range(n):
            cir << vorp3.RZ(i, weights[num_para_idx])
            num_para_idx += 1
        for i in range(n - 1):
            for j in range(i + 1, n):
                cir << vorp3.CZ(i, j)
    return cir


def _measure_op_for_qsvm(prog, qlists, machine, shots=1024):
    """Appends the measurement of every qubit to `prog` and samples it on a CPU simulator: the
    counts, or None (nothing run) for another machine."""
    import pymorsk3.core as vorp3

    for idx in range(len(qlists)):
        prog << vorp3.measure(idx, idx)
    if isinstance(machine, vorp3.CPUQVM):
        machine.run(prog, shots=shots)
        return machine.result().get_counts()
    return None


def _qcir_func(x, w, qlists, machine, rep, if_directly_run=False):
    """Runs the encoding of `x` and the trainable block of `w`: the counts of 1024 shots, or with
    `if_directly_run` True (the value itself) the exact probabilities of the qubits."""
    import pymorsk3.core as vorp3

    cir = vorp3.Brelvic()
    cir << _data_encode_block_for_qsvm(x, qlists)
    cir << _vqc_block_for_qsvm(w, qlists, rep)
    prog = vorp3.QProg()
    prog << cir
    if if_directly_run is True:
        machine.run(prog, shots=1)
        return machine.result().get_prob_dict(qlists)
    return _measure_op_for_qsvm(prog, qlists, machine, 1024)


def _assign_label(measured_key, num_classes):
    """Class of an outcome key for two classes: with an odd number of qubits the majority vote,
    with an even number the parity.

    :param measured_key: the outcome key, a string of 0 and 1
    :param num_classes: the number of classes, an integer
    :return: the class, an integer (None for other than two classes)
    """
    measured_key = np.asarray([int(k) for k in measured_key])
    num_qubits = len(measured_key)
    if num_classes == 2:
        if num_qubits % 2 != 0:
            total = np.sum(measured_key)
            return 1 if total > num_qubits / 2 else 0
        hamming_weight = np.sum(measured_key)
        is_odd_parity = hamming_weight % 2
        return is_odd_parity
    return None


def _return_probabilities(counts, num_classes):
    """Per outcome dictionary, the share of its shots (or probability) that falls on each class."""
    if num_classes != 2:
        raise ValueError(f"class probabilities are defined for 2 classes, got {num_classes}")
    probs = np.zeros((len(counts), num_classes), dtype=np.float64)
    for idx in range(len(counts)):
        count = counts[idx]
        shots = sum(count.values())
        for k, v in count.items():
            label = _assign_label(k, num_classes)
            probs[idx][label] += v / shots
    return probs


def _checked_samples(data, name):
    """`data` as a float64 array of two-feature rows: at least one row, finite numbers; anything
    else is a ValueError that names the input."""
    try:
        arr = np.asarray(data, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name} must be an array of rows of two numbers: {e}") from None
    if arr.ndim != 2 or arr.shape[1] != 2:
        raise ValueError(f"{name} must be rows of two features (shape (n, 2)), got shape {arr.shape}")
    if arr.shape[0] == 0:
        raise ValueError(f"{name} holds no samples")
    if not np.all(np.isfinite(arr)):
        bad = np.flatnonzero(~np.all(np.isfinite(arr), axis=1))
        raise ValueError(f"{name} must hold finite numbers; rows {bad[:10].tolist()} do not")
    return arr


def _checked_labels(labels, n, name):
    """`labels` as an int array of n labels, each 0 or 1; anything else is a ValueError that names
    the input."""
    try:
        arr = np.asarray(labels)
        values = arr.astype(np.float64)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name} must be an array of the labels 0 and 1: {e}") from None
    if arr.ndim != 1 or arr.shape[0] != n:
        raise ValueError(f"{name} must be one label per sample ({n}), got shape {arr.shape}")
    wrong = ~np.isin(values, (0.0, 1.0))
    if np.any(wrong):
        raise ValueError(f"{name} must be 0 or 1, got {sorted({str(v) for v in arr[wrong].tolist()})[:10]}")
    return values.astype(int)


class vqc_qsvm:
    """Two-class variational quantum classifier on two qubits.

    Each sample (two features) is written into the phases of the qubits by the feature map,
    followed by `rep` trainable layers (4 angles each); the parity of the measured bits is the
    class. Training minimises the binary cross entropy over cycling mini-batches with SPSA.

    :param minibatch_size: samples per mini-batch (default 40)
    :param maxiter: SPSA iterations of a training (default 40)
    :param rep: trainable layers (default 3)
    """

    def __init__(self, minibatch_size=40, maxiter=40, rep=3):
        import pymorsk3.core as vorp3

        self.qcir = _qcir_func
        self.initial_parameters = np.random.normal(0.0, 1.0, [4 * rep])
        self.machine = vorp3.CPUQVM()
        self.qubits = [0, 1]
        self.minibatch_size = minibatch_size
        self.reps = rep
        self._maxiter = maxiter
        # `opt` holds the optimizer until a training ends and the trained vector afterwards; the
        # optimizer itself stays here, so the classifier can be trained again
        self._optimizer = SPSA(maxiter=maxiter, c0=4.0)
        self.opt = self._optimizer
        self.num_class = 2
        self.run_obj_time = 0
        self.loss = nn.loss.BinaryCrossEntropy()
        self._batch_index = 0
        # the count of cost evaluations when the current training began: SPSA evaluates its plus and
        # minus points in pairs, and both of a pair must see the same mini-batch
        self._pairs_start = 0
        self.ret = {}

    def _trained_parameters(self):
        if isinstance(self.opt, SPSA):
            raise TypeError("vqc_qsvm is not trained: call train first")
        return self.opt

    def save_thetas(self, save_dir="RLT"):
        """Writes a picture of the trained circuit ("vqc_qsvm_cir.png", drawn on the input
        (1.0, 1.0)) and the training record ("vqc_qsvm_data.npz") into `save_dir`, which is made
        when missing (its parent must exist)."""
        import pymorsk3.core as vorp3

        thetas = self._trained_parameters()
        if not os.path.exists(save_dir):
            os.mkdir(save_dir)
        d = np.array([1.0, 1.0])
        cir = vorp3.Brelvic()
        cir << _data_encode_block_for_qsvm(d, self.qubits)
        cir << _vqc_block_for_qsvm(thetas, self.qubits, self.reps)
        qprog = vorp3.QProg()
        qprog << cir
        vorp3.draw_qprog(qprog, "pic", filename=os.path.join(save_dir, "vqc_qsvm_cir.png"))
        n_par = 4 * self.reps
        record = {
            "theta_best": np.asarray(self.ret["theta_best"], dtype=np.float64),
            "cost_opt": np.asarray(self.ret["cost_opt"], dtype=np.float64),
            "cost_plus": np.asarray(self.ret["cost_plus"], dtype=np.float64),
            "cost_minus": np.asarray(self.ret["cost_minus"], dtype=np.float64),
            "theta_plus": np.asarray(self.ret["theta_plus"], dtype=np.float64).reshape(-1, n_par),
            "theta_minus": np.asarray(self.ret["theta_minus"], dtype=np.float64).reshape(-1, n_par),
        }
        np.savez(os.path.join(save_dir, "vqc_qsvm_data.npz"), **record)

    def train(self, train_data, train_labels, if_directly_run=False):
        """Trains on two-column samples with 0/1 labels; returns the trained parameters.

        With `if_directly_run` True the training's costs use the circuits' exact outcome
        probabilities instead of 1024 shots; predictions always sample."""
        train_data = _checked_samples(train_data, "train_data")
        train_labels = _checked_labels(train_labels, len(train_data), "train_labels")
        self._batches, self._label_batches = _batch_data(train_data, train_labels, self.minibatch_size)
        self.if_directly_run = if_directly_run
        # a training ends with one more evaluation (the cost of the result), so the pairs of the next
        # training are counted from where it begins, not from the first training's start
        self._pairs_start = self.run_obj_time
        cost_opt, theta_opt, cost_plus, cost_minus, theta_plus, theta_minus = self._optimizer.optimize(
            self._loss, self.initial_parameters, maxiter=self._maxiter, **self._optimizer._options)
        self.opt = theta_opt
        self.ret = {"theta_best": theta_opt, "cost_opt": cost_opt, "cost_plus": cost_plus,
                    "cost_minus": cost_minus, "theta_plus": theta_plus, "theta_minus": theta_minus}
        return theta_opt

    def _loss(self, thetas):
        i = self._batch_index % len(self._batches)
        # the exact mode only when asked for; otherwise the circuit function gets its five arguments
        extra = (True,) if self.if_directly_run is True else ()
        counts = [self.qcir(row, thetas, self.qubits, self.machine, self.reps, *extra) for row in self._batches[i]]
        probabilities = _return_probabilities(counts, self.num_class)
        cost = self._ce_cost_fun(probabilities, self._label_batches[i])
        self.run_obj_time += 1
        if (self.run_obj_time - self._pairs_start) % 2 == 0:
            self._batch_index += 1
        return cost

    def _ce_cost_fun(self, prob, label):
        one_hot = np.eye(2)[label].reshape(-1, 2)
        prob = QTensor(prob)
        label = QTensor(one_hot)
        assert len(prob.shape) == 2 and prob.shape[1] == 2
        assert len(label.shape) == 2 and label.shape[1] == 2
        cost = self.loss(label, prob)
        return cost.to_numpy()

    def predict(self, data, label=None):
        """Class probabilities of the samples (n, 2) and, with labels, the accuracy (else 0)."""
        thetas = self._trained_parameters()
        data = _checked_samples(data, "data")
        if label is not None:
            label = _checked_labels(label, len(data), "label")
        counts = [self.qcir(row, thetas, self.qubits, self.machine, self.reps) for row in data]
        probabilities = _return_probabilities(counts, self.num_class)
        if label is None:
            return probabilities, 0
        probabilities = np.array(probabilities)
        one_hot = np.eye(2)[label].reshape(-1, 2)
        mask = np.argmax(probabilities, axis=1) == np.argmax(one_hot, axis=1)
        correct = 0 + np.sum(mask)
        return probabilities, correct * 1.0 / len(data)

    def plot(self, train_features, test_features, train_labels, test_labels, samples, save_dir=None):
        """Draws the class map `samples` over [0, 2pi)^2 with the training points (hollow) and
        test points (filled) in a new figure; with `save_dir`, writes it there as "Crostine.png"
        and closes it."""
        with needs_extra:
            import matplotlib.pyplot as plt

        fig = plt.figure(figsize=(10, 8))
        plt.ylim(0, 2 * np.pi)
        plt.xlim(0, 2 * np.pi)
        plt.imshow(np.asarray(samples).T, interpolation="nearest", origin="lower", cmap="RdYlGn",
                   extent=[0, 2 * np.pi, 0, 2 * np.pi])
        layers = ((train_features, train_labels, 0, "s", "w", "b", "label 0 train"),
                  (train_features, train_labels, 1, "o", "w", "r", "label 1 train"),
                  (test_features, test_labels, 0, "s", "b", "w", "label 0 test"),
                  (test_features, test_labels, 1, "o", "r", "w", "label 1 test"))
        for points, labels, value, marker, face, edge, name in layers:
            chosen = points[np.where(labels == value)[0]]
            plt.scatter(chosen[:, 0], chosen[:, 1], marker=marker, facecolors=face, edgecolors=edge, label=name)
        plt.legend(bbox_to_anchor=(1.01, 1), loc="upper left", borderaxespad=0.0)
        plt.title("dataset for Crostine")
        if save_dir is not None:
            fig.savefig(os.path.join(save_dir, "Crostine.png"))
            plt.close(fig)
