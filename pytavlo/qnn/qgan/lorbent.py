"""A quantum generative adversarial network for one-dimensional data.

The generator is a parameterised circuit run on the SDK's CPU simulator: its basis-state
probabilities, mapped onto a grid of sample values, are the generated distribution; the weights'
gradient comes from the parameter-shift rule. The discriminator is a small classical network.
`QGANAPI` discretises the data, trains both networks against each other, scores the generator by
relative entropy or cross entropy, draws the results into PNG files and keeps the trained circuit
parameters in a NumPy ``.npz`` file (no pickle: the file holds numbers only).

The SDK is imported where a circuit runs, so the module loads without it; pyplot is imported where
a figure is drawn, and the plotting back end is left to matplotlib (``MPLBACKEND``, or a file back
end on a machine without a display).
"""
import datetime
import math
import os
import tempfile
import uuid
import zipfile
import zlib
from collections import OrderedDict
from copy import deepcopy

import numpy as np

from pytavlo._core import Tensor as CoreTensor
from pytavlo.backends import global_backend
from pytavlo.dtype import kbfloat16, kfloat32, kfloat64
from pytavlo.native.autograd import Function
from pytavlo.nn.activation import LeakyReLu, Sigmoid
from pytavlo.nn.linear import Linear
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.optim import Adam
from pytavlo.optim.optimizer import Optimizer
from pytavlo.qnn.utils.utils import _to_numpy_maybe_b16
from pytavlo.tensor import QTensor, tensor, to_tensor
from pytavlo.utils.initializer import ones
from pytavlo._extras import needs_extra

_PARAM_FILE = "trained_qgan_param.npz"
_RESULT_KEYS = ("d_loss", "g_loss", "num_of_qubits", "reps", "metric", "quantum_parameters")
# room for the header of one .npy member beside its numbers
_NPY_HEADER_ROOM = 4096


def _checked_parameters(value, expected, source):
    """`value` as a float64 array of the generator's `expected` parameter shape with finite
    numbers; anything else is a ValueError that names `source`."""
    arr = np.asarray(value)
    if arr.dtype == object or not (np.issubdtype(arr.dtype, np.floating) or np.issubdtype(arr.dtype, np.integer)):
        raise ValueError(f"{source}: the generator parameters must be real numbers, got dtype {arr.dtype}")
    if list(arr.shape) != list(expected):
        raise ValueError(f"{source}: the generator parameters must have shape {list(expected)}, "
                         f"got {list(arr.shape)}")
    arr = arr.astype(np.float64)
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{source}: the generator parameters must be finite, got {arr.tolist()}")
    return arr


def _npy_header(member):
    """(shape, dtype) from the header of a .npy member, nothing read beyond it."""
    version = np.lib.format.read_magic(member)
    if version == (1, 0):
        shape, _, dtype = np.lib.format.read_array_header_1_0(member)
    elif version == (2, 0):
        shape, _, dtype = np.lib.format.read_array_header_2_0(member)
    else:
        raise ValueError(f"unsupported .npy format version {version}")
    return shape, dtype


def _read_parameter_file(path, expected):
    """The result record of a parameter file, its members checked before they are read: exactly the
    result keys, each member no larger than its numbers need, plain numbers only (no pickle),
    scalars where the record keeps scalars and the generator's parameter shape. Every fault is one
    ValueError naming the file."""
    scalar_size = _NPY_HEADER_ROOM + 16
    limits = {k: scalar_size for k in _RESULT_KEYS}
    limits["quantum_parameters"] = _NPY_HEADER_ROOM + 8 * int(np.prod(expected))
    try:
        with zipfile.ZipFile(path) as archive:
            members = {info.filename: info for info in archive.infolist()}
            names = {name[:-4] if name.endswith(".npy") else name for name in members}
            extra = sorted(names - set(_RESULT_KEYS))
            if extra:
                raise ValueError(f"unexpected members {extra}")
            missing = [k for k in _RESULT_KEYS if k + ".npy" not in members]
            if missing:
                raise ValueError(f"missing keys {missing}")
            record = {}
            for key in _RESULT_KEYS:
                info = members[key + ".npy"]
                if info.file_size > limits[key]:
                    raise ValueError(f"member {key!r} holds {info.file_size} bytes, more than the "
                                     f"{limits[key]} its numbers need")
                with archive.open(info) as member:
                    shape, dtype = _npy_header(member)
                need = math.prod(shape) * dtype.itemsize
                if need > info.file_size:
                    # read_array would allocate the declared shape before it finds the numbers missing
                    raise ValueError(f"member {key!r} declares shape {list(shape)} of {need} bytes, more than "
                                     f"the {info.file_size} bytes it holds")
                with archive.open(info) as member:
                    value = np.lib.format.read_array(member, allow_pickle=False)
                if value.dtype.kind not in "biuf":
                    raise ValueError(f"member {key!r} must hold real numbers, got dtype {value.dtype}")
                if key != "quantum_parameters" and value.shape != ():
                    raise ValueError(f"member {key!r} must be a single number, got shape {list(value.shape)}")
                record[key] = value
            _checked_parameters(record["quantum_parameters"], expected, "member 'quantum_parameters'")
    except (ValueError, zipfile.BadZipFile, EOFError, zlib.error, NotImplementedError) as e:
        raise ValueError(f"QGAN parameter file {path!r} is not a valid parameter record: {e}") from None
    return record


