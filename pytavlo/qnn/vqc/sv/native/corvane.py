"""The native state-vector machine.

`Corvane` holds a batch of state vectors, `states` of shape [batch] + [2] * num_wires (wire 0 the
most significant axis), the op history of the gates applied since the last `reset_states`, the
circuit text of those gates (one text per batch row, while `save_ir` is on) and the registry of the
gate parameters met in the run, which the adjoint gradient reads back. Built-in one-target gates
applied while gradients are recorded are not applied one by one: they wait and run together, as one
recorded op, when `states` is next read.

Switches (each with a getter and a setter that takes back what the getter returned):
- just defined (record only): gates append their records but leave `states` unchanged; a measurement
  replays the op records, and refuses a run whose gates left none (op-history saving off);
- save op history: every applied gate appends its op record and registers its parameters;
- enable decompose: decomposable gates run as their elementary sub-gates;
- within measurement: set while a measurement applies gates; such gates are not recorded;
- in qadjoint: an adjoint forward is in progress.
"""
import contextlib
import os
import sys
import threading

import numpy as np

from pytavlo import _core
from pytavlo.backends import get_backend_name
from pytavlo.device import DEV_CPU
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.tensor import tensor as _tensor_module
from pytavlo.tensor import QTensor, to_tensor

_AdjointRecorder = _core.tavlo._AdjointRecorder
_wrap_tensor = _core.tavlo.autograd._wrap_tensor  # `to_tensor` of a core tensor

class _Overrides(threading.local):
    """The overrides set by the context managers below (nesting counts), one set per Python thread:
    a measurement replaying its gates in one thread must not change what the gates of a machine in
    another thread do or record. The class attributes are each new thread's starting values."""

    not_just_define = 0
    not_save_op_history = 0
    just_return_ops = False
    unread_measurements = 0


_overrides = _Overrides()


@contextlib.contextmanager
def not_just_define_op():
    """Inside: gates really change the states, also on a machine in record-only mode."""
    _overrides.not_just_define += 1
    try:
        yield
    finally:
        _overrides.not_just_define -= 1


@contextlib.contextmanager
def not_save_op_history():
    """Inside: gates append no op records, whatever a machine's own switch says."""
    _overrides.not_save_op_history += 1
    try:
        yield
    finally:
        _overrides.not_save_op_history -= 1


def get_just_return_ops():
    """True while a record-only measurement is to return the rebuilt modules instead of measuring."""
    return _overrides.just_return_ops


def set_just_return_ops(flag):
    _overrides.just_return_ops = bool(flag)


@contextlib.contextmanager
def return_op_list():
    """Inside: record-only measurements return the rebuilt modules instead of measuring; the
    previous setting comes back on exit, also on an error."""
    previous = _overrides.just_return_ops
    _overrides.just_return_ops = True
    try:
        yield
    finally:
        _overrides.just_return_ops = previous


@contextlib.contextmanager
def unread_measurements():
    """Inside: a measurement of a record-only machine whose gates left no op records measures the
    states the run left instead of refusing, for a layer that runs a module only for the circuit text
    of its gates and never reads what the module's measurements return."""
    _overrides.unread_measurements += 1
    try:
        yield
    finally:
        _overrides.unread_measurements -= 1


def refuse_unrecorded_gates(q_machine, owner):
    """ValueError naming `owner` (a measurement) when the record-only machine `q_machine` took gates in
    its run without op records: record-only gates leave the states as they were, and a measurement
    replays the op records, so it would measure the states the run started from as if no gate had come.
    Measurements that return the rebuilt modules instead of measuring (`return_op_list`), or whose
    values go unread (`unread_measurements`), pass."""
    if (getattr(q_machine, "_unrecorded_gates", False) and not _overrides.just_return_ops
            and not _overrides.unread_measurements):
        raise ValueError(f"{owner}: the machine is in record-only mode (set_just_defined(True)) and its gates since "
                         "reset_states were taken without op records (op-history saving is off), so nothing can "
                         "replay them and the measurement would read the states they never changed; switch "
                         "op-history saving on (set_save_op_history_flag(True)) before the gates, or record-only "
                         "mode off (set_just_defined(False)) to apply them")


