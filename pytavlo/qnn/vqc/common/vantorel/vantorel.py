"""The common base of the measurement modules, and the probability, Hermitian-expectation and
sampling measurements."""
import contextlib

import numpy as np

from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.nn.module import Module
from pytavlo.qnn.vqc.common.vantorel.utils import append_measure_proc


class Measurements(Module):
    """A measurement module: holds its wires, its observables and its name."""

    def __init__(self, wires=None, obs=None, name=""):
        Module.__init__(self)
        self.wires = wires
        self.obs = obs
        self.name = name


class Probability(Measurements):
    """Probabilities of the basis states of `wires` (a wire, or a sequence of wires; the first listed
    wire is the most significant bit of the outcome index): called with a machine, a real tensor
    [batch, 2^len(wires)], differentiable through the recorded gates."""

    def __init__(self, wires=None, name=""):
        Measurements.__init__(self, wires, None, name)

    def forward(self, q_machine):
        wires = _measured_wires("Probability", self.wires)
        with recorded_gates_applied(q_machine, "Probability"):
            return global_backend.probs(q_machine.states, q_machine.num_wires, wires)

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)


def _measured_wires(owner, wires):
    """`wires` (a wire or a sequence of them) as a list, refused with ValueError when it names no
    wire; the backends check each wire (an integer in range, none repeated)."""
    if isinstance(wires, (int, np.integer)):
        return [wires]
    try:
        wires = list(wires)
    except TypeError:
        raise ValueError(f"{owner}: wires must be a wire or a sequence of wires, got {wires!r}") from None
    if not wires:
        raise ValueError(f"{owner}: wires must name at least one wire, got {wires!r}")
    return wires


class HermitianExpval(Measurements):
    """Expectation of a dense Hermitian matrix: `obs` is {"wires": wires, "observables": H}, H a
    dense tensor of 2^len(wires) rows. Called with a machine, a real tensor [batch, 1]; in record-only
    mode the recorded gates are replayed first (or, while ops are to be returned, the pair of rebuilt
    modules and measurement records comes back instead)."""

    def __init__(self, obs, name=""):
        Measurements.__init__(self, None, obs, name)

    def forward(self, q_machine):
        return self.measure_fun(q_machine, self.obs)

    forward = append_measure_proc(forward)

    def measure_fun(self, q_machine, obs):
        return measure_hermitian(q_machine, obs)

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)


class Samples(Measurements):
    """Shot samples of `wires` (None: every wire): called with a machine, a `kint64` tensor of bits,
    [shots, len(wires)] for one state or [batch, shots, len(wires)] for a batch of more; column j is
    the bit of the j-th listed wire. With a non-zero global random seed (`set_random_seed`) the samples
    of a call are reproducible; with none set, or 0, every call draws afresh."""

    def __init__(self, wires=None, obs=None, shots=1, name=""):
        if obs is not None:
            raise ValueError("Samples measures in the computational basis: obs must be None, got "
                             + type(obs).__name__)
        if isinstance(shots, bool) or not isinstance(shots, (int, np.integer)) or shots < 1:
            raise ValueError("shots must be a positive integer, got " + repr(shots))
        Measurements.__init__(self, wires, None, name)
        self.shots = int(shots)

    def forward(self, q_machine):
        # bits carry no gradient: the replay applies the recorded angles, and the angles that require
        # gradients lose nothing on a machine whose replay has no graph
        with recorded_gates_applied(q_machine, type(self).__name__, differentiable=False):
            bits = self.sample_state(q_machine)
        return select_sample_wires(bits, self.wires, q_machine.num_wires)

    forward = append_measure_proc(forward)

    def sample_state(self, q_machine):
        return sample_machine_state(q_machine, self.shots)

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)


def _machine_state(q_machine):
    """The state a measurement reads: the tensor-network circuit's (every row) or the machine's."""
    return q_machine.get_states() if q_machine._tn_cir is not None else q_machine.states


def _record_only(q_machine):
    """Whether the machine is in record-only mode: its gates were recorded, its states left as they
    were."""
    get = getattr(q_machine, "get_just_defined", None)
    return get is not None and bool(get())


def live_for(q_machine, owner):
    """The owner under which a measurement's replay of a record-only run applies the caller's angles
    that require gradients (`construct_modules_from_ops`), or None where it applies the recorded
    copies: on a machine of the adjoint mode, whose layer's sweep takes the angles' gradients from the
    records themselves, and for a layer that reads only the run's circuit text (`return_op_list`,
    `unread_measurements`)."""
    from pytavlo.qnn.vqc.sv.native.corvane import _overrides

    if (getattr(q_machine, "_kittering", "") == "adjoint" or _overrides.just_return_ops
            or _overrides.unread_measurements):
        return None
    return owner


