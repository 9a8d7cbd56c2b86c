"""`Orvalith`: expectation values of observables and Pauli sums on a state-vector machine."""
import operator
import os
from functools import lru_cache
from typing import List, Optional, Union  # noqa: F401  (names of the string annotations)

import numpy as np
from numpy import generic as _np_generic

from pytavlo.backends import cache_manager, global_backend  # noqa: F401  (rebound by set_backend)
from pytavlo.qnn.vqc.common.silbane import Observable
from pytavlo.qnn.vqc.common.utils import _cache_scope, construct_modules_from_ops, get_obs_eigvals
from pytavlo.qnn.vqc.sv.native.brelvic import I, save_op_history
from pytavlo.qnn.vqc.sv.native.corvane import (  # noqa: F401
    Corvane, _overrides, flush_gate_records, flush_history, get_just_return_ops, history_unshared,
    not_just_define_op, not_save_op_history, refuse_unrecorded_gates, run_length,
)
from pytavlo.native.autograd.kittering import _torch_if_current
from pytavlo.nn.module import make_plain
from pytavlo.tensor import no_grad
from pytavlo.tensor import tensor

from .measure_name_dict import get_measure_name_dict
from .utils import _NAMED_EIGVALS, append_measure_proc, maybe_parse_obs, ob_class_parse, rotate_and_restore
from .utils import OUTPUT_END, TERM_END, keeps_measure_records, mark_measure_boundary, measure_record, probs_func
from .vantorel import Measurements, live_for, refuse_lost_angle_gradients

from pytavlo import _core
from pytavlo.dtype import kcomplex64 as _kcomplex64, kcomplex128 as _kcomplex128
from pytavlo.tensor import QTensor as _QTensor, to_tensor as _to_tensor

_CoreTensor = _core.Tensor
_tavlo = _core.tavlo
_tavlo_ad = _core.tavlo.autograd
_wrap_tensor = _tavlo_ad._wrap_tensor
_same_plain_items = _tavlo._same_plain_items
_plain_items_stamp = _tavlo._plain_items_stamp
_versions_stamp = _tavlo._versions_stamp
_same_versions = _tavlo._same_versions


def _replay_records():
    """`helmish.replay_records`, the adjoint mode's replay (imported at the first measurement: helmish
    imports this module)."""
    global _replay_records_fn
    if _replay_records_fn is None:
        from pytavlo.qnn.vqc.sv.common.helmish import replay_records

        _replay_records_fn = replay_records
    return _replay_records_fn


_replay_records_fn = None

_PAULI_LETTERS = ("Z", "X", "Y", "x", "y", "z", "i", "I")
_ON = ("true", "1", "t", "y", "yes")


def _native_pauli_roads():
    from pytavlo.native.autograd._quantum_ops import QuantumStateOps

    return QuantumStateOps.expval_pauli, QuantumStateOps.exp_pauli


def get_enable_use_old_exp():
    """Whether `Orvalith` measures a Pauli product term by term through the observables'
    eigenbases (the older road) instead of the core's Pauli kernel: True when the environment variable
    USE_OLD_EXP is "true", "1", "t", "y" or "yes" (any case).
    """
    if _ENV_KEYS is not None and _OLD_EXP_KEY not in _ENV_KEYS:
        # unset, as it usually is: `os.environ.get` finds that out by raising and catching KeyError
        return False
    value = os.environ.get("USE_OLD_EXP")
    return value is not None and value.lower() in _ON


# os.environ's own table of the encoded names (the mapping `os.environ` reads and writes through),
# where a name that is not set is looked up without an exception; None where the mapping keeps none
_ENV_KEYS = getattr(os.environ, "_data", None)
if type(_ENV_KEYS) is not dict:
    _ENV_KEYS = None
try:
    _OLD_EXP_KEY = os.environ.encodekey("USE_OLD_EXP")
except (AttributeError, TypeError, ValueError):
    _ENV_KEYS = _OLD_EXP_KEY = None


def set_enable_use_old_exp(value: "bool"):
    """Sets the environment variable USE_OLD_EXP to `value` (as "True" or "False"), read by
    `get_enable_use_old_exp` at each measurement.
    """
    os.environ["USE_OLD_EXP"] = str(bool(value))


class _ObsKey:
    """An observable as an eigenvalue-memo key: equal by class, wires and dtype (not by identity,
    and not by coefficient, which the eigenvalues do not include). Only the library's fixed
    observables are memoised so: another class's eigenvalues are members of each of its objects."""

    __slots__ = ("ob", "key")

    def __init__(self, ob):
        wires = getattr(ob, "wires", None)
        wires = tuple(wires) if isinstance(wires, (list, tuple)) else (wires,)
        self.ob = ob
        self.key = (type(ob), wires, str(getattr(ob, "dtype", None)))

    def __eq__(self, other):
        return isinstance(other, _ObsKey) and self.key == other.key

    def __hash__(self):
        return hash(self.key)


def _get_eigvals_real(probs_dtype, probs_device, observables, active_wires):
    obs = tuple(o.ob if isinstance(o, _ObsKey) else o for o in observables)
    with _cache_scope():  # kept by the cache below: never an inference tensor
        return _eigvals_as(get_obs_eigvals(obs, active_wires), probs_dtype, probs_device)


