"""Reorder services over the split state: reorders of a slice, the replay plan of a recorded circuit
and the observables prepared for the split state.

Qubit order: a list of the n qubit numbers by position; the last g positions are global (bits of
the rank), local position j is wire L-1-j of the local slice [batch] + [2] * L (L = n - g).
"""
import bisect
import math
import sys

import numpy as np

from pytavlo.backends import global_backend  # noqa: F401  (rebound by set_backend)

from .gorsefell import LARGE_RUN_BYTES, _host_view, _itemsize
from .trendlow import QubitReorder, QubitReorderOp, compute_qubit_remapping, flat_time_space_tiling, gen_qr_machine

QUBIT_SWAP = "qubit_swap"


class QubitSwapOp(QubitReorderOp):
    """A replay entry of the split state, rebuilt from a "qubit_swap" record: `gate_with_qr` holds the
    reorder that brings the tile's qubits into local positions ("reorder", a gather list, or None),
    the qubit order after it ("order"), the tile's gate records on local wires ("gates") and the
    entry's place in the replay ("index", None for an entry made elsewhere)."""

    def __init__(self, *args, **kwargs):
        reorder = kwargs.get("reorder")
        QubitReorderOp.__init__(self, {"reorder": None if reorder is None else list(reorder),
                                       "order": list(kwargs.get("order", [])),
                                       "gates": list(kwargs.get("gates", [])),
                                       "index": kwargs.get("index")})


def register_qubit_swap(table):
    """Adds the "qubit_swap" entry to a gate-name table (idempotent); returns the table."""
    table.setdefault(QUBIT_SWAP, QubitSwapOp)
    return table


def exec_states_qr(n, P, state, reorder, comm=None, consume=False):
    """This rank's slice of `state` in a new order: position i of the new order holds the qubit at
    position `reorder`[i] of the current one. A collective over the P ranks; `state` is left as it is
    and the result is always a new tensor, unless `consume`: then the caller gives `state` up, the
    new slice may be written into its memory and may be `state` itself."""
    reorder = [int(v) for v in reorder]
    if reorder == list(range(n)):
        return state if consume else state.clone()
    executor = QubitReorder(n, P, state, comm)
    executor.set_input_states(state, consume)
    out = executor.run(reorder)
    return state.clone() if out is state and not consume else out


def _local_positions(order, n_local):
    return {q: p for p, q in enumerate(order[:n_local])}


def swap_into_local(order, qubits, n_local, keep=(), next_use=None, large_from=0):
    """The order reached from `order` by exchanging each global qubit of `qubits` with a local qubit
    that is neither in `qubits` nor in `keep` (then with one not in `qubits`): disjoint local-global
    swaps only, none for qubits already local. Among the local qubits that may go, those at positions
    from `large_from` up go first (their halves move as large runs), then, given `next_use` (a qubit ->
    the step at which it is needed next, later is better), those needed last, then the highest."""
    order = list(order)
    wanted = [q for q in qubits if order.index(q) >= n_local]
    if not wanted:
        return order
    if len(set(qubits)) > n_local:
        raise ValueError("%d qubits cannot all be local with %d local positions" % (len(set(qubits)), n_local))

    def rank(p):
        return (order[p] in keep, p < large_from, -next_use(order[p]) if next_use is not None else 0, -p)

    free = sorted((p for p in range(n_local) if order[p] not in qubits), key=rank)
    for q, p in zip(wanted, free, strict=False):
        gpos = order.index(q)
        order[gpos], order[p] = order[p], q
    return order