def _is_double(dtype):
    """Whether a machine's dtype is complex128: compared by identity first, as the machine keeps the
    package's own dtype objects, whose equality test costs several times a plain check."""
    return dtype is kcomplex128 or (dtype is not kcomplex64 and dtype == kcomplex128)


def _header(num_wires):
    return "QINIT " + str(num_wires) + "\nCREG " + str(num_wires) + "\n"


class AbstractCorvane(Module):
    """Base of every state-vector machine."""

    def __init__(self, *args, **kwargs):
        Module.__init__(self)


class Corvane(AbstractCorvane):
    """Simulator for variational quantum circuits on the native backend.

    :param num_wires: the number of qubits.
    :param dtype: the complex data type of the states, `kcomplex64` (default; parameters in
        `kfloat32`) or `kcomplex128` (parameters in `kfloat64`).
    :param kittering: the gradient mode: "" (default) differentiates through the tensor operations,
        "adjoint" by the adjoint method, whose gradients the circuit module gets inside `PellanceAdjoint`
        (a gate angle that requires gradients is refused on such a machine outside it while gradients
        are recorded). Any other string is a ValueError.
    :param save_ir: when true, every applied gate is also written as a line of circuit text.

    The machine holds `states`, complex of shape [batch, 2, ..., 2] (one axis of 2 per wire, wire 0
    first and the most significant bit of a basis index), starting as one |0...0> state ([1, 2, ...,
    2]). `reset_states(batch)` sets `batch` copies of |0...0>; call it at the start of a forward pass
    with the input's batch size, then apply gate functions or gate objects and measure (`Orvalith`,
    `Probability`, ...). Raises ValueError for a dtype other than the two complex ones.

    Example:

    >>> from pytavlo.qnn.vqc import Corvane, Probability, cnot, hadamard
    >>> qm = Corvane(2)
    >>> qm.reset_states(1)
    >>> hadamard(q_machine=qm, wires=0)
    >>> cnot(q_machine=qm, wires=[0, 1])
    >>> qm.states.shape
    [1, 2, 2]
    >>> Probability(wires=[0, 1])(qm).to_numpy().round(3)
    array([[0.5, 0. , 0. , 0.5]], dtype=float32)
    """

    # the layer that gives the gate angles of a machine made with kittering="adjoint" their gradients
    # (named by the refusal of such an angle outside it)
    _ADJOINT_LAYER = "PellanceAdjoint"
    # fields that are never parameters, buffers or child modules: assigned without the module's
    # registry logic (the gate path replaces the states at every gate applied at once)
    _PLAIN_FIELDS = frozenset({
        "states", "_states", "_pending", "batch_size", "op_history", "haldenir_str_list", "total_params",
        "total_train_params",
        "params_dict", "train_params_indices", "states_before_measure", "_just_defined", "_save_op_history_flag",
        "_enable_decompose", "_if_op_within_measure_proc", "_in_qadjoint", "_recorder", "_history_pending",
        "_record_ready", "_loaded_states", "_gate_records", "_unrecorded_gates",
    })

    # The gates of a recording run wait in `_pending` (a gate segment of the core) and are applied
    # together, as one op, when the states are next read: `_states` holds the states before them.
    # The segment takes what each gate applied at once would read or record when the gate is
    # called (angle values, autograd edges, the states themselves), so later writes and switches
    # do not change the result. Replacing the states drops the gates waiting on the old ones, as
    # applying them first and then replacing the result would.
    _states = None
    _pending = None
    # the recorder of the record-only run of the adjoint mode (`begin_record_run`), None outside it
    _recorder = None
    # the record rule's verdict on the machine's fields in its record-only run (`brelvic.record_form`)
    _record_ready = None
    # whether the run started from loaded states (`set_states`, an amplitude embedding) rather than from
    # |0...0>: its circuit texts hold only the gates after the load, and the layers that run a circuit
    # from its text refuse such a run
    _loaded_states = False
    # whether a gate of the run was taken in record-only mode without an op record (op-history saving
    # off): the states were left as they were and nothing can replay the gate, so a measurement of the
    # run refuses (`refuse_unrecorded_gates`) instead of measuring the states the run started from
    _unrecorded_gates = False
    # The op history is the list `op_history` of the machine's dict, read through the property below.
    # A measurement may leave op records waiting in `_history_pending` (a list of patterns, see
    # `flush_history`) while nothing but the machine holds that list: they are appended to it, as new
    # copies of the patterns, when the history is next read, so a run whose history no one reads never
    # makes them. Replacing the history drops them with the list they belong to.
    _history_pending = None
    # The op records of the gates that the adjoint layer's record-only run took straight onto its tape
    # (`brelvic.record_form`) while nothing but the machine held the history list: each waits as
    # (name, wires as given, the recorder that keeps the tape's copy of the angles and its index there
    # (None, 0 for a fixed gate), the angles as given or None, dagger)
    # and is made, in its place before any later record, when the history is next read
    # (`flush_gate_records`). A list, emptied as its records are made (None: records are never left
    # waiting here, as for a machine unpickled from a state without the field).
    _gate_records = None

    @property
    def op_history(self):
        d = self.__dict__
        if d.get("_gate_records"):
            flush_gate_records(d)
        if d.get("_history_pending") is not None:
            flush_history(d)
        try:
            return d["op_history"]
        except KeyError:  # not set yet: the module's own lookup answers, as for any missing field
            return Module.__getattr__(self, "op_history")

    @op_history.setter
    def op_history(self, value):
        d = self.__dict__
        d["_history_pending"] = None
        if d.get("_gate_records") is not None:
            d["_gate_records"] = []  # they belong to the list replaced
        d["op_history"] = value

    @property
    def states(self):
        if self._pending is not None:
            self._flush_gates()
        return self._states

    @states.setter
    def states(self, value):
        d = self.__dict__
        d["_pending"] = None
        d["_states"] = value

    def _flush_gates(self):
        d = self.__dict__
        out = to_tensor(d["_pending"].run())  # on an error the gates still wait
        d["_pending"] = None
        d["_states"] = out

    def __getstate__(self):
        if self._pending is not None:
            self._flush_gates()
        if self.__dict__.get("_gate_records"):
            flush_gate_records(self.__dict__)
        if self.__dict__.get("_history_pending") is not None:
            flush_history(self.__dict__)
        state = Module.__getstate__(self)
        if state.get("_recorder") is not None:  # a copy made in a record-only run is outside it
            state = dict(state, _recorder=None)
        if "_record_ready" in state:  # the record rule's verdict on this machine's own dict
            state = dict(state)
            del state["_record_ready"]
        return state

    def __setstate__(self, state):
        if "states" in state:  # saved before the states moved behind the property
            state = dict(state)
            state["_states"] = state.pop("states")
        Module.__setstate__(self, state)

    def __setattr__(self, name, value):
        if name in Corvane._PLAIN_FIELDS:
            object.__setattr__(self, name, value)
        else:
            Module.__setattr__(self, name, value)

    def __init__(self, num_wires, dtype=kcomplex64, kittering="", save_ir=False):
        AbstractCorvane.__init__(self)
        if isinstance(num_wires, bool) or not isinstance(num_wires, (int, np.integer)):
            raise TypeError("num_wires must be an integer, got " + type(num_wires).__name__)
        if num_wires < 1:
            raise ValueError("num_wires must be at least 1, got " + str(num_wires))
        if dtype not in (kcomplex64, kcomplex128):
            raise ValueError("the states of a Corvane are kcomplex64 or kcomplex128, got " + str(dtype))
        if not isinstance(kittering, str):
            raise TypeError("kittering must be a string, got " + type(kittering).__name__)
        if kittering not in ("", "adjoint"):
            # any other string would differentiate by backpropagation while parts of the gate path
            # took it for a gradient mode of its own
            raise ValueError('kittering is "" (backpropagation) or "adjoint", got ' + repr(kittering))
        self.num_wires = int(num_wires)
        self.dtype = dtype
        self._kittering = kittering
        self.save_ir = bool(save_ir)
        self._tn_cir = None
        self.use_qr = False
        self._just_defined = False
        self._save_op_history_flag = False
        self._enable_decompose = kittering == "adjoint"
        self._if_op_within_measure_proc = False
        self._in_qadjoint = False
        self.states_before_measure = None
        self.reset_states(1)

    # ---- state ---------------------------------------------------------------------------------
    def reset_states(self, batch_size):
        """Every row the all-zero basis state; forgets the op history, circuit texts and the
        parameter registry of the previous run."""
        if isinstance(batch_size, bool) or not isinstance(batch_size, (int, np.integer)) or batch_size < 1:
            raise ValueError("batch_size must be a positive integer, got " + repr(batch_size))
        batch_size = int(batch_size)
        _check_state_size(self.num_wires, batch_size, self.dtype)
        # the new states are made before any field changes: a failed allocation leaves the machine,
        # batch size included, as it was
        if self.backend == DEV_CPU and get_backend_name() in ("pytavlo", "pytavlo-ad"):
            # made by the core in one pass over a (possibly reused) block
            states = to_tensor(_core.tavlo._zero_states(batch_size, self.num_wires, _is_double(self.dtype)))
        else:
            # allocated and set by the backend at once: no host copy of the whole state on the way
            from pytavlo.tensor import tensor

            states = tensor.zeros([batch_size] + [2] * self.num_wires, self.backend, self.dtype)
            states[(slice(None),) + (0,) * self.num_wires] = 1
        self.states = states
        self.batch_size = batch_size
        self._forget_run()

    def _forget_run(self):
        """A new run: no op records, circuit texts or registered parameters yet."""
        if type(self) is Corvane:
            # plain fields (`_PLAIN_FIELDS`): written into the machine's dict, as `__setattr__` would
            self.__dict__.update(op_history=[], _history_pending=None, _gate_records=[],
                                 haldenir_str_list=[_header(self.num_wires)] * self.batch_size,
                                 total_params=0, total_train_params=0, params_dict={}, train_params_indices=set(),
                                 states_before_measure=None, _loaded_states=False, _unrecorded_gates=False)
            return
        self.op_history = []
        self.haldenir_str_list = [_header(self.num_wires)] * self.batch_size
        self.total_params = 0
        self.total_train_params = 0
        self.params_dict = {}
        self.train_params_indices = set()
        self.states_before_measure = None
        self._loaded_states = False
        self._unrecorded_gates = False

    def get_states(self):
        return self.states

    def set_states(self, states):
        """Replaces the states by `states`, a tensor of the machine's dtype and of shape [batch, 2, ...,
        2], whose rows set the batch size; the op history, circuit texts and parameter registry start
        anew, as after `reset_states`. Under the torch backend a torch tensor is taken as well. Raises
        TypeError for a tensor of another dtype (a package tensor or a torch tensor alike): the gates
        compute in the dtype of the states they read, so a state of the other precision would switch
        the machine to it unseen, as the amplitude embedding refuses an input of the other precision
        too (convert it with `states.astype(machine.dtype)` first)."""
        dtype = getattr(states, "dtype", None)
        checked = isinstance(states, QTensor)
        if not checked and type(dtype).__module__ == "torch":
            # a raw torch tensor: its dtype compared by the package's code for it (none for a torch
            # type the package has no code of, which is refused below as any other dtype)
            from pytavlo.torch.utils import get_tavlo_dtype

            checked = True
            with contextlib.suppress(ValueError):
                dtype = get_tavlo_dtype(dtype)
        if checked and dtype is not self.dtype and dtype != self.dtype:
            raise TypeError("set_states: the machine's states are {}, got a tensor of {}; convert it with "
                            ".astype(machine.dtype)".format(_dtype_name(self.dtype), _dtype_name(dtype)))
        self.states = states
        shape = getattr(states, "shape", None)
        if shape is not None and len(shape) == self.num_wires + 1:
            # the rows given: a circuit text per row, and parameters broadcast to them
            self.batch_size = int(shape[0])
        # the gates recorded so far acted on the states just replaced: the adjoint mode's measurement,
        # which replays the op history from the machine's states, would apply them to the new states
        # (and the circuit texts would describe a circuit that did not make them), so the run starts
        # anew from them
        self._forget_run()
        self._loaded_states = True

    # ---- switches ------------------------------------------------------------------------------
    def get_just_defined(self):
        return self._just_defined and not _overrides.not_just_define

    def set_just_defined(self, flag):
        self._just_defined = flag

    def get_save_op_history_flag(self):
        return self._save_op_history_flag and not _overrides.not_save_op_history

    def set_save_op_history_flag(self, flag):
        self._save_op_history_flag = flag

    def get_enable_decompose(self):
        return self._enable_decompose

    def set_enable_decompose(self, flag):
        self._enable_decompose = True if flag is True else flag

    def get_if_op_within_measure_proc(self):
        return self._if_op_within_measure_proc

    def set_if_op_within_measure_proc(self, flag):
        self._if_op_within_measure_proc = flag

    def get_in_qadjoint(self):
        return self._in_qadjoint

    def set_in_qadjoint(self, flag):
        self._in_qadjoint = flag

    # ---- parameter registry --------------------------------------------------------------------
    def add_train_params_indice(self, params):
        """Numbers the parameter columns of a gate about to be registered; those of a tensor that
        requires gradients join `train_params_indices`."""
        if params is None or getattr(params, "ndim", 0) != 2:
            return None
        if params.requires_grad:
            n = params.shape[1]
            self.train_params_indices.update(range(self.total_params, self.total_params + n))
        return None

    def add_params_infos(self, params):
        return add_params_infos(self, params, is_parameter)

    # ---- devices -------------------------------------------------------------------------------
    def to_gpu(self, device=None):
        from pytavlo.device import DEV_GPU_0

        device = DEV_GPU_0 if device is None else device
        Module.to_gpu(self, device)
        self.states = self.states.toGPU(device)
        return self

    toGPU = to_gpu

    def to_cpu(self):
        Module.to_cpu(self)
        self.states = self.states.toCPU()
        return self

    toCPU = to_cpu

    def to(self, device):
        from pytavlo.device import DEV_GPU_0

        return self.to_gpu(device) if device >= DEV_GPU_0 else self.to_cpu()


