"""Pauli-sum expectations and adjoint gradients over a state vector split by qubits."""
import numpy as np

import pytavlo.tensor as tensor
from pytavlo import _core
from pytavlo import nn  # noqa: F401
from pytavlo.backends import global_backend  # noqa: F401  (rebound by set_backend)
from pytavlo.config import get_if_grad_enabled
from pytavlo.dtype import complex_dtype_to_float_dtype
from pytavlo.nn.module import Module
from pytavlo.qnn.vqc.common.silbane import Observable, QModule, operation_derivative  # noqa: F401
from pytavlo.qnn.vqc.common.utils import apply_gate_operation_impl, op_history_to_list
from pytavlo.qnn.vqc.common.vantorel.utils import maybe_parse_obs, ob_class_parse
from pytavlo.qnn.vqc.sv.native.ormsley import find_single_machine
from pytavlo.qnn.vqc.sv.common.helmish import (
    AdjointRunningScope, _sweep_op, apply_operation, refuse_computed_outputs,
)
from pytavlo.tensor import QTensor, no_grad
from pytavlo.tensor import tensor as _T
from pytavlo.tensor.tensor import adjoint

from ._consensus import check_same_input
from ._gate_derivative import gate_derivative
from .trendlow import compute_qubit_mapping, compute_qubit_remapping, get_global_CommController_for_qr, reorders_over
from .utils import (
    _all_zero, _check_width, construct_measure_obs_for_qr, exec_states_qr, large_run_from, next_uses, only_holder,
    swap_into_local,
)
from .vimberlow import Vimberlow

OBS_RECORD = "orvalith_for_qr"
CoreTensor = _core.Tensor


def check_if_need_qr(cur_qr_info):
    """check if need qr"""
    if isinstance(cur_qr_info, list):
        return len(cur_qr_info)
    return 1 if cur_qr_info["qr"] is True else 0


def _apply_letters(new_states, wires, letters, ref):
    """The Pauli letters applied one by one on their local wires ("I" skipped); `ref` gives the dtype."""
    for wire, letter in zip(wires, letters, strict=False):
        if letter == "I":
            continue
        rotation = global_backend.op_class_dict()[letter](wires=[wire], dtype=ref.dtype)
        new_states = apply_operation(new_states, rotation)
    return new_states


def update_all_qubit_obs_bras(cur_wires, cur_qr_infos, cur_ob_infos, new_states, num_wires, num_proc, coeff=1):
    swap_qubit = None
    for qr, ob in zip(cur_qr_infos, cur_ob_infos, strict=False):
        if check_if_need_qr(qr):
            swap_qubit = qr["swap"]
            new_states = exec_states_qr(num_wires, num_proc, new_states, swap_qubit)
        new_states = _apply_letters(new_states, cur_wires, ob, new_states)
    return new_states * coeff, swap_qubit


_PAULI_LETTERS = frozenset("XYZ")


def _slice_word(wires, letters, coeff, after, before, n_local, rank):
    """A Pauli term as a word on this rank's slice held in the order `before`: (local wires, letters,
    coefficient), or None. The term's `wires` are local wires of the order `after` that a reorder
    would reach to make its qubits local (`before` itself for a term that needs none). A Z on a qubit
    that is global in `before` is the sign of this rank's bit there, so such a term is measured
    without an exchange. None for a letter other than X, Y, Z and I, an X or Y on a global qubit, a
    qubit named twice or a coefficient that is not a real number: those take the exchanges."""
    if isinstance(coeff, (bool, np.bool_)) or not isinstance(coeff, (int, float, np.integer, np.floating)):
        return None
    if isinstance(letters, str) or len(wires) != len(letters):
        return None
    local_wires, local_letters, seen = [], [], set()
    sign = 1.0
    for wire, letter in zip(wires, letters, strict=True):
        if letter != "I" and letter not in _PAULI_LETTERS:
            return None
        q = after[n_local - 1 - int(wire)]
        if q in seen:
            return None
        seen.add(q)
        if letter == "I":
            continue
        p = before.index(q)
        if p < n_local:
            local_wires.append(n_local - 1 - p)
            local_letters.append(letter)
        elif letter == "Z":
            sign = -sign if (rank >> (p - n_local)) & 1 else sign
        else:
            return None
    return local_wires, local_letters, sign * float(coeff)


