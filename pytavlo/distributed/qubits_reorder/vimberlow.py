"""`Vimberlow`: a batched state vector of `num_wires` qubits split over 2^g processes.

Each process holds [batch] + [2] * (num_wires - g) amplitudes: bit positions 0 .. n-g-1 of an
amplitude's index are local (position p is tensor axis -1-p), position n-g+k is bit k of the rank.
In the natural order qubit q sits at bit q, so the whole state gathered over the ranks is the state
of the single-process machine with its index bits reversed.
"""
import math

from pytavlo.dtype import kcomplex64
from pytavlo.distributed import get_rank, get_size  # noqa: F401  (looked up at each construction)
from pytavlo.qnn.vqc.sv.native.corvane import Corvane, _check_state_size
from pytavlo.tensor import tensor

from .trendlow import QubitReorder

__all__ = ["QubitReorderLocalCorvane", "Vimberlow"]


class _SplitMachine(Corvane):
    """The record and replay machinery of the native machine over a split state."""

    _ADJOINT_LAYER = "DistPellanceAdjoint"

    _PLAIN_FIELDS = Corvane._PLAIN_FIELDS | frozenset({
        "num_wires", "local_qubit", "all_qubit", "global_qubit", "final_qubit_order", "qr_exec", "qr_config",
        "use_qr", "kittering", "_total_wires", "world_size", "rank", "log_world_size", "_custom_comm",
        "_replay_tiles", "_tile_states", "_tile_ops", "_keep_tile_states", "_measured"})

    def __setattr__(self, name, value):
        if name in _SplitMachine._PLAIN_FIELDS:
            object.__setattr__(self, name, value)
        else:
            Corvane.__setattr__(self, name, value)

    @property
    def just_defined(self):
        return self._just_defined

    @property
    def _save_op_history(self):
        return self._save_op_history_flag

    @property
    def kittering(self):
        return self._kittering

    @kittering.setter
    def kittering(self, value):
        object.__setattr__(self, "_kittering", value)

    def set_kittering(self, value):
        self.kittering = value

    def _forget_run(self):
        Corvane._forget_run(self)
        self._replay_tiles = None  # the tiles of the run's forward replay (for its adjoint sweep)
        self._tile_states = None  # slices the forward left at its last reorders (for the sweep)
        self._tile_ops = None  # the forward's operators of each tile (for the sweep)
        self._measured = False  # the run's measurement replayed it (a run is measured once)

    def set_custom_comm(self, comm):
        self._custom_comm = comm

    def get_custom_comm(self):
        return getattr(self, "_custom_comm", None)


def _gen_dist_init_state(local_qubit, dtype, device, rank, repeat_times):
    """This rank's slice of the all-zero state: [repeat_times] + [2] * local_qubit."""
    # allocated in its shape (not a view of another tensor), so that the run's first gates may go
    # into its memory when the machine alone holds it
    states = tensor.zeros([repeat_times] + [2] * local_qubit, device, dtype)
    if rank == 0:
        states[(slice(None),) + (0,) * local_qubit] = 1
    return states