def _eigvals_as(eig, probs_dtype, probs_device):
    if eig.dtype != probs_dtype:
        eig = tensor.astype(eig, probs_dtype)
    if eig.device != probs_device:
        eig = tensor.copy_to_device(eig, probs_device)
    return eig


get_eigvals_real = cache_manager.register(lru_cache(maxsize=None)(_get_eigvals_real))


def expval_return_with_eig(q_machine: "Corvane", wires: "Union[int, List[int]]",
                           observables: "Union[Observable, List[Observable]]"):
    """(expectation [batch, 1], eigenvalues [2^k]) of `observables` on `wires`, by rotating into the
    observables' eigenbasis; the machine's state is restored afterwards. The eigenvalues are the
    caller's own: the memoised ones serve every later measurement of the same observables, which a
    write into them would change."""
    res, eigvals_real = _expval_and_eigvals(q_machine, wires, observables)
    return res, eigvals_real.clone()


def _expval_and_eigvals(q_machine, wires, observables):
    """`expval_return_with_eig` with the eigenvalues as kept (read only)."""
    if isinstance(observables, Observable):
        observables = [observables]
    maybe_insert_obs_for_helmishient(q_machine, observables)
    if isinstance(wires, int):
        wires = [wires]
    active_wires = list(wires)
    _check_observable_wires(active_wires, observables, q_machine.num_wires)
    probs = rotate_and_restore(q_machine, zip(wires, observables, strict=False),
                               lambda qm: probs_func(qm.states, qm.num_wires, active_wires))
    if all([type(o).__name__ in _NAMED_EIGVALS for o in observables]):
        eigvals_real = get_eigvals_real(probs.dtype, probs.device, tuple(_ObsKey(o) for o in observables),
                                        tuple(active_wires))
    else:
        # an observable whose eigenvalues its object holds: two objects of its class on the same wires
        # may hold different ones, which a memo by class would serve from the first
        eigvals_real = _get_eigvals_real(probs.dtype, probs.device, tuple(observables), tuple(active_wires))
    res = tensor.mv(probs, eigvals_real)
    return res.reshape([-1, 1]), eigvals_real


def _check_observable_wires(wires, observables, num_wires):
    """ValueError unless `wires` pairs one distinct wire of the machine with each observable: a wire
    left over was measured as the identity, an observable left over was dropped."""
    if len(wires) != len(observables):
        raise ValueError(f"expval: {len(wires)} wire(s) {wires} for {len(observables)} observable(s); give one wire "
                         "per observable")
    for w in wires:
        if isinstance(w, bool) or not isinstance(w, (int, np.integer)) or not 0 <= w < num_wires:
            raise ValueError(f"expval: wire {w!r} is not a wire of a machine of {num_wires} wires")
    if len(set(wires)) != len(wires):
        raise ValueError(f"expval: wires {wires} name a wire twice; measure a product of observables on distinct wires")


def expval(q_machine: "Corvane", wires: "Union[int, List[int]]", observables: "Union[Observable, List[Observable]]"):
    """The expectation value of the product of `observables` on `wires`, for each state of `q_machine`.

    :param q_machine: the `Corvane` after its gates
    :param wires: a wire, or a list of wires, one per observable
    :param observables: an `Observable` object (`PauliZ()`, `PauliX()`, `Hadamard()`, ...) or a list of
        them, paired with `wires` in order
    :return: a real tensor [batch, 1]; the machine's states are left as they were
    """
    return _expval_and_eigvals(q_machine, wires, observables)[0]


def maybe_insert_obs_for_helmishient(q_machine, observables):
    """In the adjoint gradient mode, one op record per measured non-identity observable."""
    if q_machine._kittering != "adjoint":
        return
    for ob in observables:
        if isinstance(ob, I):
            continue
        wires = ob.wires if isinstance(ob.wires, list) else [ob.wires]
        save_op_history(q_machine.op_history, ob.name, wires, None, ob.use_dagger, q_machine, ob.hyper_parameters)


def _observables_of(obs):
    """The observable objects of a Pauli-product record (zero coefficients and unknown letters left out)."""
    found = []
    for wire, letter, coeff in zip(obs["wires"], obs["observables"], obs["coefficient"], strict=False):
        if coeff != 0 and letter in _PAULI_LETTERS:
            found.append((wire, make_plain(global_backend.op_class_dict()[letter], wires=[wire], coeff=coeff)))
    return found