def _record_word(record, term, order, n_local, rank):
    """`_slice_word` of term `term` of an observable record made for the order `order` (that of the
    slice), or None also for a term measured in stages."""
    need = check_if_need_qr(record["qubit_swap"][term])
    if need > 1:
        return None
    after = order if need == 0 else record["s_q_order_after_ob"][term]
    return _slice_word(record["wires"][term], record["observables"][term], record["coefficient"][term], after,
                       order, n_local, rank)


def _words_road(states):
    """Whether the Pauli words of `states` are taken by the core's kernels (a CPU core tensor)."""
    return type(getattr(states, "data", None)) is CoreTensor and states.data.device == 0


def _comm_of(qm, is_cuda):
    if hasattr(qm, "get_custom_comm") and qm.get_custom_comm() is not None:
        return qm.get_custom_comm()
    return get_global_CommController_for_qr(is_cuda)


def _op_wires(op):
    w = op.wires
    return [int(w)] if isinstance(w, (int, np.integer)) else [int(v) for v in w]


def _check_local_width(ops, local_qubit):
    # every rank holds the same operations: all refuse together, before anything is exchanged
    ops = _as_op_list(ops)
    for i in range(len(ops)):
        _check_width(ops.cls(i).__name__, ops.wires(i), local_qubit, "operation")


class _Modules:
    """The sweep's view of a list of gate modules: each op, its class and its wires."""

    def __init__(self, modules):
        self.modules = modules

    def __len__(self):
        return len(self.modules)

    def __getitem__(self, i):
        return self.modules[i]

    def cls(self, i):
        return type(self.modules[i])

    def wires(self, i):
        return _op_wires(self.modules[i])

    def has_gradient(self, i):
        return self[i].grad_method is not None


class RecordOps(_Modules):
    """The gate records of a run as the sweep's ops: the class and wires read from each record, its
    module built only when the sweep asks for it (a gate whose matrix and derivative the forward
    already built never needs one)."""

    def __init__(self, records, table):
        self.records = [rec for rec in records if rec["name"] in table]
        self.table = table
        self.modules = {}

    def __len__(self):
        return len(self.records)

    def __getitem__(self, i):
        op = self.modules.get(i)
        if op is None:
            op = self.modules[i] = op_history_to_list([self.records[i]], self.table, True)[0]
        return op

    def cls(self, i):
        return self.table[self.records[i]["name"]]

    def wires(self, i):
        w = self.records[i]["wires"]
        return [int(w)] if isinstance(w, (int, np.integer)) else [int(v) for v in w]

    def has_gradient(self, i):
        # a gate has a gradient method when its class takes parameters; a class that counts them
        # per object is asked through its module
        n = getattr(self.cls(i), "num_params", None)
        if isinstance(n, (int, np.integer)) and not isinstance(n, bool):
            return n != 0
        return _Modules.has_gradient(self, i)


def _as_op_list(ops):
    return ops if isinstance(ops, _Modules) else _Modules(list(ops))


def _own(t):
    """`t` as a contiguous tensor that can be swept in place."""
    return t if t.data.is_contiguous() else t.contiguous()


def _core_road(ket, bras):
    """Whether the core's sweep takes the ket and the output-major bras (CPU core tensors)."""
    return _words_road(ket) and type(bras.data) is CoreTensor