def flush_history(d):
    """Appends the op records waiting in a machine's dict `d` (`_history_pending`) to its op history,
    all at once, as new copies of their patterns (`_core.tavlo._append_record_copies`). The measurement
    that left them keeps (start, None, first, form) in `_measured_form` while they wait: it then holds
    the records made in place of None (`orvalith.measured_form`)."""
    if d.get("_gate_records"):
        flush_gate_records(d)  # the gates' records come before the measurement's
    patterns = d["_history_pending"]
    d["_history_pending"] = None  # taken first: a second reader never makes them again
    try:
        made = _core.tavlo._append_record_copies(d["op_history"], patterns)
    except BaseException:
        d["_history_pending"] = patterns  # nothing was appended: they still wait
        raise
    hit = d.get("_measured_form")
    if hit is not None and hit[1] is None:
        d["_measured_form"] = (hit[0], made, hit[2], hit[3])


def flush_gate_records(d):
    """Appends the op records of the gates waiting in a machine's dict `d` (`_gate_records`) to its op
    history, all at once (none on an error), each as the record the tape's recording call would have
    made: its keys in that order, the tape's copy of the angles in a new QTensor."""
    waiting = d["_gate_records"]
    made = [{"name": name, "wires": wires, "params": None if rec is None else _wrap_tensor(QTensor, rec._copy(index)),
             "params_with_autograd": params, "use_dagger": dagger, "hyper_parameters": {}}
            for name, wires, rec, index, params, dagger in waiting]
    d["op_history"].extend(made)
    waiting.clear()