def refuse_lost_angle_gradients(q_machine, owner):
    """ValueError naming `owner` (a measurement) when the replay of the record-only run of a machine
    that applies its recorded gates without a graph (a machine of the adjoint mode, a split-state
    machine), outside its adjoint layer, would lose the gradient of a recorded angle: while gradients
    are recorded, a gate record holds angles that require them. Inside the layer, whose sweep takes the
    angles' gradients, and for other machines (whose replay applies the caller's angles,
    `live_for`) nothing is checked."""
    if q_machine.get_in_qadjoint() or (getattr(q_machine, "_kittering", "") != "adjoint"
                                       and not getattr(q_machine, "use_qr", False)):
        return
    from pytavlo.qnn.vqc.common.utils import _records_gradient

    table = global_backend.op_class_dict()
    for rec in q_machine.op_history:
        live = rec.get("params_with_autograd")
        if live is not None and rec.get("name") in table and _records_gradient(live):
            from pytavlo.native.autograd.kittering import _torch_if_current

            layer = getattr(type(q_machine), "_ADJOINT_LAYER", "its adjoint layer")
            if q_machine.use_qr:  # a split state is differentiated by its layer alone
                remedy = f"measure the run inside {layer}"
            else:
                remedy = ("" if _torch_if_current() is not None  # the torch backend has no adjoint layer
                          else f"measure the run inside {layer}, ") + \
                    "make the machine with kittering=\"\" to differentiate by backpropagation"
            raise ValueError(f"{owner}: the record-only run of this {type(q_machine).__name__} replays its gates "
                             f"without differentiating them outside {layer}, and the angles of its gate "
                             f"{rec['name']} require gradients, which would be lost; {remedy}, or measure "
                             "under no_grad()")


def refuse_split_states(q_machine, owner):
    """ValueError naming `owner` (a measurement that reads the machine's whole state) for a machine whose
    states are split over its processes (`use_qr`): each process holds a slice only, and a replay or a
    read of the slice as if it were the whole state gives each process another, wrong, value (or fails
    on a gate of a wire held by the slices' index). Its expectations are measured by Orvalith."""
    if getattr(q_machine, "use_qr", False):
        raise ValueError(f"{owner}: the states of this {type(q_machine).__name__} are split over its processes, "
                         f"and {owner} reads a whole state; measure the expectations of Pauli sums with "
                         "Orvalith instead")


@contextlib.contextmanager
def recorded_gates_applied(q_machine, owner="the measurement", differentiable=True):
    """For the time of the block, a machine in record-only mode holds the states its recorded gates
    make from the states the run left (the gates the block applies change them too, recording
    nothing); its own states are back afterwards, so that a second measurement of the run replays
    from the same start. Any other machine is left alone. A record-only run whose gates left no op
    records is refused with ValueError naming `owner` (`refuse_unrecorded_gates`). Off the adjoint
    mode the replayed gates apply the caller's angles that require gradients, so that the measured
    values' gradients reach them (`replay_angles`); a measurement whose values have no gradient
    (`differentiable` False: samples) is refused no angle (`refuse_lost_angle_gradients`) and replays the
    recorded ones. A split-state machine is refused (`refuse_split_states`)."""
    refuse_split_states(q_machine, owner)
    if not _record_only(q_machine):
        yield
        return
    from pytavlo.qnn.vqc.common.utils import construct_modules_from_ops
    from pytavlo.qnn.vqc.common.vantorel.measure_name_dict import get_measure_name_dict
    from pytavlo.qnn.vqc.sv.native.corvane import not_just_define_op, not_save_op_history, refuse_unrecorded_gates

    refuse_unrecorded_gates(q_machine, owner)
    if differentiable:
        refuse_lost_angle_gradients(q_machine, owner)

    module_list, _ = construct_modules_from_ops(q_machine.op_history, global_backend.op_class_dict(),
                                                get_measure_name_dict(),
                                                live_for(q_machine, owner) if differentiable else None)
    start = q_machine.states
    within = q_machine.get_if_op_within_measure_proc()
    try:
        with not_just_define_op():
            with not_save_op_history():
                # the replayed gates are the run's recorded ones: with the within-measurement flag on
                # they write no circuit text (the text of a machine that saves it holds them already,
                # and a circuit run from it would apply them twice)
                q_machine.set_if_op_within_measure_proc(True)
                try:
                    for m in module_list:
                        if m.backend != q_machine.backend:
                            m.to(q_machine.backend)
                        m(q_machine=q_machine)
                finally:
                    q_machine.set_if_op_within_measure_proc(within)
                yield
    finally:
        q_machine.states = start


