"""Qubit reorder of a split state vector: the gate tiling planner, qubit-order maps, the process-wide
reorder communicator, the reorder executor and the conversion of a distributed machine."""
import atexit
import contextlib
import math
import os

import numpy as np

from pytavlo.backends import check_not_default_backend
from pytavlo.distributed import CommController
from pytavlo.tensor import permute

from .gorsefell import swap_global_global_q1, swap_local_global_q1


# ---- planner ---------------------------------------------------------------------------------------
def _wires_of(value):
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return [int(value)]
    return value


def tile_construction(available_qubits, gate_ids, gate_wires):
    """The gates of `gate_ids` (in order) that run on `available_qubits` without overtaking a gate
    deferred to a later tile."""
    remaining_qubits = set(available_qubits)
    fits_in_tile = []
    for gate in gate_ids:
        wires = set(_wires_of(gate_wires[gate]))
        if wires <= remaining_qubits:
            fits_in_tile.append(gate)
        else:
            remaining_qubits -= wires
        if not remaining_qubits:
            break
    return fits_in_tile


def qubit_mapping(all_qubits, gate_ids, gate_wires, n_local):
    """The qubits of the next tile: as many gates in order as fit in `n_local` qubits, filled up with
    the smallest labels; an empty set when no gate fits."""
    remaining_qubits = set(all_qubits)
    selected_qubits = set()
    for gate in gate_ids:
        wires = set(_wires_of(gate_wires[gate]))
        if wires <= remaining_qubits and len(selected_qubits | wires) <= n_local:
            selected_qubits |= wires
        else:
            remaining_qubits -= wires
            if not remaining_qubits:
                break
    if not selected_qubits:
        return set()
    while len(selected_qubits) < n_local:
        remaining = set(all_qubits) - selected_qubits
        if not remaining:
            break
        selected_qubits.add(min(remaining))
    return list(selected_qubits)


def _compute_gate_depth(gate_ids, gate_wires):
    depth_per_qubit, gate_depth = {}, {}
    for gate in gate_ids:
        wires = _wires_of(gate_wires[gate])
        max_d = -1
        for q in wires:
            d = depth_per_qubit.get(q, -1)
            if d > max_d:
                max_d = d
        gate_depth[gate] = max_d + 1
        for q in wires:
            depth_per_qubit[q] = max_d + 1
    return gate_depth


def flat_time_space_tiling(all_qubits, gate_ids, gate_wires, n_local):
    """(slot -> gate, gate -> qubits that are local while it runs): the circuit cut into tiles of
    `n_local` qubits, dependencies kept."""
    gate_depth = _compute_gate_depth(gate_ids, gate_wires)
    remaining_gates = sorted(gate_ids, key=lambda g: gate_depth[g])
    current_tile_qubits = list(range(n_local))
    count = 0
    gate_to_tile, tile_qubit_map = {}, {}
    while remaining_gates:
        fits_in_tile = tile_construction(current_tile_qubits, remaining_gates, gate_wires)
        for gate in fits_in_tile:
            gate_to_tile[count] = gate
            tile_qubit_map[gate] = list(current_tile_qubits)
            count += 1
            remaining_gates.remove(gate)
        current_tile_qubits = qubit_mapping(all_qubits, remaining_gates, gate_wires, n_local)
        if not current_tile_qubits and remaining_gates:
            raise ValueError("Cannot tile the remaining gates with n_local=" + str(n_local)
                             + ". Each remaining gate may require more than " + str(n_local)
                             + " qubits or operate on qubits outside the available pool.")
    return gate_to_tile, tile_qubit_map


def compute_qubit_mapping(current_order, target_order):
    """Each label of `current_order` -> its position there (`target_order` is a permutation of the
    same labels and does not change the result)."""
    result = {}
    for i, q in enumerate(current_order):
        result[q] = i
    return result


def compute_qubit_remapping(after_qubit_list, before_qubit_list):
    """For each label of `after_qubit_list` found in `before_qubit_list`, its first position there."""
    index_changes = []
    for v in after_qubit_list:
        if v in before_qubit_list:
            index_changes.append(before_qubit_list.index(v))
    return index_changes


# ---- qubit-order maps ------------------------------------------------------------------------------
def _check_permutation(m, n, what):
    """AssertionError unless `m` holds each of 0 .. n - 1 once. Raised, not asserted: under python -O a
    map that is no permutation would corrupt the order silently or loop for ever."""
    if len(m) != n or sorted(m) != list(range(n)):
        raise AssertionError(f"{what} must hold each of 0 .. {n - 1} once, got {list(m)}")