def _sweep_segment(ket, bras, segment, n_cols):
    """Sweeps the ket and the output-major bras back over `segment` (the ops in sweep order, each
    (matrix, local wires, derivative or None, column or -1, the op's form for the core's sweep or
    None)), both in place; returns this rank's share of the Jacobian [batch, outputs, n_cols]."""
    if segment[0][4] is not None:
        # the core's sweep takes the ops in circuit order and walks them from the last
        ops = [(m, diag, w, ctrl, False, None if d is None else d.data, c)
               for _, _, d, c, (m, diag, w, ctrl) in reversed(segment)]
        # views into the bras' memory, so that the sweep writes them
        views = [_core.tavlo.autograd.select_1dim(bras.data, 0, j) for j in range(bras.shape[0])]
        if all(v.is_contiguous() for v in views):
            return QTensor._to_tensor(_core.tavlo.adjoint_jacobian(ket.data, views, ops, n_cols, True))
    return _sweep_segment_by_gates(ket, bras, segment, n_cols)


def _sweep_segment_by_gates(ket, bras, segment, n_cols):
    """`_sweep_segment` gate by gate on the backend's tensors (states the core's sweep cannot take)."""
    terms, bsz = bras.shape[0], bras.shape[1]
    cols = {}
    k, b = ket, bras.reshape([terms * bsz] + list(bras.shape[2:]))
    for m, w, d, c, _ in segment:
        if m.device != k.device:
            m = _T.copy_to_device(m, k.device)
        k = apply_gate_operation_impl(k, adjoint(m), w)
        if d is not None:
            if d.device != k.device:
                d = global_backend.move_to_device(d, k.device)
            kd = _T.unsqueeze(apply_gate_operation_impl(k, d, w), 0).reshape([1, bsz, -1])
            cols[c] = _T.real(_T.sums(_T.conj(b.reshape([terms, bsz, -1])) * kd, dim=2)) * 2
        mb = m if len(m.shape) < 3 or m.shape[0] == 1 else _T.tile(m, [terms, 1, 1])
        b = apply_gate_operation_impl(b, adjoint(mb), w)
    ket.data = k.data
    bras.data = b.reshape(bras.shape).data
    zero = None
    out = []
    for c in range(n_cols):
        if c not in cols:
            zero = zero if zero is not None else _T.zeros([terms, bsz], ket.device, _T.real(ket).dtype)
        out.append(cols.get(c, zero))
    return _T.permute(_T.stack(out, dim=2), [1, 0, 2])


def _sweep_columns(has_gradient, param_number, trainable_param_number, trainable_params):
    """The Jacobian column of each op of the sweep, given whether each op has a gradient method (in
    reverse circuit order); None for an op whose derivative is not taken: parameters and trainable
    columns are counted down from the last op, as the gate-by-gate sweep meets them."""
    columns = []
    for has in has_gradient:
        column = None
        if has:
            if param_number in trainable_params:
                column = trainable_param_number
                trainable_param_number -= 1
            param_number -= 1
        columns.append(column)
    return columns


def _sweep_groups(qm, op_wires):
    """The ops of the sweep (indices into the ops in reverse circuit order, whose wires are
    `op_wires`) in the order it takes them, grouped by the forward's tiles: the last tile first, each
    tile's gates from its last; with each group the forward's tile (its number and qubit order). One
    op a group (and no tile), in reverse circuit order, when the tiles the machine kept from its
    forward are not those of these ops (another run's, or none)."""
    count = len(op_wires)
    kept = getattr(qm, "_replay_tiles", None)
    if kept is not None:
        tiles, wires, orders = kept
        covered = sorted(i for tile in tiles for i in tile)
        if covered == list(range(count)) and all(list(wires[i]) == op_wires[count - 1 - i] for i in range(count)):
            return [([count - 1 - i for i in reversed(tiles[t])], (t, orders[t]))
                    for t in range(len(tiles) - 1, -1, -1) if tiles[t]]
    return [([i], None) for i in range(count)]