def run_length(d):
    """The number of op records of the run of a machine's dict `d`: those of its history list and the
    gates' records waiting to join it (`_gate_records`)."""
    waiting = d.get("_gate_records")
    return len(d["op_history"]) + (len(waiting) if waiting else 0)


def history_unshared(d):
    """Whether the op history list of a machine's dict `d` is held by nothing but the dict and the
    machine's own table of its run (`_record_operators`): then nothing can read the list other than
    through the machine, and records may wait until it is read (`_history_pending`)."""
    history = d["op_history"]
    if _HISTORY_REFS is None or type(history) is not list:
        return False
    # `_history_count` written out (its frame costs more than its reads): the list read into one local
    # and counted, as there
    forms = d.get("_record_operators")
    return _getrefcount(history) == _HISTORY_REFS + (forms is not None and forms[0] is history)


def _history_count(d):
    """(the reference count of the op history list of `d` as read here, 1 if the machine's table of
    its run holds the list else 0)."""
    history = d["op_history"]
    forms = d.get("_record_operators")
    return _getrefcount(history), int(forms is not None and forms[0] is history)


def _history_refs():
    """The count `_history_count` reads for a list that only its dict holds, on an interpreter whose
    counts are exact (one more reference held shows as one more); None elsewhere, where records are
    never left waiting."""
    if _getrefcount is None or sys.implementation.name != "cpython":
        return None
    probe = {"op_history": []}
    alone = _history_count(probe)[0]
    also = [probe["op_history"]]  # one more reference
    return alone if _history_count(probe)[0] == alone + len(also) else None