def large_run_from(n_local, dtype):
    """The lowest local position whose exchange moves its half in runs of at least
    `gorsefell.LARGE_RUN_BYTES`; 0 when even the top position's runs are shorter (the whole slice is
    then small: how many exchanges there are counts, not their runs)."""
    p = (LARGE_RUN_BYTES // _itemsize(dtype) - 1).bit_length()
    return p if p < n_local else 0


def next_uses(steps):
    """(qubit, step) -> the first later step of `steps` (lists of qubits) that names the qubit, or
    infinity."""
    at = {}
    for i, qubits in enumerate(steps):
        for q in qubits:
            at.setdefault(q, []).append(i)

    def next_use(q, i):
        seen = at.get(q, ())
        k = bisect.bisect_right(seen, i)
        return seen[k] if k < len(seen) else math.inf

    return next_use


def _check_width(name, wires, n_local, kind="gate"):
    if len(set(wires)) > n_local:
        raise ValueError("the %s %s acts on %d qubits %s, more than the %d local qubits of each process: "
                         "use fewer processes or a narrower gate" % (kind, name, len(set(wires)), list(wires), n_local))


def gen_local_qm_and_op_history(q_machine, history):
    """(the machine as its local reorder machine, the op history to replay on it): the recorded gates in
    a tiled order with their wires on the local slice, a "qubit_swap" record before every tile whose
    qubits are not all local. The machine's `final_qubit_order` is the order after the last tile."""
    if getattr(q_machine, "use_qr", False) is not True:
        raise ValueError("the machine is not configured for the qubit reorder: call set_qr_config first")
    table = register_qubit_swap(global_backend.op_class_dict())
    g = q_machine.qr_config["global_qubit"]
    n = getattr(q_machine, "_total_wires", None) or q_machine.num_wires
    n_local = n - g
    gates = [dict(rec) for rec in history if rec.get("name") in table and rec.get("name") != QUBIT_SWAP]
    others = [rec for rec in history if rec.get("name") not in table]
    ids = ["U%d" % i for i in range(len(gates))]
    index_of = {gid: i for i, gid in enumerate(ids)}
    wires = {}
    for gid, rec in zip(ids, gates, strict=False):
        w = rec["wires"]
        w = [int(w)] if isinstance(w, int) else [int(v) for v in w]
        _check_width(rec["name"], w, n_local)
        wires[gid] = w
    slots, tile_qubits = flat_time_space_tiling(list(range(n)), ids, wires, n_local)
    order = list(range(n))
    out = []
    current_tile = None
    tiles = []  # the gates (indices in record order) of each entry, for the adjoint sweep to take back
    for slot in range(len(slots)):
        gid = slots[slot]
        tile = tile_qubits[gid]
        if tile != current_tile:
            current_tile = tile
            tiles.append([])
            new_order = swap_into_local(order, sorted(tile), n_local)
            reorder = compute_qubit_remapping(new_order, order) if new_order != order else None
            out.append({"name": QUBIT_SWAP, "wires": [], "params": None, "params_with_autograd": None,
                        "use_dagger": False,
                        "hyper_parameters": {"reorder": reorder, "order": new_order, "gates": [],
                                             "index": len(tiles) - 1}})
            order = new_order
        index = index_of[gid]
        tiles[-1].append(index)
        rec = gates[index]
        local = _local_positions(order, n_local)
        rec["wires"] = [n_local - 1 - local[q] for q in wires[gid]]
        out[-1]["hyper_parameters"]["gates"].append(rec)
    gen_qr_machine(q_machine, order)
    q_machine._replay_tiles = (tiles, [wires[gid] for gid in ids],
                               [rec["hyper_parameters"]["order"] for rec in out])
    return q_machine, out + others


def update_local_states_with_qr(entry, local_q_machine):
    """Runs one replay entry on the local machine: its reorder (a collective), then its gates on the
    local slice in one call of the core's replay (the grouped road of the single-process machine:
    a run of one-target gates goes through the slice piece by piece, each piece through every gate
    while it stays in cache; other gates by the in-place gate kernels, one by one)."""
    from pytavlo.qnn.vqc.sv.common.helmish import record_operator
    from pytavlo.tensor import no_grad, to_tensor

    qm = local_q_machine
    info = entry.gate_with_qr
    states = qm.states
    index = info.get("index")
    if index == 0:
        # kept only for a forward whose sweep follows (the adjoint layer asks for them)
        keep = getattr(qm, "_keep_tile_states", False)
        qm._tile_states = {} if keep else None
        qm._tile_ops = {} if keep else None
    if info["reorder"] is not None:
        if index and isinstance(getattr(qm, "_tile_states", None), dict):
            # the slice as the tile before left it, which the exchange leaves as it is: the adjoint
            # sweep takes its ket there from it instead of exchanging its own back (the latest few)
            kept = qm._tile_states
            kept[index - 1] = states
            while len(kept) > KEPT_TILE_STATES:
                del kept[min(kept)]
        states = exec_states_qr(qm.all_qubit, 2 ** qm.global_qubit, states, info["reorder"])
    elif info["gates"]:
        # the slice before the entry stays as it was, unless the machine alone holds it (a new run's
        # first slice): then the gates go into its memory
        if not only_holder(states, others=1):
            states = to_tensor(states).clone()
    if info["gates"]:
        table = global_backend.op_class_dict()
        cache = {}
        with no_grad():
            ops = []
            hits = []
            for rec in info["gates"]:
                hit = record_operator(qm, rec, states, table, cache)
                hits.append(hit)
                ops.append((hit[0], hit[1], hit[2], hit[3], False, None, -1))
            # a rank whose slice of a new run holds none of its amplitude keeps zeros under the first
            # tile's gates (linear maps with finite entries): the replay is left out there
            if not (index == 0 and info["reorder"] is None and _all_zero(states.data) and _finite(ops)):
                _core_kernels()._adjoint_replay_(states.data, ops)
            if index is not None and isinstance(getattr(qm, "_tile_ops", None), dict):
                qm._tile_ops[index] = hits  # the sweep takes them back where it holds this order
    qm.states = states


def _all_zero(core):
    """Whether every amplitude of the slice is zero (either sign); False when it cannot be read here."""
    a = _host_view(core)
    if a is None or a.dtype not in (np.complex64, np.complex128):
        return False
    flat = a.reshape(-1)
    return bool(flat.size == 0 or (flat[0] == 0 and not flat.view(flat.real.dtype).any()))


def _finite(ops):
    """Whether every operator of the replay ops has finite entries (one of inf or nan would turn zeros
    into nan)."""
    for op in ops:
        m = _host_view(op[0])
        if m is None or not bool(np.isfinite(m).all()):
            return False
    return True


# how many slices the forward keeps at its last reorders for the sweep (each one saves the sweep an
# exchange of its ket per qubit swapped, for one slice of memory until the sweep reaches it)
KEPT_TILE_STATES = 2


def _core_kernels():
    from pytavlo import _core

    return _core.tavlo


def _holder_counts(t):
    d = t.data
    return sys.getrefcount(t), sys.getrefcount(d)


def _probe_through(t):
    # the frame `only_holder` counts from: one name of the caller's and this argument
    return _holder_counts(t)


_SOLE_COUNTS = []


def only_holder(t, others=0):
    """Whether nothing but the caller (one name bound to `t`) and `others` further references to the
    tensor object hold the slice `t`: its memory is the core's own, contiguous and held by no other
    tensor (no view, no graph node, no other wrapper of it). Then writing it in place changes nothing
    anyone else can see, and the copy that would keep it as it was can be left out."""
    from pytavlo import _core

    core = getattr(t, "data", None)
    if type(core) is not _core.Tensor or core.device != 0 or core.requires_grad or core.ndim < 2:
        return False
    flags = _core.tavlo._direct_info(core, core.ndim - 1, None, 1)
    if flags < 0 or flags & 2 == 0:
        return False
    if not _SOLE_COUNTS:
        # the counts of a tensor that one name holds, taken through a frame like this one
        probe = type(t)._to_tensor(_core.Tensor.empty([1, 2], 0, core.dtype))
        _SOLE_COUNTS.append(_probe_through(probe))
        del probe
    del core
    got, want = _holder_counts(t), _SOLE_COUNTS[0]
    return got[0] == want[0] + others and got[1] == want[1]


def construct_measure_obs_for_qr(observables, order, global_qubit, local_qubit):
    """(one observable record per parsed Pauli sum, whether any term needs two stages). A term whose
    non-identity qubits are local in `order` needs no reorder; one with global qubits is reordered by
    local-global swaps so that they become local; one with more qubits than fit locally applies its
    locally held letters first and the rest after one reorder."""
    order = list(order)
    n_local = local_qubit
    records, complicated = [], False
    for ob in observables:
        rec = {"wires": [], "observables": [], "coefficient": [], "qubit_swap": [], "s_q_order_after_ob": []}
        for t_wires, t_letters, coeff in zip(ob["wires"], ob["observables"], ob["coefficient"], strict=False):
            t_wires = [t_wires] if isinstance(t_wires, int) else list(t_wires)
            t_letters = [t_letters] if isinstance(t_letters, str) else list(t_letters)
            pairs = [(int(w), str(letter)) for w, letter in zip(t_wires, t_letters, strict=False)
                     if str(letter).upper() != "I"]
            qubits = [w for w, _ in pairs]
            local = _local_positions(order, n_local)
            if all(q in local for q in qubits):
                rec["wires"].append([n_local - 1 - local[q] for q in qubits])
                rec["observables"].append([letter for _, letter in pairs])
                rec["coefficient"].append(coeff)
                rec["qubit_swap"].append({"qr": False, "swap": list(range(len(order)))})
                rec["s_q_order_after_ob"].append(order)
            elif len(set(qubits)) <= n_local:
                new = swap_into_local(order, qubits, n_local)
                pos = _local_positions(new, n_local)
                rec["wires"].append([n_local - 1 - pos[q] for q in qubits])
                rec["observables"].append([letter for _, letter in pairs])
                rec["coefficient"].append(coeff)
                rec["qubit_swap"].append({"qr": True, "swap": compute_qubit_remapping(new, order)})
                rec["s_q_order_after_ob"].append(new)
            else:
                # stages: the locally held letters, then the others at most n_local at a time, each
                # group made local by one reorder from the order the stage before left
                complicated = True
                first = [(q, letter) for q, letter in pairs if q in local]
                rest = [(q, letter) for q, letter in pairs if q not in local]
                groups = [first] + [rest[i:i + n_local] for i in range(0, len(rest), n_local)]
                wires, swaps, before = [], [], order
                for s, group in enumerate(groups):
                    new = before if s == 0 else swap_into_local(before, [q for q, _ in group], n_local)
                    pos = _local_positions(new, n_local)
                    wires += [n_local - 1 - pos[q] for q, _ in group]
                    swaps.append({"qr": False, "swap": list(range(len(order)))} if s == 0 else
                                 {"qr": True, "swap": compute_qubit_remapping(new, before)})
                    before = new
                sizes = [len(group) for group in groups]
                rec["wires"].append(wires)
                rec["observables"].append([["I"] * sum(sizes[:s]) + [letter for _, letter in group]
                                           + ["I"] * sum(sizes[s + 1:]) for s, group in enumerate(groups)])
                rec["coefficient"].append([coeff])
                rec["qubit_swap"].append(swaps)
                rec["s_q_order_after_ob"].append(before)
        records.append(rec)
    return records, complicated