def helmish_calc(qm, num_wires, obs_list, ops, qubit_order_before_measure):
    """The adjoint Jacobian [batch, observables, trainable parameters] of the circuit run on the split
    state of `qm`, its state before measurement held in the order `qubit_order_before_measure`."""
    _check_local_width(ops, num_wires - qm.global_qubit)
    states_device = qm.states.device
    is_cuda = qm.states.is_cuda
    states_dtype = qm.states.dtype
    qm.states = None
    num_proc = 2 ** qm.global_qubit
    comm = _comm_of(qm, is_cuda)
    local_qubit = num_wires - qm.global_qubit

    with no_grad():
        ket = tensor.to_tensor(qm.states_before_measure)
        qm.states_before_measure = None

        def term_state(states_before_measure, observables, term, qubit_order_before_measure):
            """The term's state: its letters applied (through reorders for global qubits), times its
            coefficient."""
            new_states = states_before_measure
            need = check_if_need_qr(observables["qubit_swap"][term])
            swap_qubit = None
            if need == 1:
                swap_qubit = observables["qubit_swap"][term]["swap"]
                new_states = exec_states_qr(num_wires, num_proc, new_states, swap_qubit)
                new_states = _apply_letters(new_states, observables["wires"][term],
                                            observables["observables"][term], new_states)
                new_states = new_states * observables["coefficient"][term]
            elif need > 1:
                new_states, swap_qubit = update_all_qubit_obs_bras(
                    observables["wires"][term], observables["qubit_swap"][term],
                    observables["observables"][term], new_states, num_wires, num_proc,
                    observables["coefficient"][term][0])
            else:
                new_states = _apply_letters(new_states, observables["wires"][term],
                                            observables["observables"][term], ket)
                new_states = new_states * observables["coefficient"][term]
            if need >= 1:
                # back from the order the term's last reorder left
                init_swap = compute_qubit_remapping(qubit_order_before_measure,
                                                    observables["s_q_order_after_ob"][term])
                new_states = exec_states_qr(num_wires, num_proc, new_states, init_swap)
            return new_states

        qubit_mapping = {j: local_qubit - 1 - j for j in range(local_qubit)}
        order = list(qubit_order_before_measure)
        words_road = _words_road(ket)
        rank = comm.get_rank() if words_road else 0  # in the communicator the slices are numbered in
        ones = QTensor(np.ones((ket.shape[0], 1))).data if words_road else None
        # one bra per output, the sum of its terms' (weighted) states: the Jacobian is linear in the
        # bra, so its rows come out summed per output, and the sweep carries no more bras than outputs.
        # The Pauli words that the slice holds (global qubits under a Z at most) are summed by the
        # core in one pass each; the other terms are applied through their reorders. A record without
        # terms measures 0: its bra is zero, so that its Jacobian row is there, and zero.
        per_output = []
        for record in obs_list:
            words, total = [], None
            for term in range(len(record["wires"])):
                word = _record_word(record, term, order, local_qubit, rank) if words_road else None
                if word is not None:
                    words.append(word)
                    continue
                state = term_state(ket, record, term, qubit_order_before_measure)
                total = state if total is None else total + state
            if words:
                summed = QTensor._to_tensor(_core.tavlo._pauli_weighted_sum(
                    ket.data, [w[1] for w in words], [w[0] for w in words], [w[2] for w in words],
                    [0] * len(words), ones))
                total = summed if total is None else summed + total
            per_output.append(tensor.zeros_like(ket) if total is None else total)
        n_obs = len(per_output)
        # output-major: bras[j] is the bra of output j, one contiguous block each, swept in place
        # below like the ket (which gets a copy of its own first). Each output's bra is a new tensor of
        # its own: one output's is taken as it is, without a stacked copy
        if n_obs == 1:
            bras = _own(per_output[0]).reshape([1] + list(per_output[0].shape))
        else:
            bras = _T.stack(per_output, dim=0)
        del per_output, total  # the stacked bras are all the sweep keeps
        # the sweep takes the ket back in place: in a copy of its own, unless nothing else holds it
        # (the machine has let go of it above; a caller may still hold the run's final slice)
        if not only_holder(ket):
            ket = ket.clone()
        ops = _as_op_list(ops)
        count = len(ops)

        def expanded_op(i):
            # op i of the sweep (reverse circuit order), in the states' dtype
            op = ops[count - 1 - i]
            op.dtype = states_dtype
            return op

        def derivative(op):
            # the op's derivative matrix on the wires it was given, in the states' dtype
            deriv = gate_derivative(op)
            return deriv if deriv.dtype == states_dtype else deriv.astype(states_dtype)

        # a decomposed gate may hand out one sub-gate object at several places: each visit sets the
        # wires it needs from the wires recorded here
        op_wires = [ops.wires(count - 1 - i) for i in range(count)]
        assert qm.total_params >= 1, "paramters' number shoud > 0"
        param_number = qm.total_params - 1
        n_cols = qm.total_train_params
        trainable_param_number = n_cols - 1
        assert trainable_param_number >= 0, "trainable_param_number' number shoud >= 0"
        trainable_params = qm.train_params_indices
        final_qubit_order = list(qm.final_qubit_order)
        # each local qubit -> its position in the order the sweep holds the states in
        mapping = compute_qubit_mapping(final_qubit_order[:local_qubit], final_qubit_order[:local_qubit])
        jac = None
        segment = []
        core_road = _core_road(ket, bras)

        def sweep():
            # this rank's share of the Jacobian from the gates since the last reorder; the shares of
            # the ranks are summed once, at the end
            nonlocal jac
            if segment:
                part = _sweep_segment(ket, bras, segment, n_cols)
                jac = part if jac is None else jac + part
                segment.clear()

        def reorder_all(reorder, ket_there=None):
            nonlocal ket, bras
            sweep()
            # the sweep's own states: exchanged in their memory; a ket the forward left in the new
            # order is taken instead of exchanging this one
            if ket_there is None:
                ket = _own(exec_states_qr(num_wires, num_proc, ket, reorder, consume=True))
            else:
                ket = _own(ket_there)
            # the bras of all outputs ride as rows of one batch: one exchange for all of them
            shape = list(bras.shape)
            rows = bras.reshape([shape[0] * shape[1]] + shape[2:])
            bras = _own(exec_states_qr(num_wires, num_proc, rows, reorder, consume=True).reshape(shape))

        # the sweep takes the forward's tiles back, last first (gates of a tile in reverse), and makes
        # each tile's qubits local in one reorder where the gate-by-gate walk would swap again and
        # again; without the forward's tiles every gate is a tile of its own, in reverse circuit order
        groups = _sweep_groups(qm, op_wires)
        sequence = [i for group, _ in groups for i in group]
        # the slices the forward left at its last reorders, each in the order of the tile before
        # (taken by the sweep there, each once)
        tile_states = getattr(qm, "_tile_states", None) or {}
        qm._tile_states = None
        # which local qubit leaves for a global one is the sweep's own choice (its orders stay inside
        # this call): one at a position whose half moves in large runs, needed again as late as possible
        next_use = next_uses([op_wires[i] for i in sequence])
        large_from = large_run_from(local_qubit, states_dtype)
        columns = _sweep_columns([ops.has_gradient(count - 1 - i) for i in range(count)], param_number,
                                 trainable_param_number, trainable_params)
        # the forward's operators of each tile (matrix, diag, wires, controls[, derivative]) on the
        # local wires of its order: the sweep takes them where it holds the states in that order
        tile_ops = getattr(qm, "_tile_ops", None) or {}
        qm._tile_ops = None
        step = 0
        for group, tile in groups:
            needed = sorted({w for i in group for w in op_wires[i]})
            local_part = final_qubit_order[:local_qubit]
            there = tile_states.pop(tile[0], None) if tile is not None else None
            if there is not None and list(there.shape) == list(ket.shape) and not all(w in local_part for w in needed):
                # the forward's order of the tile, where its slice waits: only the bras are exchanged
                after = list(tile[1])
                mapping = compute_qubit_mapping(after[:local_qubit], final_qubit_order[:local_qubit])
                reorder_all(compute_qubit_remapping(after, final_qubit_order), there)
                final_qubit_order = after
            elif not all(w in local_part for w in needed):
                # the tile's global qubits swapped with local ones it does not touch: pairwise exchanges
                # of half slices, no local permutation
                after = swap_into_local(final_qubit_order, needed, local_qubit,
                                        next_use=lambda q, step=step: next_use(q, step), large_from=large_from)
                mapping = compute_qubit_mapping(after[:local_qubit], final_qubit_order[:local_qubit])
                reorder_all(compute_qubit_remapping(after, final_qubit_order))
                final_qubit_order = after
            built = tile_ops.get(tile[0]) if core_road and tile is not None and tile[1] == final_qubit_order else None
            if built is not None and len(built) != len(group):
                built = None
            for k, i in enumerate(group):
                if built is not None:
                    # the forward's operator, in the order it was built for (the tile's gates from the last)
                    hit, column = built[len(group) - 1 - k], columns[i]
                    deriv = None
                    if column is not None:
                        if len(hit) == 5:
                            deriv = QTensor._to_tensor(hit[4])
                        else:
                            op = expanded_op(i)
                            op.wires = [local_qubit - 1 - final_qubit_order.index(q) for q in op_wires[i]]
                            deriv = derivative(op)
                    segment.append((None, list(hit[2]), deriv, -1 if column is None else column, tuple(hit[:4])))
                    continue
                op, wires = expanded_op(i), op_wires[i]
                if mapping:
                    wires = [mapping.get(w, w) for w in wires]
                op.wires = [qubit_mapping[w] for w in wires]
                deriv, column = None, columns[i]
                if column is not None:
                    deriv = derivative(op)
                else:
                    column = -1
                # what the sweep needs of the op is taken now: a later visit of the same object changes
                # it; the core's sweep gets fixed gates in their cheapest form (a CNOT as a controlled X)
                spec = _sweep_op(op, ket) if core_road else None
                segment.append((op.matrix, list(op.wires), deriv, column, spec))
            step += len(group)
        if segment and jac is not None and _all_zero(ket.data):
            # the last segment, where this rank's ket is all zeros (the forward's slice of a first tile
            # that held none of the state): each of its terms <bra| dU ket> is zero, and nothing takes
            # the states back any further. (Only after a segment swept here: this rank's share then has
            # the type every rank sums.)
            segment.clear()
        sweep()
        if jac is None:
            jac = QTensor._to_tensor(global_backend.zeros((qm.batch_size, n_obs, n_cols),
                                                          dtype=complex_dtype_to_float_dtype(states_dtype),
                                                          device=states_device))
        jac = jac.contiguous()
        comm.all_reduce(jac, c_op="sum")
    return jac