_getrefcount = getattr(sys, "getrefcount", None)
_HISTORY_REFS = _history_refs()


def _record_forms(machine, dtype):
    d = machine.__dict__
    cache = d.get("_record_operators")
    # the history's list itself, its waiting records left waiting (the cache only tells runs apart)
    history = d["op_history"] if "op_history" in d else machine.op_history
    if cache is None or cache[0] is not history or (cache[1] is not dtype and cache[1] != dtype):
        own = machine.dtype
        if d.get("_recorder") is not None and (dtype is own or dtype == own):
            # in a record-only run: the recorder goes with the run's new tape (both made by one call)
            tape, recorder = _core.tavlo._run_tape(machine.num_wires, _is_double(dtype))
        else:
            tape, recorder = _core.tavlo._AdjointTape(), None
        cache = (history, dtype, {}, tape)
        object.__setattr__(machine, "_record_operators", cache)
        if recorder is not None:
            d["_recorder"] = recorder
    return cache


def record_operators(machine, dtype):
    """The machine's table id(op record) -> (matrix, diag, wires, controls[, angle derivative]) of its
    current run in `dtype`, the form in which the adjoint method applies and sweeps a record: filled
    when a gate is first replayed from its record, shared by the measurement's replay and the sweep,
    and new for a new op history or another dtype."""
    return _record_forms(machine, dtype)[2]