class Orvalith(Measurements):
    """Expectation values of an observable class, a Pauli-sum dictionary or a list of them.

    :param obs: a Pauli sum {word: coefficient}, a word naming a Pauli letter and wire per factor
        ({"Z0": 1.0, "X0 Y1": 0.5}), or a list of such sums; or an observable class (e.g. `PauliZ`),
        measured as its product over every wire
    :param name: a name for the module, default ""

    Called with a machine after its gates, it returns a real tensor of the states' precision
    (kfloat32 for kcomplex64 states): [batch, 1] for one sum or class, [batch, n_obs] for a list of
    n_obs sums, differentiable through the recorded gates (also by the adjoint method). Raises
    ValueError for a malformed word, a wire out of range, a coefficient that is not a finite real
    number or an empty sum (at construction), and TypeError for a word that is not a string.

    Example:

    >>> from pytavlo.qnn.vqc import Corvane, Orvalith, paulix
    >>> qm = Corvane(2)
    >>> qm.reset_states(1)
    >>> paulix(q_machine=qm, wires=0)
    >>> Orvalith(obs={"Z0": 1.0, "Z1": 0.5})(qm)
    QTensor([[-0.5]], dtype=QTensorDtype.kfloat32, device=0)
    >>> Orvalith(obs=[{"Z0": 1.0}, {"Z1": 1.0}])(qm).shape
    [1, 2]
    """

    def __init__(self, obs, name=""):
        # no observable at all measures nothing: it would give zeros without an error (an empty sum in a
        # list of sums is one output that measures zero, as the list's other rows are kept)
        if type(obs) in (dict, list) and not obs:
            raise ValueError(f"Orvalith: obs holds no observable ({obs!r}); give a Pauli sum of at least one word, "
                             'e.g. {"Z0": 1.0}, or a list of such sums')
        Measurements.__init__(self, None, obs, name)

    def _process_pauli_op_product_cpp(self, q_machine, obs):
        if get_enable_use_old_exp():
            return self._process_pauli_op_product(q_machine, obs)

        def _maybe_insert_obs_for_helmishient_for_cpp(q_machine, obs):
            if q_machine._kittering != "adjoint":
                return
            maybe_insert_obs_for_helmishient(q_machine, [ob for _, ob in _observables_of(obs)])

        q_machine.set_if_op_within_measure_proc(True)
        try:
            _maybe_insert_obs_for_helmishient_for_cpp(q_machine, obs)
            states = q_machine.states.reshape([q_machine.batch_size, 2 ** q_machine.num_wires])
            return global_backend.exp_pauli(states, obs, q_machine=q_machine, measurements=self)
        finally:
            q_machine.set_if_op_within_measure_proc(False)

    def _expval(self, q_machine, observables_wires, observables):
        res, _ = _expval_and_eigvals(q_machine, observables_wires, observables)
        return res

    def _process_pauli_op_product(self, q_machine, obs):
        q_machine.set_if_op_within_measure_proc(True)
        try:
            found = _observables_of(obs)
            coeff = obs["coefficient"][0]
            if not found or coeff == 0:
                # nothing to measure: the term contributes 0
                st = q_machine.states
                return tensor.zeros([st.shape[0], 1], st.device, _real_dtype(st))
            observables_wires = [w for w, _ in found]
            observables = [ob for _, ob in found]
            return self._expval(q_machine, observables_wires, observables) * coeff
        finally:
            q_machine.set_if_op_within_measure_proc(False)

    def _process_pauli_op_sum(self, q_machine, obs):
        rlt = []
        idx_in_paulisum = 0
        states_before_obs = q_machine.states

        def default_expval(self, wire, observable, coeff, q_machine):
            if isinstance(wire, int):
                wire = [wire]
            if isinstance(coeff, (int, float)):
                coeff = [coeff] * len(wire)
            if isinstance(observable, str):
                observable = [observable]
            record = {"wires": wire, "observables": observable, "coefficient": coeff}
            states_before_measure = q_machine.states
            try:
                return global_backend.expval_pauli(self, q_machine, record)
            finally:
                q_machine.states = states_before_measure

        for wire, observable, coeff in zip(obs["wires"], obs["observables"], obs["coefficient"], strict=False):
            need_sub_ob_times = 0
            if q_machine.use_qr:
                from pytavlo.distributed.qubits_reorder import _reorder_qr_states_for_obs

                cur_qr_info = obs["qubit_swap"][idx_in_paulisum]
                q_machine.states = states_before_obs
                need_sub_ob_times = _reorder_qr_states_for_obs(q_machine, cur_qr_info)
            if need_sub_ob_times <= 1:
                rlt.append(default_expval(self, wire, observable, coeff, q_machine))
                mark_measure_boundary(q_machine, TERM_END, wires=wire, observables=observable, coefficient=coeff)
            else:
                from pytavlo.distributed.qubits_reorder import all_same_qubit_dist_expval

                rlt.append(all_same_qubit_dist_expval(q_machine, obs, idx_in_paulisum))
            idx_in_paulisum += 1
        mark_measure_boundary(q_machine, OUTPUT_END)
        if not rlt:
            st = q_machine.states
            return tensor.zeros([st.shape[0], 1], st.device, _real_dtype(st))
        return tensor.sums(tensor.cat(rlt, -1), -1, True)

    def measure_fun_simple_basis(self, q_machine, obs):
        n = q_machine.num_wires
        record = {"wires": list(range(n)), "observables": ob_class_parse(obs, n), "coefficient": [1] * n}
        q_machine.set_if_op_within_measure_proc(True)
        try:
            out = global_backend.expval_pauli(self, q_machine, record)
        finally:
            q_machine.set_if_op_within_measure_proc(False)
        mark_measure_boundary(q_machine, TERM_END, **record)
        mark_measure_boundary(q_machine, OUTPUT_END)
        return out

    def _dist_forward(self, q_machine):
        assert q_machine.get_just_defined()
        assert q_machine.op_history
        # the replay moves the split state to the run's end, and the sweep takes back the last
        # measurement's observables only: a second measurement of one run would be taken on the wrong
        # state with gradients of the wrong outputs, so it is refused (on every rank alike)
        if getattr(q_machine, "_measured", False):
            raise ValueError("a run of a Vimberlow is measured once: measure every observable in one "
                             "measurement (a list of observables) instead of measuring the run again")
        refuse_lost_angle_gradients(q_machine, type(self).__name__)
        q_machine._measured = True
        if q_machine.get_in_qadjoint() and _tavlo.is_grad_enabled():
            # the distributed adjoint layer's run, whose sweep differentiates gate angles only: the
            # states are still those the run started from, whose gradient it would leave out
            from pytavlo.qnn.vqc.sv.common.helmish import _refuse_differentiated_start

            _refuse_differentiated_start(q_machine)
        history = [dict(rec) for rec in q_machine.op_history]
        measure_name_dict = get_measure_name_dict()
        from pytavlo.distributed.qubits_reorder import gen_local_qm_and_op_history

        local_q_machine, op_history = gen_local_qm_and_op_history(q_machine, history)
        module_list, _ = construct_modules_from_ops(op_history, global_backend.op_class_dict(), measure_name_dict)
        with not_just_define_op():
            with not_save_op_history():
                from pytavlo.distributed.qubits_reorder import QubitReorderOp

                for m in module_list:
                    if isinstance(m, QubitReorderOp):
                        from pytavlo.distributed.qubits_reorder import update_local_states_with_qr

                        update_local_states_with_qr(m, local_q_machine)
                    else:
                        if m.backend != local_q_machine.backend:
                            m.to(local_q_machine.backend)
                        m(q_machine=local_q_machine)
                q_machine.states_before_measure = q_machine.states
        return self._measure_applied(local_q_machine)

    def _local_forward(self, q_machine):
        if q_machine.get_just_defined():
            refuse_unrecorded_gates(q_machine, type(self).__name__)
            refuse_lost_angle_gradients(q_machine, type(self).__name__)
            op_history = q_machine.op_history
            # the adjoint mode's replay applies the recorded gates whole by the core's kernels (the
            # adjoint sweep reuses the matrices built there) instead of rebuilding gate modules; the
            # torch backend's states are not the core's, and its machine replays the modules
            direct = (q_machine._kittering == "adjoint" and isinstance(q_machine, Corvane) and not get_just_return_ops()
                      and _torch_if_current() is None)
            if not direct:
                if get_just_return_ops():
                    return construct_modules_from_ops(op_history, global_backend.op_class_dict(),
                                                      get_measure_name_dict())
                # off the adjoint mode the replay applies the caller's angles that require gradients
                module_list, _ = construct_modules_from_ops(op_history, global_backend.op_class_dict(),
                                                            get_measure_name_dict(),
                                                            live_for(q_machine, type(self).__name__))
            # the replay starts from the machine's states as the run left them (record-only gates do
            # not change them) and gives them back afterwards, so that a second measurement of the
            # same run replays from the same start
            start = q_machine.states
            try:
                if direct:
                    q_machine.states = _replay_records()(q_machine, start)
                else:
                    # the replayed gates write no circuit text (`recorded_gates_applied`)
                    within = q_machine.get_if_op_within_measure_proc()
                    with not_just_define_op():
                        with not_save_op_history():
                            q_machine.set_if_op_within_measure_proc(True)
                            try:
                                global_backend._execute_ops_from_history(op_history, module_list, q_machine,
                                                                         obs=self.obs)
                            finally:
                                q_machine.set_if_op_within_measure_proc(within)
                return self._measure_applied(q_machine)
            finally:
                q_machine.states = start
        return self._measure_applied(q_machine)

    def _measure_applied(self, q_machine):
        """The measurement with gates really applied; without gradient recording in adjoint mode."""
        adjoint = q_machine._kittering == "adjoint"
        if not adjoint or _torch_if_current() is not None:
            if adjoint:
                with not_just_define_op():
                    with no_grad():
                        return self._measure_multi_or_single_obs(q_machine)
            # `not_just_define_op()` set and put back here: the `with` costs microseconds of a call
            overrides = _overrides
            overrides.not_just_define += 1
            try:
                return self._measure_multi_or_single_obs(q_machine)
            finally:
                overrides.not_just_define -= 1
        # `not_just_define_op()` and `no_grad()` of the native core, set and put back in one block:
        # each `with` costs microseconds of a training step
        overrides = _overrides
        overrides.not_just_define += 1
        try:
            grad = _tavlo.is_grad_enabled()
            # switched inside the block: an interrupt raised as the switch returns still puts the mode back
            try:
                _tavlo.set_grad_enabled(False)
                return self._measure_multi_or_single_obs(q_machine)
            finally:
                _tavlo.set_grad_enabled(grad)
        finally:
            overrides.not_just_define -= 1

    def forward(self, q_machine):
        if q_machine.use_qr:
            return kept_output(q_machine, self._dist_forward(q_machine))
        return kept_output(q_machine, self._local_forward(q_machine))

    forward = append_measure_proc(forward)

    def _default_measure_multi_or_single_obs(self, q_machine):
        if q_machine._kittering == "adjoint":
            q_machine.states_before_measure = q_machine.states
        if isinstance(self.obs, type) and issubclass(self.obs, Observable):
            return self.measure_fun_simple_basis(q_machine, self.obs)
        form = _pauli_sums_form(self, q_machine.num_wires)
        parsed = maybe_parse_obs(self, self.obs, q_machine.num_wires) if form is None else form.parsed
        fast = self._pauli_sums_at_once(q_machine, parsed)
        if fast is not None:
            return fast
        if form is not None:  # the term-by-term road gets a parse of its own (the form's stays as it is)
            parsed = maybe_parse_obs(self, self.obs, q_machine.num_wires)
        if isinstance(parsed, list):
            rlt = []
            for entry in parsed:
                states = q_machine.states
                rlt.append(self._process_pauli_op_sum(q_machine, entry))
                q_machine.states = states
            return tensor.cat(rlt, -1)
        if isinstance(parsed, dict):
            return self._process_pauli_op_sum(q_machine, parsed)
        raise ValueError("Not support observables for orvalith,exepct `dict` or `Observable`. Got "
                         f"{type(self.obs).__name__}: give a Pauli sum such as {{'Z0': 1.0}}, a list of them, or an "
                         "observable class such as PauliZ (not an object of it)")

    def _pauli_sums_at_once(self, q_machine, parsed):
        """Every Pauli sum measured by one core op ([batch, sums]; [batch, 1] for one dict), or None
        where the term-by-term road must run: split states, the older road, another backend, a
        subclass's own term handling or a sum without terms. In adjoint
        mode the terms are recorded as the term-by-term road records them."""
        sums = parsed if isinstance(parsed, list) else [parsed] if isinstance(parsed, dict) else None
        if (not sums or q_machine.use_qr or not _native_sums_road()
                or type(self)._process_pauli_op_sum is not Orvalith._process_pauli_op_sum
                or type(self)._process_pauli_op_product_cpp is not Orvalith._process_pauli_op_product_cpp):
            return None
        form = self.__dict__.get("_pauli_form")
        if form is None or form.parsed is not parsed:
            form = None
            terms = _term_lists(sums)
        else:
            terms = form.terms
            if terms is None:
                terms = form.terms = _term_lists(sums)
                # the terms checked and turned into the core kernel's tables once, for every later
                # measurement of the form (`_kept_sums_measure`); terms the core refuses are left to
                # the list call below, which raises its own error for them
                if terms:
                    try:
                        form.call = _tavlo._pauli_sums(form.num_wires, *terms, form.n_out)
                    except (TypeError, ValueError):
                        pass
        if not terms:
            return None
        st = q_machine.states
        if type(st) is not _QTensor or type(st.data) is not _CoreTensor:
            return None
        if q_machine._kittering == "adjoint":
            if form is None:
                _record_terms(q_machine, sums)
            else:
                _record_form_terms(q_machine, form)
        if form is not None and form.call is not None:
            return _to_tensor(_tavlo_ad.expval_pauli_sums(st.data, form.call))
        letters, wires, coefficients, outputs = terms
        return _to_tensor(_tavlo_ad.expval_pauli_sums(st.data, letters, wires, coefficients, outputs, len(sums)))

    def _measure_multi_or_single_obs(self, q_machine):
        if q_machine.use_qr:
            from pytavlo.distributed.qubits_reorder import orvalith_for_qr

            return orvalith_for_qr(self, q_machine)
        return self._default_measure_multi_or_single_obs(q_machine)

    def __call__(self, *args, **kwargs):
        # `measure(qm)` or `measure(q_machine=qm)` of a measurement with this class's own `forward` on
        # a machine of whole states: straight to the local road (`forward` only passes it on), or
        # straight to the core for kept sums (`_kept_sums_measure` checks the rest of this itself)
        if len(args) == 1 and not kwargs:
            q_machine = args[0]
        elif not args and len(kwargs) == 1:
            q_machine = kwargs.get("q_machine")
        else:
            q_machine = None
        if type(self) is Orvalith and type(q_machine) is Corvane:
            out = _kept_sums_measure(self, q_machine)
            if out is not None:
                outputs = q_machine.__dict__.get("_measured_outputs")  # `kept_output`, written out
                if outputs is not None:
                    outputs.append((out, out.data._version))
                return out
        if type(self).forward is _FORWARD and "forward" not in self.__dict__:
            if q_machine is not None and q_machine.use_qr is False:
                return kept_output(q_machine, self._local_forward(q_machine))
        return self.forward(*args, **kwargs)