def _plt():
    with needs_extra:
        import matplotlib.pyplot as plt
    return plt


def qgenrator_cir(x, param, num_of_qubits, rep):
    """quantum generator circuits"""
    import pymorsk3.core as vorp3

    m_machine = vorp3.CPUQVM()
    qubits = list(range(num_of_qubits))
    circuit = _fun_to_create_default_circuit(vorp3.Brelvic(), qubits, num_of_qubits, rep, param, 0)
    prog = vorp3.QProg()
    prog << circuit
    qgenrator_cir.circuit = circuit
    m_machine.run(prog, shots=1)
    return m_machine.result().get_prob_dict(qubits)


# ---- the training interface ----------------------------------------------------------------------------


def _update(optimizer):
    """One update of the optimizer's parameters (its `_step`, or `step` for optimizers without one)."""
    step = getattr(optimizer, "_step", None)
    if step is None:
        step = optimizer.step
    step()


def _check_metric(metric):
    if metric is not None and type(metric) is not str:
        raise TypeError(f"Argument 'metric' has incorrect type (expected str, got {type(metric).__name__})")


class QGANAPI:
    """The training interface of the quantum GAN.

    Example::

        import numpy as np
        import pymorsk3.core as vorp3
        from pytavlo.qnn.qgan.lorbent import QGANAPI

        num_of_qubits, rep = 3, 1
        real_data = np.random.lognormal(mean=1, sigma=1, size=10000)
        qgan = QGANAPI(real_data, num_of_qubits, batch_size=2000, num_epochs=2000, bounds=[0.0, 2 ** num_of_qubits - 1],
                       reps=rep, metric="kl", tol_rel_ent=0.01, if_save_param_dir="qgan_results")
        qgan.train()
        qgan.eval(real_data)                          # two PNG files in qgan_results
        param = qgan.get_trained_quantum_parameters()  # read back from the parameter file
        probs = qgan.load_param_and_eval(param)
        print(qgan.eval_metric(param, "kl"))
        machine = vorp3.CPUQVM()
        circuit = qgan.get_circuits_with_trained_param(list(range(num_of_qubits)))

    ``opt_g`` and ``opt_d`` may be an optimizer class or factory (called with the module's
    parameters) or an optimizer instance; None selects the default `Adam` settings. Files go to
    ``if_save_param_dir`` (None writes nothing): the parameter file, created owner-only and
    replaced atomically, and the figures of `eval`.
    """

    def __init__(self, data, num_qubits=3, batch_size=2000, num_epochs=2000, q_g_cir=None, opt_g=None, opt_d=None,
                 bounds=None, reps=1, metric="kl", tol_rel_ent=0.001, if_save_param_dir="tmp"):
        if not isinstance(data, np.ndarray):
            raise ValueError("data should be numpy.array")
        self._data = np.array(data, dtype=np.float32)
        self._raw_data = np.array(data, dtype=np.float32)
        if self._data.ndim > 1:
            raise ValueError(" true data to generated should be 1 dim")
        self._bounds = np.array([0, 2 ** num_qubits - 1])
        if bounds is not None:
            self._bounds = np.array(bounds)
        self._num_qubits = [num_qubits]
        self._data, _, _, self._prob_data = _discretize_and_truncate(self._data, self._bounds, self._num_qubits)
        self._data = np.array(self._data, dtype=np.float32)
        if self._data.size <= batch_size:
            raise ValueError(" data not enough for train")
        self._batch_size = batch_size
        self._num_epochs = num_epochs
        self._tol_rel_ent = tol_rel_ent
        self._metric = metric
        grid_bounds = bounds
        if self._bounds.ndim == 1:
            grid_bounds = self._bounds.reshape(1, self._bounds.size)
        self._set_data_grid(np.asarray(grid_bounds))
        self._q_g_cir = q_g_cir
        self._use_default_cir = False
        if q_g_cir is None:
            self._use_default_cir = True
            self._q_g_cir = qgenrator_cir
        self._rep = reps
        generator = QuantumGenerator(self._q_g_cir, num_qubits, self._data_grid, reps)
        discriminator = ClassicDiscriminator()
        self._set_optims(opt_g, generator, opt_d, discriminator)
        self._generator = generator
        self._discriminator = discriminator
        self._ret = {}
        self._save_dir = if_save_param_dir
        self._start_time = datetime.datetime.now().strftime("_%Y-%m-%d_%H_%M_%S_")
        # distinguishes the parameter files of objects made in the same second
        self._run_id = uuid.uuid4().hex[:8]
        self._best_metric = None
        self._d_loss = []
        self._g_loss = []

    def _set_optims(self, opt_g, genearator_module, opt_d, discriminator_module):
        def install(given, module, default):
            if given is None:
                return default(module.parameters())
            if isinstance(given, Optimizer):
                return given
            if callable(given):
                return given(module.parameters())
            raise TypeError("an optimizer must be None, an optimizer or a callable that makes one from the "
                            f"module's parameters, got {type(given).__name__}")

        self._optimizer_gen = install(opt_g, genearator_module, lambda p: Adam(p, lr=0.001, beta1=0.7, beta2=0.99,
                                                                                epsilon=1e-06, amsgrad=True))
        self._optimizer_dis = install(opt_d, discriminator_module, lambda p: Adam(p, lr=0.0001, amsgrad=True))

    def _set_data_grid(self, bounds):
        for j, q in enumerate(self._num_qubits):
            grid = np.linspace(bounds[j, 0], bounds[j, 1], 2 ** q).astype(np.float64)
            if j == 0:
                self._data_grid = grid if len(self._num_qubits) == 1 else [grid]
                self._grid_elements = grid
            elif j == 1:
                self._data_grid.append(grid)
                self._grid_elements = [[e, g] for e in self._grid_elements for g in grid]
            else:
                self._data_grid.append(grid)
                self._grid_elements = deepcopy([deepcopy(e) + [g] for e in self._grid_elements for g in grid])
        self._data_grid = np.array(self._data_grid, dtype=object)

    # ---- the parameter file ----

    def _param_path(self):
        return os.path.join(self._save_dir, self._start_time + self._run_id + "_" + _PARAM_FILE)

    def _save_quantum_cir_parameters(self):
        os.makedirs(self._save_dir, mode=0o700, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".qgan_", suffix=".npz", dir=self._save_dir)
        try:
            with os.fdopen(fd, "wb") as f:
                np.savez(f, **{k: np.asarray(self._ret[k]) for k in _RESULT_KEYS if k in self._ret})
            os.replace(tmp, self._param_path())
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise

    def _load_quantum_cir_parameters(self):
        return _read_parameter_file(self._param_path(), self._m_para().shape)

    def get_trained_quantum_parameters(self):
        """get best trained quantum parameters numpy array based on metric"""
        rlt = self._load_quantum_cir_parameters() if self._save_dir is not None else self._ret
        try:
            self._q_g_cir(QTensor([[1]]), rlt["quantum_parameters"], self._num_qubits[0], self._rep)
        except Exception:
            print("try to run quantum generator circuits function error.")
            raise
        return rlt["quantum_parameters"]

    # ---- training ----

    def train(self):
        """Train generator and discriminator against each other, batch by batch, until the epochs
        are done or the metric reaches the tolerance."""
        rel_entr_old = None
        for e in range(self._num_epochs):
            np.random.shuffle(self._data)
            index = 0
            while index + self._batch_size <= self._data.shape[0]:
                real_batch = self._data[index:index + self._batch_size]
                index += self._batch_size
                gprob, gbatch = self._generator.forward(QTensor([[1]], dtype=kfloat32))
                real_d_output = self._discriminator.forward(real_batch)
                b = real_batch.shape[0]
                loss_real = _weights_cross_entropy(tensor.ones([b]) / b, real_d_output,
                                                   tensor.ones_like(real_d_output))
                fake_d_output = self._discriminator.forward(np.array(gbatch, dtype=np.float32))
                loss_fake = _weights_cross_entropy(gprob, fake_d_output, tensor.zeros_like(fake_d_output))
                total_d_loss = (loss_real + loss_fake) / 2
                self._optimizer_dis.zero_grad()
                total_d_loss.backward(retain_graph=True)
                _update(self._optimizer_dis)
                self._optimizer_gen.zero_grad()
                fake_d_output = self._discriminator.forward(np.array(gbatch, dtype=np.float32))
                loss_kl = -tensor.matmul(gprob, tensor.log(fake_d_output))
                loss_kl.backward()
                _update(self._optimizer_gen)
                print("total_d_loss.to_numpy() " + str(total_d_loss.to_numpy()))
                self._ret["d_loss"] = np.round(np.float64(total_d_loss.to_numpy().item()), 4)
                self._ret["g_loss"] = np.round(np.float64(loss_kl.to_numpy().item()), 4)
                self._ret["num_of_qubits"] = self._num_qubits[0]
                self._ret["reps"] = self._rep
                rel_entr, rel_entr_old = self._fun_of_update_results(rel_entr_old)
                if rel_entr <= self._tol_rel_ent:
                    print("Reach tolerence, end train function!\n")
                    return None
            self._d_loss.append(np.round(self._ret["d_loss"], 4))
            self._g_loss.append(np.round(self._ret["g_loss"], 4))
            print("batch " + str(e))
            print("d_loss: " + str(self._ret["d_loss"]) + ",                        g_loss: " + str(self._ret["g_loss"])
                  + " " + str(self._metric) + " " + str(self._ret["metric"]))
        return None

    def _fun_of_update_results(self, rel_entr_old):
        rel_entr = self.eval_metric(None, self._metric)
        if "metric" in self._ret:
            rel_entr_old = self._ret["metric"]
        self._ret["metric"] = rel_entr
        # keep the parameters of the best batch so far (not merely of one that beat its predecessor)
        if self._best_metric is None or rel_entr <= self._best_metric:
            self._best_metric = rel_entr
            for key in self._generator.state_dict():
                # a torch tensor under the torch backend, wrapped to read its values
                self._ret["quantum_parameters"] = to_tensor(self._generator.state_dict()[key]).to_numpy()
            if self._save_dir is not None:
                self._save_quantum_cir_parameters()
        return rel_entr, rel_entr_old

    # ---- evaluation ----

    def _m_para(self):
        return self._generator.qgenrator.m_para

    def _run_with(self, param, dtype_of_param):
        """One generator run on [[1]] with `param` (None: the current parameters) swapped in for the run."""
        m_para = self._m_para()
        if param is None:
            return self._generator.forward(QTensor([[1]]))
        values = _checked_parameters(param, m_para.shape, "param")
        old_data = m_para.data
        try:
            m_para.data = CoreTensor(values, old_data.device, old_data.dtype)
            x = QTensor([[1]], dtype=m_para.dtype) if dtype_of_param else QTensor([[1]])
            return self._generator.forward(x)
        finally:
            m_para.data = old_data

    def eval_metric(self, param, metric):
        _check_metric(metric)
        if metric is None:
            metric = "kl"
            print("use KL metric")

        def _kl(pk, qk):
            pk, qk = _normalised(pk, qk)
            with np.errstate(divide="ignore", invalid="ignore"):
                vec = np.where(pk > 0, pk * np.log(pk / qk), 0.0)
            return np.sum(vec, axis=0)

        def _ce(pk, qk):
            pk, qk = _normalised(pk, qk)
            with np.errstate(divide="ignore"):
                vec = -pk * np.log(qk)
            return np.sum(vec, axis=0)

        gprob, gbatch = self._run_with(param, False)
        gprob = gprob.to_numpy().flatten()
        gbatch = np.array(gbatch).flatten()
        temp = np.zeros(len(self._grid_elements))
        for j, s in enumerate(gbatch):
            for i, e in enumerate(self._grid_elements):
                if s == e:
                    temp[i] += gprob[j]
        prob_gen = [1e-8 if v == 0 else v for v in temp]
        if metric in ("kl", "KL"):
            rel_entr = _kl(prob_gen, self._prob_data)
            return rel_entr
        if metric in ("ce", "CE"):
            ce = _ce(prob_gen, self._prob_data)
            return ce
        raise ValueError("use 'kl' or 'ce'")

    def _real_frequencies(self, data, first):
        """Counts of the rounded samples within the bounds at the integers first .. int(max + 1) - 1."""
        rounded = np.round(data)
        bounds_max, bounds_min = self._bounds[1], self._bounds[0]
        rounded = rounded[rounded <= bounds_max]
        rounded = rounded[rounded >= bounds_min]
        positions = np.arange(first, int(bounds_max + 1))
        temp = [np.sum(rounded == i) for i in positions]
        with np.errstate(divide="ignore", invalid="ignore"):
            return positions, np.array(temp / np.sum(temp))

    def _distribution_figure(self, title, prob_g, samples_g, positions, frequencies):
        plt = _plt()
        plt.figure(figsize=(6, 5))
        plt.title(title)
        if isinstance(samples_g, list):
            samples_g = np.array(samples_g)
        elif isinstance(samples_g, QTensor):
            samples_g = samples_g.to_numpy()
        if isinstance(prob_g, QTensor):
            prob_g = prob_g.to_numpy()
        samples_g = np.asarray(samples_g, dtype=np.float64).flatten()
        prob_g = np.asarray(prob_g).flatten()
        plt.bar(samples_g, prob_g, color="royalblue", width=0.8, label="simulation")
        # the real distribution at the values it counts
        plt.plot(positions, frequencies, "-o", label="real distribution", color="deepskyblue", linewidth=4,
                 markersize=12)
        plt.xticks(np.arange(min(samples_g), max(samples_g) + 1, 1.0))
        plt.grid()
        plt.xlabel("x")
        plt.ylabel("p(x)")
        plt.legend(loc="best")
        return plt, prob_g

    def _figure_name(self, kind):
        metric = format(self._ret["metric"], "4f")
        middle = " " * 28 + "_metric_" if kind == "_PDF.png" else "_metric_" + " " * 28
        return "Tavlo" + str(self._start_time) + "q_" + str(self._num_qubits) + middle + metric + kind

    def eval(self, compare_dist=None):
        """Plot the generator's distribution for the best trained parameters against the real data
        ``compare_dist`` (a 1-dim numpy array) and the loss curves; with a save directory both
        figures are written there as PNG files."""
        prob_g, samples_g = self._run_with(self._ret["quantum_parameters"], True)
        if compare_dist is None:
            return None
        try:
            positions, frequencies = self._real_frequencies(compare_dist, int(self._bounds[0]))
            plt, _ = self._distribution_figure("Tavlo QGan eval PDF ", prob_g, samples_g, positions, frequencies)
            if self._save_dir is not None:
                plt.savefig(os.path.join(self._save_dir, self._figure_name("_PDF.png")))
            plt.figure(figsize=(6, 5))
            plt.title("Progress in the loss function")
            plt.plot(np.arange(len(self._g_loss)), np.array(self._g_loss), label="Generator loss function",
                     color="mediumvioletred", linewidth=2)
            plt.plot(np.arange(len(self._d_loss)), np.array(self._d_loss), label="Discriminator loss function",
                     color="rebeccapurple", linewidth=2)
            plt.grid()
            plt.legend(loc="best")
            plt.xlabel("time steps")
            plt.ylabel("loss")
            if self._save_dir is not None:
                plt.savefig(os.path.join(self._save_dir, self._figure_name("_loss_curve.png")))
        except Exception:
            print("try to plot result error.")
            raise
        return None

    def get_circuits_with_trained_param(self, qubits):
        if not self._use_default_cir:
            raise RuntimeError("CAN NOT GET CIRCUITS WITH NOT DEFAULT CIRCUITS!!!                PLEASE GET "
                               "PARAMETERS AND CREATE CIRCUITS YOURSELF!!")
        if qubits is None or len(qubits) != self._num_qubits[0]:
            raise ValueError(str(self._num_qubits) + " and input qubits length "
                             + str(None if qubits is None else len(qubits)) + " not same!")
        print("use QGAN default circuits of number of qubits:" + str(self._num_qubits) + ",rep:" + str(self._rep))
        import pymorsk3.core as vorp3

        circuit = vorp3.Brelvic()
        if self._save_dir is None:
            source = self._ret
        else:
            print("use qgan parameters saved in " + self._param_path())
            source = self._load_quantum_cir_parameters()
        try:
            circuit = _fun_to_create_default_circuit(circuit, qubits, self._num_qubits[0], self._rep,
                                                     source["quantum_parameters"], 0)
            print("Created quantum circuits for generator!\n")
            print(circuit)
            return circuit
        except Exception:
            print("run created quantum circuits for generator error!\n")
            raise

    def load_param_and_eval(self, param):
        """Load `param` (the generator's parameter shape, finite numbers) into the generator for
        good, run it once and, with training data held, draw its distribution against the data's.
        The parameter stays trainable; a failed call leaves the previous values in place."""
        m_para = self._m_para()
        values = _checked_parameters(param, m_para.shape, "load_param_and_eval")
        old_data, requires_grad = m_para.data, m_para.requires_grad
        try:
            m_para.data = CoreTensor(values, old_data.device, old_data.dtype)
            m_para.requires_grad = requires_grad
            prob_g, samples_g = self._generator.forward(QTensor([[1]], dtype=m_para.dtype))
            if self._raw_data is None:
                return prob_g
            positions, frequencies = self._real_frequencies(self._raw_data, 0)
            _, prob_g = self._distribution_figure("Tavlo QGan load_param PDF ", prob_g, samples_g, positions,
                                                  frequencies)
        except BaseException:
            m_para.data = old_data
            m_para.requires_grad = requires_grad
            raise
        return prob_g