def record_tape(machine, dtype):
    """The machine's native tape (`_core.tavlo._AdjointTape`) of its current run in `dtype`: one entry
    per gate that the adjoint layer's record-only run recorded by the direct road, in record order,
    in the form the replay and the sweep read. New for a new op history or another dtype, and after
    `take_record_tape`."""
    return _record_forms(machine, dtype)[3]


# `_recorder` of a record-only run whose machine has no tape of its current op history yet: the run's
# first gate makes the tape and the recorder over it (`run_recorder`). Most runs reset their states (a
# new op history) before their first gate, so a tape made when the run begins would never be used.
_RECORDER_DUE = object()


def begin_record_run(machine):
    """The machine's record-only run begins: it gets its recorder (`_core.tavlo._AdjointRecorder`),
    over the tape of its op history in its dtype, as the plain attribute `_recorder` (`_RECORDER_DUE`
    until that tape is made: `run_recorder` makes both). Returns the recorder it had (None outside a
    record-only run), for `end_record_run`."""
    d = machine.__dict__
    before = d.get("_recorder")
    dtype = d["dtype"]
    forms = d.get("_record_operators")
    if forms is not None and forms[0] is d.get("op_history") and (forms[1] is dtype or forms[1] == dtype):
        d["_recorder"] = _AdjointRecorder(forms[3], d["num_wires"], _is_double(dtype))
    else:
        d["_recorder"] = _RECORDER_DUE
    return before