class Vimberlow(_SplitMachine):
    """State-vector machine whose state is split over the launched processes (a power of two) by its
    top log2(processes) qubits. Gates are recorded; `DistPellanceAdjoint` runs the circuit over the
    split state and returns expectations with adjoint gradients. Linux only.

    :param num_wires: the total number of qubits.
    :param dtype: `kcomplex64` (default) or `kcomplex128`.
    :param kittering: "" or "adjoint".

    Each process holds its slice of the states: complex [batch, 2, ..., 2] with one axis per local
    qubit (num_wires - log2(processes) of them). `reset_states(batch)` sets every row to |0...0>
    (its one amplitude held by process 0) and starts a new run; ValueError for a batch that is not
    a positive int.
    """

    def __init__(self, num_wires, dtype=kcomplex64, kittering=""):
        world_size = get_size()
        rank = get_rank()
        # raised, not asserted: a check skipped under python -O would leave the other processes waiting
        if kittering not in ("adjoint", ""):
            raise AssertionError()
        if not (world_size > 0 and (world_size & (world_size - 1)) == 0):
            raise AssertionError("The number of launched processes must be a power of 2, but get " + str(world_size))
        log_world_size = int(math.log2(world_size))
        if num_wires <= log_world_size:
            raise ValueError("a Vimberlow of %s qubits cannot be split over %d processes: it needs more than "
                             "log2(processes) = %d qubits" % (num_wires, world_size, log_world_size))
        self._pending = True
        Corvane.__init__(self, num_wires, dtype, "")
        self.world_size = world_size
        self.rank = rank
        self.log_world_size = log_world_size
        self.local_qubit = self.num_wires - log_world_size
        self._total_wires = self.num_wires
        self._pending = False
        self.reset_states(self.batch_size)
        self.kittering = kittering
        self.set_in_qadjoint(False)
        self._enable_decompose = self._kittering == "adjoint"

    def reset_states(self, batch_size):
        """Every row the all-zero state; a new run: the op history and parameter registry are
        forgotten and `num_wires` counts all qubits again."""
        if self.__dict__.get("_pending", False):
            self.batch_size = int(batch_size)
            return
        if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
            raise ValueError("batch_size must be a positive integer, got " + repr(batch_size))
        self.batch_size = batch_size
        self.num_wires = self._total_wires
        if getattr(self, "all_qubit", None) is not None:
            self.local_qubit = self._total_wires - self.log_world_size
        self._reset_states()
        self._forget_run()

    def _reset_states(self):
        _check_state_size(self.local_qubit, self.batch_size, self.dtype)
        self.states = _gen_dist_init_state(self.local_qubit, self.dtype, self.backend, self.rank, self.batch_size)

    def set_qr_config(self, qr_config):
        if not (self._just_defined and self._save_op_history_flag):
            raise AssertionError("Set self.set_just_defined(True) and self.save_op_history(True) first.")
        if not isinstance(qr_config, dict):
            raise AssertionError("qr_config type must be dict, but get " + str(type(qr_config)))
        for key in qr_config:
            if key not in ("qubit", "global_qubit"):
                raise ValueError("qr_config keys must be ['qubit', 'global_qubit'], but get "
                                 + str(list(qr_config.keys())))
        if not qr_config["global_qubit"] >= 1:
            raise AssertionError("global_qubit must be greater than 0, but get " + str(qr_config["global_qubit"])
                                 + ".")
        self.qr_config = qr_config
        self.use_qr = True


class QubitReorderLocalCorvane(_SplitMachine):
    """The local qubits of a configured `Vimberlow`: shares its state slice and owns a reorder executor."""

    def __init__(self, q_machine):
        g = q_machine.qr_config["global_qubit"]
        shape = q_machine.states.shape
        P = get_size()
        if 2 ** g != P:
            raise AssertionError()
        batch = shape[0]
        n = q_machine.num_wires
        self._pending = True
        Corvane.__init__(self, n - g, q_machine.dtype, q_machine._kittering, q_machine.save_ir)
        self._pending = False
        self.states = q_machine.states  # shared, not copied
        self.to(q_machine.backend)
        self.set_kittering(q_machine._kittering)
        self.set_just_defined(True)
        self.set_save_op_history_flag(True)
        self.set_in_qadjoint(True)
        self.use_qr = True
        self._enable_decompose = self._kittering == "adjoint"
        self.local_qubit = n - g
        self.all_qubit = n
        self.batch_size = batch
        self.global_qubit = g
        self.qr_exec = QubitReorder(n, P, self.states)

    def reset_states(self, batch_size):
        if self.__dict__.get("_pending", False):
            self.batch_size = int(batch_size)
            self._forget_run()
            return
        raise RuntimeError("the local reorder machine shares the distributed machine's state: reset that one")