_FORWARD = Orvalith.forward


def kept_output(q_machine, out):
    """`out`, the output of a measurement of `q_machine`, also kept in the machine's list of the
    outputs measured in its current adjoint record-only run (`_measured_outputs`, there only for the
    time of that run) with the version of its storage then (`output_version`): the adjoint layer
    differentiates the module's output only when it is these outputs as they were returned."""
    outputs = getattr(q_machine, "__dict__", _NO_FIELDS).get("_measured_outputs")
    if outputs is not None:
        outputs.append((out, output_version(out)))
    return out


def output_version(out):
    """The version of the storage of a measured output (it grows at every change in place), None where
    the tensor has none."""
    return getattr(getattr(out, "data", None), "_version", None)


_NO_FIELDS = {}


# the methods `_kept_sums_measure` stands for, read off the class by one call: it runs only while the
# class has these
_ROADS_OF = operator.attrgetter("forward", "_local_forward", "_measure_applied", "_measure_multi_or_single_obs",
                                "_default_measure_multi_or_single_obs", "_pauli_sums_at_once")
_KEPT_ROADS = _ROADS_OF(Orvalith)


def _kept_sums_measure(meas, q_machine):
    """`meas(q_machine)` of a measurement of this class (with its own `forward`) whose Pauli sums are
    kept (`_PauliSumsForm`, its sums prepared for the core) and still current, on a native machine's
    whole states, in one core call; None where the call must take the local road (any other case). On the backprop road
    the measured states are the machine's; on an adjoint machine's record-only run the replay's, the
    terms recorded as the road records them. Off the record-only run the call records gradients as
    the road does; the replay's states never require them, so the call records none there either.
    `q_machine` is a `Corvane` itself (its fields read from its dict)."""
    fields = meas.__dict__
    form = fields.get("_pauli_form")
    if form is None or form.call is None:
        return None
    d = q_machine.__dict__
    if d.get("use_qr") is not False:
        return None  # split states, measured by the distributed road
    adjoint = d["_kittering"] == "adjoint"
    if (d["_just_defined"] and not _overrides.not_just_define) is not adjoint:
        return None  # a replay of rebuilt modules, or gates really applied on an adjoint machine
    if adjoint and (_overrides.just_return_ops or _torch_if_current() is not None or d.get("_unrecorded_gates")
                    or not d["_in_qadjoint"]):
        return None  # (gates without records, or a run outside the adjoint layer: the local road refuses them)
    obs = fields["obs"] if "obs" in fields else meas.obs
    if form.num_wires != d["num_wires"]:
        return None
    # the checks below read only the measurement class, the measurement's fields, its sums' dict, the
    # backend's class and fields and the environment: while none of them has changed since the checks
    # last passed (the versions kept in `form.world`), they pass again
    backend = global_backend
    world = form.world
    if world is None or not _same_versions(world, Orvalith, fields, obs, type(backend), backend.__dict__,
                                           _ENV_KEYS):
        # taken before the checks: a change made meanwhile (by another thread) differs from it
        world = _versions_stamp(Orvalith, fields, obs, type(backend), backend.__dict__, _ENV_KEYS)
        # `_form_is_current` (with `_unchanged`) and `_native_sums_road`, written out: USE_OLD_EXP read only when it
        # is set (`get_enable_use_old_exp`), the backend's Pauli roads compared by identity (they are functions)
        stamp = form.stamp
        if (_ROADS_OF(Orvalith) != _KEPT_ROADS or "forward" in fields
                or not ((stamp is not None and obs is form.source and _plain_items_stamp(obs) == stamp)
                        or _refresh_stamp(form, obs))
                or ((_ENV_KEYS is None or _OLD_EXP_KEY in _ENV_KEYS) and get_enable_use_old_exp())
                or backend.expval_pauli is not _NATIVE_EXPVAL or backend.exp_pauli is not _NATIVE_EXP
                or form.table is not backend.op_class_dict()):
            return None
        form.world = world
    st = d.get("_states") if d.get("_pending") is None else q_machine.states  # the property's read
    if not adjoint:
        if type(st) is not _QTensor or type(st.data) is not _CoreTensor:
            return None
        return _tavlo._expval_sums(_QTensor, st.data, form.call)
    made = _taped_measure(d, st, form.call) if type(st) is _QTensor else None
    if made is None:
        st = (_replay_records_fn or _replay_records())(q_machine, st)
        if type(st) is not _QTensor or type(st.data) is not _CoreTensor or st.data.requires_grad:
            return None
    else:
        st = made[0]
    d["states_before_measure"] = st  # a plain field of the native machine
    items = form.records
    if (items is not None and d["_save_op_history_flag"] and not _overrides.not_save_op_history
            and d.get("_history_pending") is None and history_unshared(d)):
        # `_record_form_terms` of an adjoint machine whose records may wait, none waiting yet, written out
        start = run_length(d)
        d["_history_pending"] = items[0]
        d["_measured_form"] = (start, None, start + items[2], form)
    else:
        _record_form_terms(q_machine, form)
    if made is not None:
        return made[1]
    return _tavlo._expval_sums(_QTensor, st.data, form.call)