def end_record_run(machine, before):
    """The machine's record-only run ends: its recorder goes. A run it was inside of (`before`, the
    recorder that run had) goes on recording onto the machine's tape now, by a recorder over it."""
    d = machine.__dict__
    # the recorder goes, and with it the record rule's verdict, which holds it (`brelvic.record_form`)
    d["_recorder"] = d["_record_ready"] = None
    if before is not None:
        begin_record_run(machine)


def run_recorder(machine):
    """The recorder of the machine's record-only run over the tape of its current op history in its
    dtype (None outside the run): made anew when the states were reset in the run (a new op history),
    or the tape was handed over (`take_record_tape`), since it was made."""
    d = machine.__dict__
    if d.get("_recorder") is None:
        return None
    dtype = d["dtype"]
    forms = d.get("_record_operators")
    if forms is None or forms[0] is not d["op_history"] or forms[1] is not dtype:
        forms = _record_forms(machine, dtype)
    rec = d["_recorder"]
    if rec is _RECORDER_DUE:  # the run has no recorder yet: one over the tape of its history
        rec = d["_recorder"] = _AdjointRecorder(forms[3], d["num_wires"], _is_double(dtype))
    return rec


def take_record_tape(machine, dtype):
    """The machine's tape of its current run in `dtype`, handed over: gates recorded later go to a new
    tape, so that the one taken (held by a sweep plan) never changes. The machine's forms are
    forgotten with it (the table of `record_operators` holds none of the taped gates): they are made
    anew only when asked for again, which most runs never do before their machine's next run."""
    cache = _record_forms(machine, dtype)
    object.__setattr__(machine, "_record_operators", None)
    return cache[3]


def _machine_memory():
    """The machine's physical memory in bytes (None where the system does not tell)."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return None


# the physical memory read at the first reset of the process: it does not change while a process runs,
# and two system calls at every reset cost more than a small machine's whole reset
_MEMORY = []


def _too_large(need):
    """None when `need` bytes fit the machine's memory (and any size an index can hold), else the
    tail of an error message saying what they exceed."""
    if not _MEMORY:
        _MEMORY.append(_machine_memory())
    memory = _MEMORY[0]
    limit = 2 ** 62 if memory is None else min(memory, 2 ** 62)
    if need <= limit:
        return None
    return "" if memory is None else f", more than the {memory} bytes of this machine's memory"


def _dtype_name(dtype):
    return str(dtype).rsplit(".", 1)[-1]


def _check_state_size(num_wires, batch_size, dtype):
    """MemoryError, naming qubits, batch, dtype and bytes, for states larger than the machine's memory
    (or than any size an index can hold)."""
    item = 8 if dtype is kcomplex64 or dtype == kcomplex64 else 16
    if num_wires > 4096:
        # far beyond any size an index can hold: 2 ** num_wires would be a Python integer of
        # num_wires bits (for 2**40 wires longer to make than anyone waits, and too long to print)
        need, shown = 2 ** 63, f"{batch_size} x {item} x 2**{num_wires}"
    else:
        need = batch_size * item * (2 ** num_wires)  # Python integers: no overflow on the way
        shown = str(need)
    have = _too_large(need)
    if have is not None:
        dtype_name = "kcomplex64" if dtype == kcomplex64 else "kcomplex128"
        raise MemoryError(f"the states of {num_wires} qubits with batch {batch_size} in {dtype_name} take "
                          f"{shown} bytes{have}; use fewer qubits or a smaller batch")


def _check_sample_size(shots, num_wires, rows):
    """MemoryError, naming shots, wires and rows, for samples (one kint64 bit per shot and wire of each
    row) larger than the machine's memory: refused before any draw, not after gigabytes of them."""
    need = rows * shots * num_wires * 8
    have = _too_large(need)
    if have is not None:
        raise MemoryError(f"{shots} shots of {num_wires} wires for {rows} state(s) take {need} bytes{have}; "
                          "use fewer shots")