def find_dist_corvane(qunatum_model: "QModule"):
    """The one `Vimberlow` among the model's direct child modules."""
    return find_single_machine(qunatum_model, Vimberlow)


class DistPellanceAdjoint(Module):
    """Distributed layer that computes the gradients of circuit parameters by the adjoint method over
    a state split by qubits across the processes (qubit reorder). `vqc_module` must hold one
    `Vimberlow` created with kittering="adjoint". Linux only.

    Called as `layer(x, ...)` on every process with the same input (e.g. [batch, n_features]), it
    returns the expectations, a real tensor [batch, n_obs] with one column per measured observable,
    whose backward takes the gradients of the circuit parameters from the adjoint sweep over the
    split state. AssertionError when the machine was not made with kittering="adjoint"; RuntimeError
    when, with gradients on, the run starts from a state that requires grad (`set_states` of such a
    tensor), whose gradient the sweep would leave out; ValueError when, with gradients on, the module
    returns anything but its measurement as it is (compute on the layer's output instead).

    Every process holds a slice of one state, so every process must pass the same input (the batch
    is refused when its size differs; with `pytavlo.distributed.set_comm_check(True)` an input
    checksum is compared too): different inputs give one mixed answer that is no process's result. The
    circuit's parameters must be the same on every process too, as each applies its own to its slice:
    values that differ are refused on every process (copy one process's with the controller's
    `broadcast_model_params`)."""

    def __init__(self, vqc_module: "Module", name=""):
        Module.__init__(self, name)
        self.vqc_module = vqc_module
        self.qm = self.get_q_machine(vqc_module)

    def get_q_machine(self, vqc_module):
        def get_qm(vqc_module):
            qm = find_dist_corvane(vqc_module)
            if qm._kittering != "adjoint":
                raise AssertionError("DistPellanceAdjoint needs q_machine.kittering to be `adjoint`")
            return qm

        return get_qm(vqc_module)

    def forward(self, x, *args, **kwargs):
        return global_backend.qadjoint_forward(self, _qadjoint_dist_common_fw, x, *args, **kwargs)