def _taped_measure(d, st, sums):
    """The replay of a native machine's taped run (its dict `d`) from the states `st` and the
    measurement of the prepared `sums` on the replayed states, in one core call: (the replayed states,
    the values); None where the replay must take `replay_records` (the tape of the run's records in the
    state's dtype is not the whole run, records wait, or the states are not of the tape's form)."""
    history, forms = d["op_history"], d.get("_record_operators")
    n = run_length(d)
    if forms is None or forms[0] is not history or d.get("_history_pending") is not None or not n or len(forms[3]) != n:
        return None
    dtype = forms[1]
    if dtype is not _kcomplex128 and dtype is not _kcomplex64:
        return None
    data = st.data
    if type(data) is not _CoreTensor:
        return None
    return _tavlo._replay_expval_sums(_QTensor, data, d["num_wires"], dtype is _kcomplex128, forms[3], sums)


def _term_lists(sums):
    """(letters, wires, coefficients, outputs) of every term of the parsed sums for the core's Pauli
    kernel, or False when a sum has no terms (the term-by-term road). A term of identities only is
    its coefficient times the squared norm of each row, as the term-by-term road measures it."""
    letters, wires, coefficients, outputs = [], [], [], []
    for k, entry in enumerate(sums):
        terms = entry["observables"]
        if not terms:
            return False
        for w, ob, c in zip(entry["wires"], terms, entry["coefficient"], strict=True):
            letters.append(ob)
            wires.append(w)
            coefficients.append(c)
            outputs.append(k)
    return letters, wires, coefficients, outputs