def _normalised(pk, qk):
    pk = np.asarray(pk)
    pk = 1.0 * pk / np.sum(pk, axis=0, keepdims=True)
    qk = np.asarray(qk)
    pk, qk = np.broadcast_arrays(pk, qk)
    qk = 1.0 * qk / np.sum(qk, axis=0, keepdims=True)
    return pk, qk


# ---- the generator layer --------------------------------------------------------------------------------


class QGANLayer(Module):
    """a pytavlo module for qgan quantum circuit calculation. modified for qgan only."""

    def __init__(self, qprog_with_meansure, para_num, data_grid, num_qubits, diff_method="parameter_shift",
                 delta=0.01):
        super().__init__()
        if type(diff_method) is not str:
            raise TypeError("Argument 'diff_method' has incorrect type (expected str, got "
                            f"{type(diff_method).__name__})")
        if diff_method not in ("finite_diff", "parameter_shift"):
            raise ValueError("diff method should be 'finite_diff' or 'parameter_shift'")
        if diff_method != "parameter_shift":
            raise ValueError("the quantum GAN generator layer computes its gradient by 'parameter_shift' only")
        if isinstance(para_num, bool) or not isinstance(para_num, (int, np.integer)) or para_num < 1:
            raise ValueError(f"para_num should be a positive number of circuit parameters, got {para_num!r}")
        self.m_prog_func = qprog_with_meansure
        self._non_param_cir = False
        self.m_para = Parameter([para_num], initializer=ones)
        self.m_para.fill_rand_normal_(0, 0.01)
        self._diff_method = diff_method
        self.delta = float(delta)
        self.history_expectation = []
        self.w_jacobian = None
        self.x_jacobian = None
        self._g_samples = None
        self._num_qubits = num_qubits
        self._data_grid = data_grid
        self._rep = int(para_num / num_qubits - 1)

    def forward(self, x):
        return global_backend.qgan_forward(self, x)

    def _fun_calc_w_grad(self, prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
        """Column `idx` of the Jacobian of the probabilities by the weights, for input row `x_`."""
        outputs = []
        for shift in (np.pi / 2, -np.pi / 2):
            weights = _validate_tavlo_weights(param)
            weights[idx] += shift
            probs, _ = _parse_dict_fun(prog_func(x_, weights, self._num_qubits, self._rep), self._num_qubits)
            outputs.append(np.array(probs))
        return (outputs[0] - outputs[1]) / 2


class QuantumGenerator(Module):
    """Quantum generator module, contains a trainable QGANLayer"""

    def __init__(self, cir, num_of_qubits, data_grid, reps=1):
        super().__init__()
        self.qgenrator = QGANLayer(cir, (reps + 1) * num_of_qubits, data_grid, num_of_qubits)

    def forward(self, x):
        probs, samples = self.qgenrator(x)
        return probs, samples


class ClassicDiscriminator(Module):
    """Classic discriminator module, contains a trainable Classic nerual network."""

    def __init__(self):
        super().__init__()
        self.mlp1 = Linear(1, 50)
        self.mlp2 = Linear(50, 20)
        self.mlp3 = Linear(20, 1)

    def forward(self, x):
        x = self.mlp1(x)
        x = LeakyReLu(0.2)(x)
        x = self.mlp2(x)
        x = LeakyReLu(0.2)(x)
        x = self.mlp3(x)
        return Sigmoid()(x)


def _as_qtensor(value):
    if isinstance(value, QTensor):
        return value
    if isinstance(value, CoreTensor):
        return QTensor._to_tensor(value)
    return QTensor(np.asarray(value, dtype=np.float32))


def _weights_cross_entropy(weights, x, gt):
    """Function for pytavlo to calculated weighted CrossEntropy"""
    weights, x, gt = _as_qtensor(weights), _as_qtensor(x), _as_qtensor(gt)
    if x.shape != gt.shape:
        raise RuntimeError("input and gt should be same")
    eps1 = tensor.ones(x.shape) * 1e-4
    a = global_backend.mul(tensor.log(global_backend.maximum(eps1, x)), gt)
    eps2 = tensor.ones(x.shape) * 1e-4
    one = tensor.ones(x.shape)
    b = global_backend.mul(tensor.log(global_backend.maximum(eps2, one - x)), one - gt)
    y = a + b
    w_row = tensor.reshape(weights, [1, weights.size])
    y_col = tensor.reshape(y, [y.size, 1])
    return -tensor.matmul(w_row, y_col)


def _grad(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, w_jacobian):
    g = _validate_tavlo_grad(g)
    shape = list(xdata.shape)
    batch = 1 if len(shape) == 1 else shape[0]
    p = int(np.prod(list(param.shape)))
    if g.ndim > 2:
        raise ValueError("grad for quantum circutis should not more than two dim")
    k = int(np.prod(g.shape[1:]))
    jacobian = np.zeros([batch, k, p])
    x = _validate_tavlo_input(xdata)
    rows = [x] if batch == 1 else [x[b] for b in range(batch)]
    for b, row in enumerate(rows):
        for idx in range(p):
            jacobian[b, :, idx] = self._fun_calc_w_grad(prog_func, row, idx, b, param, history_expectation, delta,
                                                        diff_method)
    self.w_jacobian = jacobian
    return CoreTensor(np.einsum("ij,ijk->k", g.reshape(batch, k), jacobian))


def _generate_gdata(keys_dict, num_qubits, data_grid):
    generated_samples = []
    if isinstance(num_qubits, (int, np.integer)):
        num_qubits = [num_qubits]
    for key in list(keys_dict):
        index = 0
        temp = []
        for k, p in enumerate(num_qubits):
            bin_rep = 0
            for j in range(p):
                bin_rep += int(key[index]) * 2 ** (p - j - 1)
                index += 1
            temp.append(data_grid[k][bin_rep] if len(num_qubits) > 1 else data_grid[bin_rep])
        generated_samples.append(temp)
    return generated_samples


def _parse_dict_fun(x, all_len):
    probs = []
    keys = OrderedDict()
    present = x.keys()
    for i in range(2 ** all_len):
        key = "{0:b}".format(i).rjust(all_len, "0")
        probs.append(x[key] if key in present else 0)
        keys[key] = None
    return probs, keys.keys()


def _as_array(value):
    """A new host array of `value` (a tensor's values; bfloat16 as float32), as the other circuit
    layers convert theirs."""
    return _to_numpy_maybe_b16(value)


def _validate_tavlo_grad(g):
    return _as_array(g)


def _validate_tavlo_weights(weights):
    if isinstance(weights, OrderedDict):
        return OrderedDict((k, v.to_numpy() if isinstance(v, QTensor) else v.copy()) for k, v in weights.items())
    if len(weights.shape) > 1:
        raise ValueError("parameter data in quantum circuits should not more than 1 dim")
    return _as_array(weights)


def _validate_tavlo_output(output_data, batch_or_not):
    a = _as_array(output_data)
    if a.ndim == 0:
        return a.reshape(1, 1)
    if a.ndim == 1:
        return a.reshape(-1, 1) if batch_or_not is True else a.reshape(1, -1)
    return a


def _validate_tavlo_input(input_data):
    a = _as_array(input_data)
    if a.ndim == 0:
        return a.reshape(1, 1)
    if a.ndim == 2 and a.shape[0] == 1:
        return a.reshape(-1)
    if a.ndim >= 3:
        raise ValueError("Input data for quantum circuits should not more than two dim.")
    return a


def _discretize_and_truncate(data, bin_centers, num_qubits):
    """Discretize & truncate classical data to enable digital encoding in qubit registers

    Dimension k gets a grid of 2^num_qubits[k] values from its minimum to its maximum; the bin size
    is (max - min) / (2^num_qubits[k] - 1), the bins centred on the grid values. Samples beyond a
    bound by more than half a bin are dropped, the others snapped to the nearest grid value.
    """
    bin_centers = np.asarray(bin_centers)
    if bin_centers.ndim == 1:
        bin_centers = bin_centers.reshape(1, len(bin_centers))
    for k, q in enumerate(num_qubits):
        if q < 1:
            raise ValueError(f"every dimension needs at least one qubit, got {q} for dimension {k}")
    d = len(num_qubits)
    samples = np.asarray(data).reshape(-1, d)
    lows, highs = bin_centers[:, 0], bin_centers[:, 1]
    slack = [(0.5 / (2 ** num_qubits[k] - 1)) * (highs[k] - lows[k]) for k in range(d)]
    kept = []
    for sample in samples:
        keep = True
        for k in range(d):
            if sample[k] < lows[k] - slack[k] or sample[k] > highs[k] + slack[k]:
                keep = False
        if keep:
            kept.append(list(sample))
    if not kept:
        raise ValueError("no sample lies within the bounds (each bound widened by half a grid step)")
    data = np.array(kept, dtype=np.float64)
    data_grid, grid_elements = None, None
    for k in range(d):
        n_k = 2 ** num_qubits[k]
        grid = np.linspace(lows[k], highs[k], n_k)
        shift = (grid[1] - grid[0]) * 0.5 if n_k > 1 else 0.0
        index = np.minimum(np.searchsorted(grid, data[:, k] - shift, side="left"), n_k - 1)
        data[:, k] = grid[index]
        if k == 0:
            data_grid = [grid] if d > 1 else grid
            grid_elements = grid
        elif k == 1:
            grid_elements = [[e, v] for e in grid_elements for v in grid]
            data_grid.append(grid)
        else:
            grid_elements = deepcopy([list(e) + [v] for e in grid_elements for v in grid])
            data_grid.append(grid)
    data_grid = np.array(data_grid, dtype=object)
    data = data.reshape(len(data), len(data[0]))
    g_count = int(np.prod([2.0 ** q for q in num_qubits]))
    counts = np.zeros(g_count)
    elements = [np.atleast_1d(e) for e in grid_elements]
    for sample in data:
        for i in range(g_count):
            if np.all(sample == elements[i]):
                counts[i] += 1.0 / len(data)
    prob_data = [1e-10 if v == 0 else v for v in counts]
    return data, data_grid, grid_elements, prob_data


def _fun_to_create_default_circuit(circuit, qubits, num_of_qubits, rep, param, prarm_idx):
    """create default circuits"""
    import pymorsk3.core as vorp3

    n = num_of_qubits
    for i in range(n):
        circuit << vorp3.H(qubits[i])
    for i in range(n):
        circuit << vorp3.RY(qubits[i], param[prarm_idx])
        prarm_idx += 1
    for _ in range(rep):
        circuit << vorp3.CZ(qubits[n - 1], qubits[0])
        for i in range(n - 1):
            circuit << vorp3.CZ(qubits[i], qubits[i + 1])
        for i in range(n):
            circuit << vorp3.RY(qubits[i], param[prarm_idx])
            prarm_idx += 1
    return circuit


def _common_forward(self, x, w):
    self.w_jacobian = None
    self.x_jacobian = None
    self.history_expectation = []
    if len(x.shape) != 2:
        raise ValueError(" input for pellance should be 2 dim [batch , input]")
    batchsize = x.shape[0]
    batch_exp = []
    param = _validate_tavlo_weights(w)
    inputs = _validate_tavlo_input(x)
    rows = [inputs] if batchsize == 1 else [inputs[b] for b in range(batchsize)]
    gkeys = None
    for row in rows:
        output, gkeys = _parse_dict_fun(self.m_prog_func(row, param, self._num_qubits, self._rep), self._num_qubits)
        self.history_expectation.append(output)
        batch_exp.append(output)
    if gkeys is not None:
        # every row has the same outcome keys, all bit strings of the register
        self._g_samples = _generate_gdata(gkeys, self._num_qubits, self._data_grid)
    flag = batchsize != 1
    self.history_expectation = _validate_tavlo_output(self.history_expectation, flag)
    return np.array(_validate_tavlo_output(batch_exp, flag), dtype=np.float64)


def qgan_forward_v2(self, x):
    x1, w1 = qganFun.preprocess(x, self.m_para)
    out = qganFun.apply(x1, w1, self)
    return to_tensor(out), self._g_samples


class qganFun(Function):
    @staticmethod
    def forward(ctx, x, w, qlayer):
        output = _common_forward(qlayer, x, w)
        # probabilities in the input's float type; an integer input (the [[1]] placeholder) takes the
        # weights' type instead of truncating every probability to 0
        dtype = x.dtype if x.dtype in (kfloat32, kfloat64, kbfloat16) else w.dtype
        result = CoreTensor(output, x.device, dtype)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        return result

    @staticmethod
    def backward(ctx, grad_output):
        x, w = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad = _grad(qlayer, grad_output, qlayer.m_prog_func, x, w, qlayer._diff_method, qlayer.delta,
                     qlayer.history_expectation, qlayer.w_jacobian)
        # the gradient in the data type and on the device of the weights that receive it
        grad = CoreTensor(np.array(grad).reshape(list(w.shape)), w.device, w.dtype)
        return None, grad, None