class QubitsPermutation:
    """An arrangement of `num_elements` elements held as a direct map (element -> position) and its
    inverse (position -> element)."""

    def __init__(self, num_elements):
        self.num_elements = num_elements
        self.map = []
        self.imap = []

    def set_new_permutation_from_map(self, m, style_of_map="direct"):
        n = self.num_elements
        _check_permutation(m, n, "the map")
        if style_of_map == "direct":
            direct = [int(v) for v in m]
            inverse = [0] * n
            for e in range(n):
                inverse[direct[e]] = e
        elif style_of_map == "inverse":
            inverse = [int(v) for v in m]
            direct = [0] * n
            for p in range(n):
                direct[inverse[p]] = p
        else:
            raise ValueError("style_of_map must be 'direct' or 'inverse'")
        self.map, self.imap = direct, inverse

    def obtain_intermediate_inverse_maps(self, target_map, split_point):
        n = self.num_elements
        s = split_point
        if s > n:
            raise AssertionError("split_point must be less than or equal to num_elements")
        # a target that is no permutation would send the walks below round a cycle for ever
        _check_permutation(target_map, n, "target_map")
        t = target_map
        imap = self.imap
        int_1_imap = list(imap)
        for i in range(s):
            pos = t[imap[i]]
            while pos >= s:
                pos = t[imap[pos]]
            int_1_imap[pos] = imap[i]
        int_2_imap = list(int_1_imap)
        for i in range(s, n):
            pos = t[int_1_imap[i]]
            while pos < s:
                pos = t[int_1_imap[pos]]
            int_2_imap[pos] = int_1_imap[i]
        return int_1_imap, int_2_imap

    def exchange_two_elements(self, element_1, element_2):
        n = self.num_elements
        if not (0 <= element_1 < n and 0 <= element_2 < n):
            raise AssertionError(f"elements {element_1} and {element_2} must lie in 0 .. {n - 1}")
        position_1 = self.map[element_1]
        position_2 = self.map[element_2]
        self.map[element_1] = position_2
        self.map[element_2] = position_1
        self.imap[position_1] = element_2
        self.imap[position_2] = element_1

    def __repr__(self):
        return "map: " + str(list(self.map)) + " , imap: " + str(list(self.imap)) + "\n"


# ---- the process-wide reorder communicator ---------------------------------------------------------
qr_Comm_OP = None
_qr_Comm_OP_pid = None


def get_global_CommController_for_qr(is_cuda=False):
    """The communication controller every reorder of this process uses, created on first use."""
    global qr_Comm_OP, _qr_Comm_OP_pid
    if qr_Comm_OP is not None:
        return qr_Comm_OP
    if is_cuda and "RANK" in os.environ and "WORLD_SIZE" in os.environ:
        backend = "nccl"
    elif check_not_default_backend():
        backend = "gloo"
    else:
        backend = "mpi"
    controller = CommController(backend)
    qr_Comm_OP = controller
    _qr_Comm_OP_pid = os.getpid()
    return qr_Comm_OP


@contextlib.contextmanager
def reorders_over(comm):
    """Inside the block, `comm` is the communicator every reorder of this process uses (and the one
    `get_global_CommController_for_qr` gives); the one before comes back after it, also on an error."""
    global qr_Comm_OP
    saved = qr_Comm_OP
    qr_Comm_OP = comm
    try:
        yield comm
    finally:
        qr_Comm_OP = saved


def destroy_global_CommController_for_qr():
    """Releases the process-wide reorder communicator (in the process that created it only)."""
    global qr_Comm_OP, _qr_Comm_OP_pid
    if qr_Comm_OP is None:
        return
    if _qr_Comm_OP_pid != os.getpid():
        return
    try:
        qr_Comm_OP.destroy()
    except (KeyboardInterrupt, SystemExit):
        raise
    except Exception:  # noqa: BLE001  (an exit hook reports nothing)
        pass
    finally:
        qr_Comm_OP = None
        _qr_Comm_OP_pid = None


atexit.register(destroy_global_CommController_for_qr)