class _PauliSumsForm:
    """A measurement's Pauli sums parsed once and kept while its `obs` holds the words of the copy
    taken then (`snapshot`) in the same order, each coefficient the same object or a number of the
    same type and value, for the same wire count and gate table: the parse, the core kernel's term
    lists and the core's prepared sums of them (`call`), the adjoint mode's term records and the
    observables `load_measure_obs` reads back from them (with their Pauli terms for the sweep's bra),
    each built when first needed. Records are made new at every measurement from `records`."""

    __slots__ = ("snapshot", "source", "stamp", "num_wires", "table", "parsed", "n_out", "terms", "call", "records",
                 "observables", "paulis", "world")

    def __init__(self, obs, num_wires, table, parsed):
        sums = [obs] if isinstance(obs, dict) else obs
        if all([_lasting_items(o) for o in sums]):
            self.snapshot = dict(obs) if isinstance(obs, dict) else [dict(o) for o in obs]
            # a dict found to hold the copy's items and its version then (None where the interpreter keeps
            # none, and for lists): while both are the same, it still holds them
            self.source, self.stamp = obs, _plain_items_stamp(obs)
        else:
            # a word or coefficient whose value may change while it stays the same object: the sums are
            # never found unchanged, and each measurement parses them again
            self.snapshot = self.source = self.stamp = None
        self.num_wires, self.table, self.parsed = num_wires, table, parsed
        self.n_out = len(parsed) if isinstance(parsed, list) else 1
        self.terms = self.call = self.records = self.observables = self.paulis = None
        # the objects whose versions `_kept_sums_measure` last found its checks passing under
        # (`_versions_stamp`), None until they have
        self.world = None

    def __getstate__(self):
        # the core's prepared sums are neither pickled nor copied (the next measurement makes them
        # again from the parse), nor are the dict's version and the checks' stamp, which belong to
        # this interpreter's objects
        state = {k: getattr(self, k) for k in self.__slots__}
        state["terms"] = state["call"] = state["source"] = state["stamp"] = state["world"] = None
        return state

    def __setstate__(self, state):
        for k in self.__slots__:
            setattr(self, k, state.get(k))