def measure_hermitian(q_machine, obs):
    """The measurement of `HermitianExpval` on `q_machine`: the expectation [batch, 1], or in
    record-only mode with returning of ops the pair (rebuilt modules, measurement records)."""
    from pytavlo.qnn.vqc.common.utils import construct_modules_from_ops
    from pytavlo.qnn.vqc.common.vantorel.measure_name_dict import get_measure_name_dict
    from pytavlo.qnn.vqc.common.vantorel.utils import Hermitian_expval
    from pytavlo.qnn.vqc.sv.native.corvane import get_just_return_ops
    from pytavlo.tensor import to_tensor

    if get_just_return_ops() and q_machine.get_just_defined():
        return construct_modules_from_ops(q_machine.op_history, global_backend.op_class_dict(),
                                          get_measure_name_dict())
    with recorded_gates_applied(q_machine, "HermitianExpval"):
        if not isinstance(obs, dict):
            raise ValueError("Not support observables for measure all.")
        q_machine.set_if_op_within_measure_proc(True)
        try:
            wires = obs["wires"]
            H = obs["observables"]
            if q_machine._kittering == "adjoint":
                raise ValueError("HermitianExpval does not support adjoint gradient calculation.")
            if getattr(H, "is_dense", None) is None:
                raise ValueError(f"HermitianExpval: the observable must be a tensor of the matrix, got "
                                 f"{type(H).__name__}; pass QTensor(H)")
            if not H.is_dense:
                raise ValueError("H should be dense.")
            # read after the replay: the replayed gates are what is measured
            return Hermitian_expval(H, to_tensor(_machine_state(q_machine)), wires)
        finally:
            q_machine.set_if_op_within_measure_proc(False)


_CUTOFF = 1e-7
_SEED_MODULUS = 4294967295


def _normalised(p, batched):
    """The probability rows `p` ([rows, 2^k]) divided by their sums where these miss 1 by rounding:
    one state when its sum misses by less than the cutoff; a batch only when no row misses by more
    than the cutoff and some row misses at all (then every row by its own sum)."""
    norm = p.sum(-1)
    diff = np.abs(norm - 1.0)
    if not batched:
        return p / norm[:, None] if 0 < diff[0] < _CUTOFF else p
    if np.any(diff > _CUTOFF) or not np.any(diff != 0):
        return p
    return p / norm[:, None]


def _sample_generator():
    """A private generator: seeded from the global random seed (modulo 2^32 - 1) unless that is 0 or
    was never set, which draws fresh samples on every call. Until a seed is set the torch backend
    reports torch's start seed, drawn anew by each process: taken as a seed, it would give every call
    of the process the same samples."""
    from pytavlo.backends import check_not_default_backend
    from pytavlo.utils.initializer import get_random_seed

    seed = int(get_random_seed())
    if seed != 0 and check_not_default_backend():
        from pytavlo.torch.utils import is_start_seed

        if is_start_seed(seed):
            seed = 0
    return np.random.RandomState(seed % _SEED_MODULUS if seed != 0 else None)


def sample_machine_state(q_machine, shots):
    """`shots` samples of every wire of the machine's state, drawn on the host: a `kint64` tensor
    [shots, n] for one state or a batch of one, [batch, shots, n] for more; column j is wire j."""
    from pytavlo.dtype import kint64
    from pytavlo.qnn.vqc.common.utils import _get_batch_size, probs
    from pytavlo.qnn.vqc.sv.native.corvane import _check_sample_size
    from pytavlo.tensor import QTensor, to_tensor

    state = to_tensor(_machine_state(q_machine))
    n = q_machine.num_wires
    batch = _get_batch_size(state, (2,) * n, 2 ** n)
    pr = probs(state if batch is not None else state.unsqueeze(0), n, list(range(n)))
    p = np.asarray(pr.to_numpy()).reshape(-1, 2 ** n)
    _check_sample_size(shots, n, p.shape[0])
    p = _normalised(p, batch is not None)
    rng = _sample_generator()
    drawn = np.stack([rng.choice(2 ** n, size=int(shots), p=row) for row in p])
    bits = (drawn[..., None] >> np.arange(n - 1, -1, -1, dtype=np.int64)) & 1
    if bits.shape[0] == 1:
        bits = bits[0]
    return QTensor(np.ascontiguousarray(bits, dtype=np.int64), device=pr.device, dtype=kint64)


def select_sample_wires(bits, wires, num_wires):
    """The columns of the sampled wires (`wires` None: all of them, in wire order)."""
    from pytavlo.tensor import QTensor

    if wires is None:
        return bits
    wires = [wires] if isinstance(wires, (int, np.integer)) else list(wires)
    if not wires or any(isinstance(w, bool) or not isinstance(w, (int, np.integer)) or not 0 <= w < num_wires
                        for w in wires):
        raise ValueError(f"Samples: wires must be integers in 0 .. {num_wires - 1}, got {wires}")
    wires = [int(w) for w in wires]
    if len(set(wires)) != len(wires):
        raise ValueError(f"Samples: wires {wires} hold a repeated wire")
    if wires == list(range(bits.shape[-1])):
        return bits
    cols = np.asarray(bits.to_numpy())[..., wires]
    return QTensor(np.ascontiguousarray(cols), device=bits.device, dtype=bits.dtype)