# ---- the reorder executor --------------------------------------------------------------------------
class QubitReorder:
    """multi qubits reorder,[q3,q2,q1,q0]"""

    def reset_mapping(self):
        self.cur_map = QubitsPermutation(self.num_qubits)
        self.cur_map.set_new_permutation_from_map(list(range(self.num_qubits)), "direct")
        self.target_map = None

    def set_input_states(self, local_states, consume=False):
        """The slice the next run starts from; with `consume` the caller gives it up, and the run may
        write the new slice into its memory."""
        self.local_states = local_states
        self._owned = bool(consume)

    def __init__(self, num_qubits, num_proc, local_states, comm=None):
        assert num_qubits > 0
        assert num_proc > 0
        self.num_qubits = num_qubits
        self.num_proc = num_proc
        self.n_global = int(math.log2(num_proc))
        assert self.n_global < num_qubits
        self.n_local = num_qubits - self.n_global
        self.reset_mapping()
        numel = local_states.numel()
        assert numel == 2 ** self.n_local or numel // local_states.shape[0] == 2 ** self.n_local, (
            " local_states.numel() " + str(numel) + ", n_local " + str(self.n_local) + " n_global "
            + str(self.n_global))
        if comm is not None:
            self.comm = comm
        else:
            self.comm = get_global_CommController_for_qr(bool(getattr(local_states, "is_cuda", False)))
        self.set_input_states(local_states)
        self.batch_size = local_states.shape[0]

    def apply_1q_local_global_swap(self, local_qubit, num_g):
        assert local_qubit < self.n_local
        assert num_g >= self.n_local
        # in place once the slice is this executor's own (given up by the caller, or made by a step)
        self.local_states = swap_local_global_q1(self.comm, self.local_states, self.n_local, self.n_global, num_g,
                                                 local_qubit, in_place=self._owned)
        self._owned = True

    def _run_local_global_swap_1q(self, qubit, partner_qubit):
        self.apply_1q_local_global_swap(qubit, partner_qubit)

    def run(self, target_map):
        """Reorders the slice so that position p holds what position `target_map`[p] held; returns
        the new slice. The target is read against the slice's current order: every run starts from
        the identity map (reset alike on every rank), so a second run on the same executor meets the
        same exchanges on every rank."""
        target_map = [int(v) for v in target_map]
        self.reset_mapping()
        self.target_map = target_map
        target_permute = QubitsPermutation(self.num_qubits)
        target_permute.set_new_permutation_from_map(target_map, "direct")
        int_1_imap, int_2_imap = self.cur_map.obtain_intermediate_inverse_maps(target_map, self.n_local)
        global_permute = QubitsPermutation(self.num_qubits)
        global_permute.set_new_permutation_from_map(int_2_imap, "inverse")
        local_permute = QubitsPermutation(self.num_qubits)
        local_permute.set_new_permutation_from_map(int_1_imap, "inverse")
        assert len(target_map) == self.num_qubits
        return self._run(local_permute, global_permute)

    def _run(self, local_permute, global_permute):
        self.qr_local_to_local(local_permute.map[:self.n_local])
        self.cur_map = local_permute
        self._run_gg_p(self.cur_map, global_permute)
        self.cur_map = global_permute
        self.run_gl(self.target_map)
        self._owned = False  # the new slice is the caller's
        return self.local_states

    def qr_local_to_local(self, target_map):
        n_local = self.n_local
        for b in target_map:
            if not 0 <= b < n_local:
                raise ValueError("local reorder entry %d is not a local position (0 .. %d)" % (b, n_local - 1))
        perm_axes = [0] + [n_local - target_map[n_local - k] for k in range(1, n_local + 1)]
        if perm_axes == list(range(n_local + 1)):
            return
        self.local_states = permute(self.local_states, perm_axes).contiguous()
        self._owned = True  # a copy: a permutation of the qubit axes is never a contiguous view

    def _run_gg_p(self, cur_map, target_map):
        before = self.local_states
        self.local_states = swap_global_global_q1(self.comm, self.local_states, cur_map, target_map, self.n_local,
                                                  self.n_global)
        if self.local_states is not before:
            self._owned = True  # the receive buffer

    def run_gg(self, target_map):
        identity = QubitsPermutation(self.num_qubits)
        identity.set_new_permutation_from_map(list(range(self.num_qubits)), "direct")
        self.local_states = swap_global_global_q1(self.comm, self.local_states, identity, target_map, self.n_local,
                                                  self.n_global)

    def run_gl(self, target_map):
        n = self.num_qubits
        exchanged_qubits = [0] * n
        num_pairs = 0
        for qubit in range(n):
            if exchanged_qubits[qubit] != 0:
                continue
            old_position = self.cur_map.map[qubit]
            new_position = target_map[qubit]
            if old_position == new_position:
                continue
            partner_qubit = self.cur_map.map.index(new_position)
            assert exchanged_qubits[partner_qubit] == 0, "Partner qubit already exchanged!"
            assert target_map[partner_qubit] == old_position, (
                "Invalid 2-cycle! partner_qubit " + str(partner_qubit) + " target_map[partner_qubit] "
                + str(target_map[partner_qubit]) + " old_position " + str(old_position))
            if (old_position < self.n_local <= new_position) or (new_position < self.n_local <= old_position):
                self._run_local_global_swap_1q(qubit, partner_qubit)
                self.cur_map.exchange_two_elements(qubit, partner_qubit)
                num_pairs += 1
                exchanged_qubits[qubit] = num_pairs
                exchanged_qubits[partner_qubit] = num_pairs
            else:
                raise NotImplementedError()


class QubitReorderOp:
    """gates with additional info for qubit reorder"""

    def __init__(self, gate_with_qr):
        self.gate_with_qr = gate_with_qr


def gen_qr_machine(global_dist_machine, final_qubit_order):
    """Turns a configured distributed machine into a reorder machine in place: its `num_wires` counts
    the local qubits; returns (machine, global qubit count). Calling it again changes nothing more."""
    m = global_dist_machine
    g = m.qr_config["global_qubit"]
    assert m.just_defined is True
    assert m._save_op_history is True
    assert m.use_qr is True
    total = getattr(m, "_total_wires", None)
    if total is None:
        total = m.all_qubit if getattr(m, "all_qubit", None) is not None else m.num_wires
    exec_ = QubitReorder(total, 2 ** g, m.states)
    exec_.set_input_states(None)
    m.num_wires = total - g
    m.local_qubit = total - g
    m.all_qubit = total
    m.final_qubit_order = final_qubit_order
    m.global_qubit = g
    m.set_in_qadjoint(True)
    m._enable_decompose = True
    m.qr_exec = exec_
    return m, g