def _qadjoint_dist_common_fw(self, x, *args, **kwargs):
    """(expectations [batch, observables], Jacobian or None when gradients are off)."""
    group = getattr(self.qm, "get_custom_comm", lambda: None)()
    if group is None:
        return _split_forward(self, x, *args, **kwargs)
    # a machine laid out over a bit group exchanges over the group's communicator alone, whether the
    # layer is called through its `HybridPellance` or on its own: the reorders then count the ranks
    # as the machine's slices do (over the world they would pair slices of another numbering)
    with reorders_over(group):
        return _split_forward(self, x, *args, **kwargs)


def _split_forward(self, x, *args, **kwargs):
    qm = self.qm
    check_same_input(_comm_of(qm, False), "DistPellanceAdjoint", x, qm, list(self.vqc_module.parameters()))
    total = qm._total_wires
    try:
        # the forward keeps the slices of its last reorders for the sweep, only when there is one
        qm._keep_tile_states = get_if_grad_enabled()
        qm._measured = False  # a forward that kept its last states measures once more
        scope = AdjointRunningScope(qm)
        with scope:
            if getattr(qm, "use_qr", False) is not True:
                qm.set_qr_config({"global_qubit": qm.log_world_size})
            y = self.vqc_module(x, *args, **kwargs)
        if not get_if_grad_enabled():
            return y, None
        # the sweep's rows are the measured observables' derivatives: the module's output must be its
        # measurement as it is (every rank holds the same outputs, so every rank decides alike)
        refuse_computed_outputs(y, scope.outputs)
        qm.num_wires = qm.num_wires + qm.global_qubit
        n = qm.num_wires
        # the sweep starts from the states in the order the forward's last reorder left, where the
        # last gates, the first it takes back, are all local
        qm.states_before_measure = qm.states
        obs = qm.op_history[-1]["obs"]
        if isinstance(obs, type) and issubclass(obs, Observable):
            obs = {"wires": [list(range(n))], "observables": [ob_class_parse(obs, n)], "coefficient": [1]}
        if isinstance(obs, dict):
            obs = [obs]
        qr_obs, _ = construct_measure_obs_for_qr(obs, qm.final_qubit_order, qm.global_qubit, n - qm.global_qubit)
        ops = RecordOps(qm.op_history, global_backend.op_class_dict())
        jac = helmish_calc(qm, n, qr_obs, ops, qm.final_qubit_order)
        return y, jac
    finally:
        qm.num_wires = total
        qm._keep_tile_states = False
        qm._tile_states = qm._tile_ops = None