def is_parameter(given, registered):
    """The native machine's test of a trainable weight: the tensor given is a `Parameter`."""
    return type(given) is Parameter


def add_params_infos(machine, params, is_weight, shape=None, trained=None, broadcast=None):
    """Registers the parameter tensor `params` ([rows, columns]) on `machine`: broadcast to the batch
    when it has one row less, then the column counts advance and the record is stored under the
    identity of the registered tensor. A tensor registered again (given to several gates) keeps one
    record whose `uses` lists the (last column, column count) of every registration, in order.
    `is_weight(given, registered)` tells a trainable weight from an input, from the tensor given and
    the one registered. A caller that read the tensor's shape and whether it requires gradients
    passes them (`shape`, `trained`), and one that knows the backend may pass its `broadcast(t, shape)`
    in place of the backend's `broadcast_to`."""
    if params is None:
        return None
    if shape is None:
        shape = params.shape
    assert len(shape) == 2, "params ndim should be 2, got " + str(len(shape))
    given = params
    n = shape[1]
    # the native machine's fields are plain entries of its dict (`Corvane._PLAIN_FIELDS`): read and
    # written there, each attribute access on a module costing several times a dict lookup
    fields = machine.__dict__ if type(machine) is Corvane else None
    if (machine.batch_size if fields is None else fields["batch_size"]) > shape[0]:
        # broadcast before counting, so a failing broadcast leaves the registry as it was
        if broadcast is None:
            params = _tensor_module.broadcast_to(params, [machine.batch_size, n])
            trained = None  # read from the tensor registered
        else:  # the caller's backend: the native one, whose tensors keep the flag in their data
            params = broadcast(params, [machine.batch_size, n])
            trained = params.data.requires_grad
    if params.requires_grad if trained is None else trained:
        trained_n = n
    else:
        trained_n = 0
    if fields is not None:
        total = fields["total_params"] = fields["total_params"] + n
        total_train = fields["total_train_params"] = fields["total_train_params"] + trained_n
        registry = fields["params_dict"]
    else:
        machine.total_params += n
        if trained_n:
            machine.total_train_params += n
        total, total_train, registry = machine.total_params, machine.total_train_params, machine.params_dict
    enter_params(registry, params, total, total_train, n, is_weight, given)
    return None


def enter_params(registry, params, total, total_train, n, is_weight, given):
    """The registry's entry of the registered tensor `params` of `n` columns, once the column counts
    reached `total` and `total_train` with it: a new entry, or a new use of the entry of a tensor
    registered before. `is_weight` is `add_params_infos`'s test, or for a caller that made it already
    the entry's "input_or_w" text ("param" or "input")."""
    key = id(params)
    entry = registry.get(key)
    last = total_train - 1
    if entry is not None and entry["value"] is params:
        # the same tensor given to another gate: its new columns join the ones it already has, so the
        # backward sums every use into its gradient
        entry["total_params"] = total - 1
        entry["total_train_params"] = last
        entry["uses"].append((last, n))
        return
    if type(is_weight) is not str:
        is_weight = "param" if is_weight(given, params) else "input"
    registry[key] = {"value": params, "total_params": total - 1, "total_train_params": last, "input_or_w": is_weight,
                     "params_num": n, "uses": [(last, n)]}