def _native_sums_road():
    """Whether Pauli sums may go to the core's kernel at all: not the older road (USE_OLD_EXP), and
    the backend's Pauli measurements the native ones."""
    return (not get_enable_use_old_exp()
            and (global_backend.expval_pauli, global_backend.exp_pauli) == _NATIVE_PAULI_ROADS)


def _form_is_current(form, obs, num_wires, table):
    """Whether the kept `form` stands for `obs` (its copy's words in the same order, each coefficient
    the same object or a number of the same type and value) on `num_wires` wires under the gate table
    `table`."""
    return form.num_wires == num_wires and form.table is table and _unchanged(form, obs)


def _unchanged(form, obs):
    """Whether `obs` holds the items of the form's copy (as `_same_plain_items` compares them): at once
    when it is the dict the form last found so, not changed since (the same version), else item by
    item (`_refresh_stamp`)."""
    stamp = form.stamp
    return (stamp is not None and obs is form.source and _plain_items_stamp(obs) == stamp) or _refresh_stamp(form, obs)


def _lasting_items(obs):
    """Whether every word and coefficient of the Pauli-sum dict `obs` keeps its value while it is the
    same object: texts, ints and floats of exactly their own types, and NumPy scalars. An object of
    another class (a float subclass with a `__float__` of its own, say) may measure as another number
    later without the dict changing."""
    for word, coeff in obs.items():
        t = type(coeff)
        if type(word) is not str or not (t is float or t is int or isinstance(coeff, _np_generic)):
            return False
    return True


def _refresh_stamp(form, obs):
    """Whether `obs` holds the items of the form's copy, compared item by item; when it does, the form
    keeps `obs` and its version, so that the next look finds it unchanged at once."""
    if form.snapshot is None or not _same_plain_items(obs, form.snapshot):
        return False
    form.source, form.stamp = obs, _plain_items_stamp(obs)
    return True


def _pauli_sums_form(meas, num_wires):
    """The kept form of `meas.obs` (a Pauli-sum dict or a list of them), parsed again when `obs`
    changed; None for other observables. A parse that fails raises, as `maybe_parse_obs` does."""
    obs = meas.obs
    if type(obs) is not dict and type(obs) is not list:
        return None
    form = meas.__dict__.get("_pauli_form")
    table = global_backend.op_class_dict()
    if form is not None and _form_is_current(form, obs, num_wires, table):
        return form
    parsed = maybe_parse_obs(meas, obs, num_wires)
    form = _PauliSumsForm(obs, num_wires, table, parsed)
    meas.__dict__["_pauli_form"] = form
    return form