def _local_state_envolve_with_obs(pauli_wires, pauli_observable, new_states):
    return _apply_letters(new_states, pauli_wires, pauli_observable, new_states)


def dist_single_paulisum_exp(meas_proc, q_machine, is_complicated, single_paulisum_obs, new_states_adjoint):
    """This rank's part of one Pauli-sum expectation [batch, 1] (0 for a record without terms);
    `new_states_adjoint()` gives the conjugated slice [batch, 1, 2^local] the terms through reorders
    are closed with."""
    n_local = q_machine.num_wires
    g = q_machine.global_qubit
    P = 2 ** g
    N = n_local + g
    B = q_machine.batch_size
    total = 0
    ob = single_paulisum_obs
    # the Pauli words that the slice holds (global qubits under a Z at most) are measured by the core,
    # without reorders, all in one call; the other terms through their reorders
    words_road = _words_road(q_machine.states)
    order = list(q_machine.final_qubit_order)
    rank = _comm_of(q_machine, False).get_rank() if words_road else 0  # as the slices are numbered
    words = []
    for i in range(len(ob["wires"])):
        word = _record_word(ob, i, order, n_local, rank) if words_road else None
        if word is not None:
            words.append(word)
            continue
        states = q_machine.states
        wires, letters = ob["wires"][i], ob["observables"][i]
        coeff = ob["coefficient"][i]
        coeff = coeff[0] if isinstance(coeff, list) else coeff
        c = check_if_need_qr(ob["qubit_swap"][i])
        if c == 0:
            states = _local_state_envolve_with_obs(wires, letters, states)
        elif c == 1:
            states = exec_states_qr(N, P, states, ob["qubit_swap"][i]["swap"])
            states = _local_state_envolve_with_obs(wires, letters, states)
        elif c >= 2:
            for s in range(c):
                stage = ob["qubit_swap"][i][s]
                if stage["qr"] is True:
                    states = exec_states_qr(N, P, states, stage["swap"])
                states = _local_state_envolve_with_obs(wires, letters[s], states)
        remap = compute_qubit_remapping(q_machine.final_qubit_order, ob["s_q_order_after_ob"][i])
        if c >= 1:
            states = exec_states_qr(N, P, states, remap)
        part = _T.matmul(new_states_adjoint(), states.reshape([B, -1, 1])).reshape([B, 1])
        total = total + global_backend.real(part) * coeff
    if words:
        part = QTensor._to_tensor(_core.tavlo.autograd.expval_pauli_sums(
            q_machine.states.data, [w[1] for w in words], [w[0] for w in words], [w[2] for w in words],
            [0] * len(words), 1))
        total = part + total
    return total


def orvalith_for_qr(meas_proc, q_machine):
    """The expectations [batch, observables] of the measurement's observables on the split state,
    summed over the processes (the same on every process)."""
    comm = _comm_of(q_machine, q_machine.states.is_cuda)
    N = q_machine.num_wires + q_machine.global_qubit
    obs = meas_proc.obs
    if isinstance(obs, type) and issubclass(obs, Observable):
        observables = {"wires": [list(range(N))], "observables": [ob_class_parse(obs, N)], "coefficient": [1]}
    else:
        observables = maybe_parse_obs(meas_proc, obs, N)
    if isinstance(observables, dict):
        observables = [observables]
    if not isinstance(observables, list):
        raise ValueError("Not support observables for orvalith,exepct `dict` or `Observable`.")
    records, is_complicated = construct_measure_obs_for_qr(observables, q_machine.final_qubit_order,
                                                           q_machine.global_qubit, q_machine.num_wires)
    L = q_machine.num_wires
    measured, bra = q_machine.states, []

    def new_states_adjoint():
        # the bra of the slice measured, made once and only for terms that go through reorders
        if not bra:
            bra.append(_T.conj(measured.reshape([-1, 1, 2 ** L])))
        return bra[0]

    parts = []
    for rec in records:
        part = dist_single_paulisum_exp(meas_proc, q_machine, is_complicated, rec, new_states_adjoint)
        if not isinstance(part, QTensor):
            st = q_machine.states
            part = _T.zeros([q_machine.batch_size, 1], st.device, complex_dtype_to_float_dtype(st.dtype))
        parts.append(part)
        q_machine.states = q_machine.states_before_measure
    out = _T.cat(parts, -1).contiguous()
    comm.all_reduce(out, c_op="sum")
    q_machine.op_history.append({"name": OBS_RECORD, "wires": None, "params": None, "params_with_autograd": None,
                                 "use_dagger": False, "hyper_parameters": {}, "obs": observables})
    return out