def _term_record_items(sums):
    """What `_record_terms` appends for the parsed sums, as patterns (the records themselves are new
    copies of them, `_append_term_records`): (every record in order, the observables' records alone,
    the position of the first term or output record among every record). Per term the records of its
    observables (as `save_op_history` makes them) and its term record, per sum the output record (as
    `measure_record` makes them)."""
    every, observables, first = [], [], None
    for entry in sums:
        for wire, observable, coeff in zip(entry["wires"], entry["observables"], entry["coefficient"], strict=False):
            wires = [wire] if isinstance(wire, int) else wire
            coeffs = [coeff] * len(wires) if isinstance(coeff, (int, float)) else coeff
            letters = [observable] if isinstance(observable, str) else observable
            # the records `maybe_insert_obs_for_helmishient` makes of the term's observable objects
            # (`_observables_of`), written without making the objects
            for w, letter, c in zip(wires, letters, coeffs, strict=False):
                if c != 0 and letter in _PAULI_LETTERS:
                    made = _observable_record(letter)
                    if made is not None:
                        name, dagger, hyper = made
                        save_op_history(observables, name, [w], None, dagger, None, dict(hyper, coeff=c))
                        every.append(observables[-1])
            first = len(every) if first is None else first
            every.append(measure_record(TERM_END, wires, letters, coeff))
        first = len(every) if first is None else first
        every.append(measure_record(OUTPUT_END))
    return every, observables, first


def _append_term_records(q_machine, items):
    """Appends new records made from `_term_record_items` to the machine's op history: the
    observables' records always, the term and output records when `mark_measure_boundary` would
    (`keeps_measure_records`). Returns (index of the first record, the records, index of the first
    term or output record or None)."""
    every, observables, first = items
    boundaries = keeps_measure_records(q_machine)
    history = q_machine.op_history
    start = len(history)
    # copies of the patterns, down to the lists, dicts and tuples a record holds, as the record
    # constructors would make them anew, made by the core in one call
    made = _tavlo._append_record_copies(history, every if boundaries else observables)
    return start, made, start + first if boundaries else None


def _record_form_terms(q_machine, form):
    """`_record_terms` of the form's sums, from the form's items; with the term records kept, the
    machine remembers which records these are and the observables they stand for (`measured_form`).
    On a native machine whose history list nothing else holds (`history_unshared`) the records wait
    until the history is read (`Corvane.op_history`), which most runs of the adjoint layer never do:
    whoever reads it finds them in place, as if made here."""
    items = form.records
    if items is None:
        items = form.records = _term_record_items(form.parsed if isinstance(form.parsed, list) else [form.parsed])
    d = q_machine.__dict__
    # `keeps_measure_records` of the native machine, read from its fields
    if (type(q_machine) is Corvane and d["_kittering"] == "adjoint"
            and d["_save_op_history_flag"] and not _overrides.not_save_op_history and history_unshared(d)):
        if d.get("_history_pending") is not None:
            flush_history(d)  # an earlier measurement's records first
        start = run_length(d)
        d["_history_pending"] = items[0]
        d["_measured_form"] = (start, None, start + items[2], form)
        return
    start, made, first = _append_term_records(q_machine, items)
    d["_measured_form"] = None if first is None else (start, made, first, form)


def measured_form(q_machine):
    """(index of the first record, index of the first term or output record, the form, the records
    before the first) of the last measurement of a kept form on `q_machine`, when the records of its
    history from that measurement's first one to its end are exactly the records it made (or its
    records still wait, nothing recorded after them); else None. `load_measure_obs` of the history
    reads the form's observables when no measurement record comes before them."""
    d = q_machine.__dict__
    hit = d.get("_measured_form")
    if hit is None:
        return None
    start, made, first, form = hit
    if made is None:
        # waiting records stand at the end of the history, which the measurement's first one would be
        if d.get("_history_pending") is None or run_length(d) != start:
            return None
        if d.get("_gate_records"):
            flush_gate_records(d)  # the records before the measurement's, read below
        history = d["op_history"]
        return start, first, form, history[:start]
    history = q_machine.op_history
    # records equal to those made (the same objects, unless replaced by equal ones) hold the same terms
    if len(history) - start != len(made) or history[start:] != made:
        return None
    return start, first, form, history[:start]


def form_observables(form):
    """The observables of a kept form as `load_measure_obs` gives them (one entry per output), built
    once per form (the adjoint layer keeps their Pauli terms on the form, in `paulis`)."""
    if form.observables is None:
        sums = form.parsed if isinstance(form.parsed, list) else [form.parsed]
        form.observables = [{"wires": [list(w) for w in e["wires"]], "observables": [list(o) for o in e["observables"]],
                             "coefficient": [float(c) for c in e["coefficient"]]} for e in sums]
    return form.observables


def _record_terms(q_machine, sums):
    """The op records the term-by-term road leaves in adjoint mode: per term its observables' records
    and its term record, per sum the output record."""
    _append_term_records(q_machine, _term_record_items(sums))


def _observable_record(letter):
    """(recorded name, dagger, hyper-parameters) of the observable object of a Pauli letter, as the
    object made by `_observables_of` records itself, or None for the identity (not recorded)."""
    cls = global_backend.op_class_dict()[letter]
    hit = _OBSERVABLE_RECORDS.get(cls)
    if hit is None:
        ob = make_plain(cls, wires=[0], coeff=1.0)
        hit = _OBSERVABLE_RECORDS[cls] = False if isinstance(ob, I) else (ob.name, ob.use_dagger, ob.hyper_parameters)
    return hit or None


_OBSERVABLE_RECORDS = {}


def _real_dtype(t):
    from pytavlo.dtype import kcomplex64, kfloat32, kfloat64

    return kfloat32 if t.dtype == kcomplex64 else kfloat64


_NATIVE_PAULI_ROADS = _native_pauli_roads()
_NATIVE_EXPVAL, _NATIVE_EXP = _NATIVE_PAULI_ROADS
