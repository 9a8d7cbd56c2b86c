"""The qubit reorder in one process: planner, order maps and the slice exchanges driven by a
thread-backed communicator over 2, 4 and 8 ranks."""
import numpy as np
import pytest

from pytavlo.distributed.qubits_reorder import gorsefell, trendlow, utils, vimberlow
from pytavlo.distributed.qubits_reorder.trendlow import (
    QubitReorder, QubitsPermutation, compute_qubit_mapping, compute_qubit_remapping, flat_time_space_tiling,
    qubit_mapping,
)
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.qnn.vqc.common.vantorel.vantorel import HermitianExpval, Samples
from pytavlo.tensor import QTensor

from .threadcomm import run_ranks


# ---- planner ---------------------------------------------------------------------------------------
def test_tiling_worked_example():
    wires = {"U0": [0, 1], "U1": [2, 3], "U2": [1, 2], "U3": [0], "U4": [3]}
    slots, tiles = flat_time_space_tiling([0, 1, 2, 3], list(wires), wires, 2)
    assert slots == {0: "U0", 1: "U3", 2: "U1", 3: "U4", 4: "U2"}
    assert {g: sorted(q) for g, q in tiles.items()} == {"U0": [0, 1], "U3": [0, 1], "U1": [2, 3], "U4": [2, 3],
                                                         "U2": [1, 2]}


@pytest.mark.parametrize("wires,n_local,slots", [
    ({}, 2, {}),
    ({"U0": [2, 3], "U1": [3]}, 2, {0: "U0", 1: "U1"}),
    ({"U0": [0, 1], "U1": np.int64(1), "U2": 0}, 4, {0: "U0", 1: "U1", 2: "U2"}),
    ({"U0": [0, 3], "U1": [1], "U2": [2, 3], "U3": 2}, 2, {0: "U1", 1: "U0", 2: "U2", 3: "U3"}),
])
def test_tiling_cases(wires, n_local, slots):
    got, tiles = flat_time_space_tiling([0, 1, 2, 3], list(wires), wires, n_local)
    assert got == slots
    for g, w in wires.items():
        w = [int(w)] if np.ndim(w) == 0 else w
        assert set(w) <= set(tiles[g]) and len(tiles[g]) == min(n_local, 4)


@pytest.mark.parametrize("wires,n_local", [({"U0": [0, 1, 2]}, 2), ({"U0": [1]}, 0), ({"U0": [0], "U1": [7]}, 2)])
def test_tiling_refuses_what_cannot_be_tiled(wires, n_local):
    with pytest.raises(ValueError, match="Cannot tile the remaining gates with n_local=%d. Each remaining gate may "
                                         "require more than %d qubits" % (n_local, n_local)):
        flat_time_space_tiling([0, 1, 2, 3], list(wires), wires, n_local)


def test_translations():
    assert sorted(qubit_mapping([0, 1, 2, 3], ["U0"], {"U0": [3]}, 2)) == [0, 3]
    assert compute_qubit_mapping([2, 0, 1], None) == {2: 0, 0: 1, 1: 2}
    assert compute_qubit_remapping([0, 1, 2], [2, 0, 1]) == [1, 2, 0]
    assert compute_qubit_remapping([0, 5], [5, 0]) == [1, 0]
    assert compute_qubit_remapping([0, 7], [0, 1]) == [0]


INF = float("inf")


# six positions, four local; qubit q sits at position q, qubits 4 and 5 are global
@pytest.mark.parametrize("qubits,kwargs,want", [
    ([4], {}, [0, 1, 2, 4, 3, 5]),  # the highest free position
    ([4, 3], {}, [0, 1, 4, 3, 2, 5]),  # a local qubit of the op stays
    ([5, 4], {}, [0, 1, 4, 5, 2, 3]),  # each global qubit its own position, in the order given
    ([4], {"keep": (3,)}, [0, 1, 4, 3, 2, 5]),
    ([4], {"next_use": {0: 5, 1: 2, 2: 9, 3: 3}.get}, [0, 1, 4, 3, 2, 5]),  # the one needed last
    ([4], {"next_use": {0: INF, 1: INF, 2: 1, 3: 1}.get}, [0, 4, 2, 3, 1, 5]),  # never again: the highest
    # positions of large runs first, even where a lower qubit is never needed again
    ([4], {"next_use": {0: INF, 1: INF, 2: 4, 3: 1}.get, "large_from": 2}, [0, 1, 4, 3, 2, 5]),
    ([4, 3, 2], {"next_use": {0: 7, 1: 3}.get, "large_from": 2}, [4, 1, 2, 3, 0, 5]),  # none free there
    ([4], {"keep": (2, 3), "large_from": 2}, [0, 4, 2, 3, 1, 5]),  # kept qubits stay before all else
])
def test_swap_into_local_choices(qubits, kwargs, want):
    order = list(range(6))
    assert utils.swap_into_local(order, qubits, 4, **kwargs) == want
    assert order == list(range(6))


def test_next_uses_and_large_runs():
    next_use = utils.next_uses([[0, 1], [2], [1, 3], [0]])
    assert [next_use(1, 0), next_use(1, 2), next_use(0, -1), next_use(0, 0), next_use(5, 0)] == [2, INF, 0, 3, INF]
    # the lowest position whose halves move in runs of 64 KiB; 0 for slices whose top runs are shorter
    assert [utils.large_run_from(n, dtype) for n, dtype in [(20, kcomplex128), (20, kcomplex64), (13, kcomplex128),
                                                            (13, kcomplex64), (12, kcomplex128)]] == [12, 13, 12, 0, 0]


# ---- order maps ------------------------------------------------------------------------------------
def test_permutation_maps():
    p = QubitsPermutation(3)
    assert repr(p) == "map: [] , imap: []\n"
    p.set_new_permutation_from_map([2, 0, 1], "inverse")
    assert (p.imap, p.map) == ([2, 0, 1], [1, 2, 0])
    p.set_new_permutation_from_map([2, 0, 1], "direct")
    assert (p.map, p.imap) == ([2, 0, 1], [1, 2, 0])
    for bad in ([0, 0, 2], [0, 1, 3], [0, 1]):
        with pytest.raises(AssertionError):
            p.set_new_permutation_from_map(bad)
        assert p.map == [2, 0, 1]
    with pytest.raises(ValueError, match="style_of_map must be 'direct' or 'inverse'"):
        p.set_new_permutation_from_map([0, 1, 2], "Direct")
    p.set_new_permutation_from_map([0, 1, 2])
    p.exchange_two_elements(1, 2)
    assert p.map == p.imap == [0, 2, 1]


@pytest.mark.parametrize("target,split,want", [
    ([3, 0, 1, 2], 2, ([1, 0, 2, 3], [1, 0, 3, 2])),
    ([2, 3, 0, 1], 2, ([0, 1, 2, 3], [0, 1, 2, 3])),
    ([3, 0, 1, 2], 4, ([1, 2, 3, 0], [1, 2, 3, 0])),
    ([3, 0, 1, 2], 0, ([0, 1, 2, 3], [1, 2, 3, 0])),
])
def test_intermediate_maps(target, split, want):
    p = QubitsPermutation(4)
    p.set_new_permutation_from_map([0, 1, 2, 3])
    assert p.obtain_intermediate_inverse_maps(target, split) == want
    with pytest.raises(AssertionError, match="split_point must be less than or equal to num_elements"):
        p.obtain_intermediate_inverse_maps([0], 5)


def test_maps_and_positions_out_of_range_are_refused_when_assertions_are_off():
    """Under `python -O` too: a repeated or negative entry would corrupt the order, a target that is no
    permutation would walk a cycle for ever (so the child runs under a time limit), and an exchanged
    position out of range would name a partner rank that is not in the run."""
    import pathlib
    import subprocess
    import sys

    code = """
from pytavlo.distributed.qubits_reorder.gorsefell import swap_local_global_q1
from pytavlo.distributed.qubits_reorder.trendlow import QubitsPermutation
def fresh():
    p = QubitsPermutation(4)
    p.set_new_permutation_from_map([0, 1, 2, 3])
    return p
cases = [
    lambda: fresh().set_new_permutation_from_map([0, 0, 1, 2]),
    lambda: fresh().set_new_permutation_from_map([1, 2, 3, -1], "inverse"),
    lambda: fresh().obtain_intermediate_inverse_maps([2, 3, 3, 2], 2),
    lambda: fresh().exchange_two_elements(0, -1),
    lambda: swap_local_global_q1(None, None, 3, 2, 5, 0),
    lambda: swap_local_global_q1(None, None, 3, 2, 4, -1),
]
for i, case in enumerate(cases):
    try:
        case()
    except AssertionError as e:
        print(i, type(e).__name__)
"""
    root = pathlib.Path(__file__).resolve().parents[3]
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, cwd=root, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[::2] == [str(i) for i in range(6)], out.stdout


# ---- exchange primitives ---------------------------------------------------------------------------
@pytest.mark.parametrize("v,pos,want", [(5, 0, True), (5, 2, True), (5, 1, False), (4, 3, False), (0, 0, False),
                                        (4, -1, False)])
def test_check_bit(v, pos, want):
    assert gorsefell.check_bit(v, pos) is want


def test_exchange_checks():
    with pytest.raises(TypeError, match="variable"):
        gorsefell.check_bit("a", 1)
    with pytest.raises(ValueError, match=r"new_map include index not in range\(4\) : \[4, -1\]"):
        gorsefell.check_map(4, [0, 4, 1, -1])
    gorsefell.check_map(3, [])
    with pytest.raises(AssertionError, match=r"mpi parallel process num should be 4\(2\*\*global_qubits_num\), got 2"):
        gorsefell.check_mpi_np(2, 2)
    with pytest.raises(AssertionError, match="swap_global_index 5 local_qubits_num 3 global_qubits_num 2"):
        gorsefell.swap_local_global_q1(None, None, 3, 2, 5, 0)


def test_sources_and_destinations_of_a_three_cycle():
    cur, new = QubitsPermutation(4), QubitsPermutation(4)
    cur.set_new_permutation_from_map([0, 1, 2, 3])
    new.set_new_permutation_from_map([0, 2, 3, 1])
    got = [gorsefell.calc_dst_source(4, cur, new, 8, r) for r in range(8)]
    assert got == [(0, 0), (2, 4), (4, 1), (6, 5), (1, 2), (3, 6), (5, 3), (7, 7)]


# ---- reorders over thread ranks ----------------------------------------------------------------------
def _split(full, n, P):
    """Rank r's slice [batch] + [2] * L of a full state [batch, 2^n] (index bit p = position p)."""
    L = n - int(np.log2(P))
    b = full.shape[0]
    return [full[:, r * 2 ** L:(r + 1) * 2 ** L].reshape([b] + [2] * L) for r in range(P)]


def _reordered(full, n, target):
    """The full state after the gather reorder: new position p holds old position target[p]."""
    b = full.shape[0]
    t = full.reshape([b] + [2] * n)  # axis 1 + (n - 1 - p) is position p
    axes = [0] + [1 + (n - 1 - target[n - 1 - a]) for a in range(n)]
    return t.transpose(axes).reshape(b, -1)


def _gather(slices):
    return np.concatenate([np.asarray(s).reshape(s.shape[0], -1) for s in slices], axis=1)


@pytest.mark.parametrize("P", [2, 4, 8])
@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_reorders_move_every_amplitude(P, dtype):
    n = 5
    rng = np.random.default_rng(P)
    full = rng.normal(size=(2, 2 ** n)) + 1j * rng.normal(size=(2, 2 ** n))
    full = full.astype(np.complex64 if dtype == kcomplex64 else np.complex128)
    targets = [list(rng.permutation(n)) for _ in range(4)] + [list(range(n))]

    def body(comm):
        start = QTensor(_split(full, n, P)[comm.rank], dtype=dtype)
        before = start.to_numpy().copy()
        ex = QubitReorder(n, P, start, comm)
        outs, state = [], start
        for t in targets:  # one executor, several runs: each reads its target against the current order
            ex.set_input_states(state)
            state = ex.run(t)
            outs.append(state.to_numpy().copy())
        np.testing.assert_array_equal(start.to_numpy(), before)
        return outs

    per_rank = run_ranks(P, body)
    want = full
    for k, t in enumerate(targets):
        want = _reordered(want, n, t)
        np.testing.assert_array_equal(_gather([r[k] for r in per_rank]), want)


@pytest.mark.parametrize("P,local,glob", [(2, [0], [4]), (4, [0, 2], [3, 4]), (8, [1], [3])])
def test_local_global_pairs_cost_one_exchange_each(P, local, glob):
    n = 5
    target = list(range(n))
    for a, g in zip(local, glob, strict=False):
        target[a], target[g] = g, a

    def body(comm):
        ex = QubitReorder(n, P, QTensor(np.zeros([1] + [2] * (n - int(np.log2(P))), dtype=np.complex128)), comm)
        ex.run(target)
        return ex.cur_map.map

    maps = run_ranks(P, body)
    assert all(m == target for m in maps)
    sends = run_ranks.last_log
    assert len(sends) == P * len(local)
    assert {s[1] for s in sends} == set(range(P))


def test_a_global_permutation_moves_whole_slices_once():
    # 4 positions over 8 ranks, target [0, 2, 3, 1]: ranks 0 and 7 keep their slices, the others send one
    def body(comm):
        ex = QubitReorder(4, 8, QTensor(np.full([1, 2], comm.rank, dtype=np.complex128)), comm)
        return ex.run([0, 2, 3, 1]).to_numpy().real[0, 0]

    got = run_ranks(8, body)
    assert sorted(s[0] for s in run_ranks.last_log) == [1, 2, 3, 4, 5, 6]
    assert got == [0, 2, 4, 6, 1, 3, 5, 7]


def test_exec_states_qr_gives_a_new_tensor_and_leaves_the_input():
    n, P = 4, 2
    full = np.arange(2 ** n, dtype=np.complex128).reshape(1, -1)

    def body(comm):
        start = QTensor(_split(full, n, P)[comm.rank])
        same = utils.exec_states_qr(n, P, start, list(range(n)), comm=comm)
        moved = utils.exec_states_qr(n, P, start, [3, 1, 2, 0], comm=comm)
        assert same is not start
        return start.to_numpy().copy(), moved.to_numpy().copy()

    res = run_ranks(P, body)
    np.testing.assert_array_equal(_gather([r[0] for r in res]), full)
    np.testing.assert_array_equal(_gather([r[1] for r in res]), _reordered(full, n, [3, 1, 2, 0]))


# ---- the machine -------------------------------------------------------------------------------------
@pytest.fixture
def world(monkeypatch):
    """Vimberlow construction as rank `rank` of `size` (module-level lookups rebound), and a
    communicator in the reorder slot so that no MPI runtime is needed."""
    def set_world(size, rank):
        monkeypatch.setattr(vimberlow, "get_size", lambda: size)
        monkeypatch.setattr(vimberlow, "get_rank", lambda: rank)
    monkeypatch.setattr(trendlow, "qr_Comm_OP", object())
    return set_world


def _configured(n, dtype=kcomplex128, kittering="adjoint", g=2):
    m = vimberlow.Vimberlow(n, dtype, kittering)
    m.set_just_defined(True)
    m.set_save_op_history_flag(True)
    m.set_qr_config({"global_qubit": g})
    return m


@pytest.mark.parametrize("rank", [0, 3])
def test_split_initial_state(world, rank):
    world(4, rank)
    m = vimberlow.Vimberlow(5)
    assert (m.world_size, m.rank, m.log_world_size, m.local_qubit) == (4, rank, 2, 3)
    m.reset_states(3)
    st = m.states.to_numpy()
    assert st.shape == (3, 2, 2, 2)
    want = np.zeros((3, 8))
    if rank == 0:
        want[:, 0] = 1
    np.testing.assert_array_equal(st.reshape(3, 8), want)
    assert m._enable_decompose is False and m.get_in_qadjoint() is False


def _held_by(how):
    """(a slice, how many references beyond the caller's one name `only_holder` is told of, whether
    it is then the only holder, what else holds it) for each way of holding it."""
    from pytavlo import tensor

    t = tensor.zeros([2, 2, 2], 0, kcomplex128)
    keep = []
    if how == "view":
        keep.append(t.reshape([2, 4]))
    elif how == "other wrapper":
        keep.append(QTensor._to_tensor(t.data))
    elif how == "core tensor":
        keep.append(t.data)
    elif how in ("second name", "named as told"):
        keep.append(t)
    elif how == "graph":
        t.requires_grad = True
    elif how == "host array":
        t = QTensor(np.zeros((2, 2, 2), dtype=np.complex128))
    return t, int(how == "named as told"), how in ("alone", "named as told", "host array"), keep


@pytest.mark.parametrize("how", ["alone", "second name", "named as told", "view", "other wrapper", "core tensor",
                                 "graph", "host array"])
def test_only_holder_sees_every_other_holder_of_a_slice(how):
    t, others, sole, keep = _held_by(how)
    assert utils.only_holder(t, others) is sole
    del keep[:]
    # what let go of it no longer counts
    assert utils.only_holder(t) is (how != "graph")


def _slice(dtype, at=None, value=0.0):
    a = np.zeros((2, 2, 2, 2), dtype=dtype)
    if at is not None:
        a.reshape(-1)[at] = value
    return QTensor(a).data


@pytest.mark.parametrize("state, zero", [
    (lambda: _slice(np.complex128), True),
    (lambda: _slice(np.complex64), True),
    (lambda: _slice(np.complex128, 5, -0.0), True),  # a zero of either sign
    (lambda: _slice(np.complex128, 0, 1.0), False),
    (lambda: _slice(np.complex128, 15, 1e-300j), False),  # the last amplitude, the imaginary part only
    (lambda: _slice(np.complex64, 9, 1e-40), False),  # subnormal
    (lambda: QTensor(np.zeros((2, 2, 2, 2))).data, False),  # real: not a slice of amplitudes
])
def test_an_all_zero_slice_is_told_by_every_amplitude(state, zero):
    assert utils._all_zero(state()) is zero


@pytest.mark.parametrize("bad, finite", [(None, True), (np.inf, False), (np.nan, False), (complex(0, np.inf), False)])
def test_replay_ops_with_an_entry_that_is_not_finite_are_told(bad, finite):
    ops = []
    for k in range(3):
        m = np.array([[[1, 0], [0, 1j]]] * 2, dtype=np.complex128)
        if bad is not None and k == 2:
            m[1, 0, 1] = bad
        ops.append((QTensor(m).data, False, [k], [], False, None, -1))
    assert utils._finite(ops) is finite


def test_machine_refusals(world):
    world(3, 0)
    with pytest.raises(AssertionError, match="The number of launched processes must be a power of 2, but get 3"):
        vimberlow.Vimberlow(5)
    world(4, 1)
    m = vimberlow.Vimberlow(5, kcomplex64, "adjoint")
    with pytest.raises(AssertionError,
                       match=r"Set self.set_just_defined\(True\) and self.save_op_history\(True\) first."):
        m.set_qr_config({"global_qubit": 2})
    m.set_just_defined(True)
    m.set_save_op_history_flag(True)
    with pytest.raises(ValueError, match=r"qr_config keys must be \['qubit', 'global_qubit'\], but get"):
        m.set_qr_config({"global_qubit": 2, "x": 1})
    with pytest.raises(AssertionError, match="global_qubit must be greater than 0, but get 0."):
        m.set_qr_config({"global_qubit": 0})
    assert m.use_qr is False
    with pytest.raises(ValueError, match="cannot be split over 4 processes"):
        vimberlow.Vimberlow(2)


def test_gen_qr_machine_checks_first_and_is_idempotent(world):
    world(4, 0)
    m = _configured(6)
    m.reset_states(3)
    m.set_save_op_history_flag(False)
    with pytest.raises(AssertionError):
        trendlow.gen_qr_machine(m, [0, 1, 2, 3, 4, 5])
    assert m.num_wires == 6 and getattr(m, "all_qubit", None) is None  # nothing changed
    m.set_save_op_history_flag(True)
    for _ in range(2):
        got = trendlow.gen_qr_machine(m, [5, 4, 3, 2, 1, 0])
        assert got == (m, 2)
        assert (m.num_wires, m.local_qubit, m.all_qubit, m.global_qubit) == (4, 4, 6, 2)
    assert m.qr_exec.num_qubits == 6 and m.qr_exec.num_proc == 4 and m.qr_exec.local_states is None
    m.reset_states(2)  # a new run records on every wire again
    assert m.num_wires == 6


def test_local_reorder_machine(world):
    world(4, 2)
    m = _configured(6)
    m.reset_states(3)
    lm = vimberlow.QubitReorderLocalCorvane(m)
    assert (lm.num_wires, lm.local_qubit, lm.all_qubit, lm.global_qubit, lm.batch_size) == (4, 4, 6, 2, 3)
    assert lm.states is m.states and lm._enable_decompose is True
    world(2, 0)
    with pytest.raises(AssertionError):
        vimberlow.QubitReorderLocalCorvane(m)


@pytest.mark.parametrize("kittering", ["", "adjoint"])
def test_a_measurement_outside_the_split_layer_refuses_a_trained_angle(world, kittering):
    # the split machine's replay runs its gates in place on the slices without a graph: outside its
    # layer the value came out and the angle's gradient was lost (refused before any exchange, on every
    # rank alike, and before the run counts as measured)
    world(2, 0)
    from pytavlo.qnn.vqc import Orvalith
    from pytavlo.qnn.vqc.common import brelvic as b

    m = _configured(3, kittering=kittering, g=1)
    m.reset_states(1)
    b.hadamard(q_machine=m, wires=1)
    b.rx(m, 0, QTensor(np.array([[0.4]]), requires_grad=True))
    with pytest.raises(ValueError, match="^Orvalith: the record-only run of this Vimberlow replays its gates without "
                                         "differentiating them outside DistPellanceAdjoint, and the angles of its gate "
                                         "rx require gradients, which would be lost; measure the run inside "
                                         r"DistPellanceAdjoint, or measure under no_grad\(\)$"):
        Orvalith(obs={"Z0": 1.0})(m)
    assert m._measured is False


WHOLE_STATE_MEASUREMENTS = {
    "Probability": lambda vqc, m: vqc.Probability([0, 1])(m),
    "Samples": lambda vqc, m: Samples(shots=4)(m),
    "HermitianExpval": lambda vqc, m: HermitianExpval({"wires": [1], "observables": QTensor(np.diag([1.0, -1.0]))})(m),
    "VQC_VarMeasure": lambda vqc, m: vqc.VQC_VarMeasure(m, vqc.PauliX(wires=1)),
    "VQC_DensityMatrix": lambda vqc, m: vqc.VQC_DensityMatrix(m, [1]),
    "VQC_VN_Entropy": lambda vqc, m: vqc.VQC_VN_Entropy(m, [1]),
    "VQC_Mutal_Info": lambda vqc, m: vqc.VQC_Mutal_Info(m, [1], [2]),
}


@pytest.mark.parametrize("owner", list(WHOLE_STATE_MEASUREMENTS))
def test_a_measurement_of_the_whole_state_refuses_the_split_machine(world, owner):
    # each process replayed the run on its slice as if it were the whole state: the process holding the
    # upper half measured the density matrix of wire 1 as zeros, others failed on a reshape or an index
    world(2, 1)
    from pytavlo.qnn import vqc
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.tensor import no_grad

    m = _configured(3, kittering="", g=1)
    m.reset_states(1)
    b.hadamard(q_machine=m, wires=1)
    with no_grad(), pytest.raises(ValueError, match=f"^{owner}: the states of this Vimberlow are split over its "
                                                    f"processes, and {owner} reads a whole state; measure"):
        WHOLE_STATE_MEASUREMENTS[owner](vqc, m)


def test_replay_plan_swaps_only_when_a_tile_needs_it(world):
    # 4 qubits over 4 ranks (2 local): the tiles of the worked example, one reorder before tiles 2 and 3
    world(4, 0)
    from pytavlo.qnn.vqc.common import brelvic as b

    m = _configured(4)
    m.reset_states(1)
    for w in ([0, 1], [2, 3], [1, 2]):
        b.cnot(q_machine=m, wires=w)
    b.hadamard(q_machine=m, wires=0)
    b.hadamard(q_machine=m, wires=3)
    qm, plan = utils.gen_local_qm_and_op_history(m, [dict(r) for r in m.op_history])
    assert qm is m and m.num_wires == 2
    entries = [r["hyper_parameters"] for r in plan if r["name"] == "qubit_swap"]
    assert [e["reorder"] is None for e in entries] == [True, False, False]
    assert [len(e["gates"]) for e in entries] == [2, 2, 1]
    for e in entries:  # every gate of a tile on local wires of the tile's order
        for rec in e["gates"]:
            assert all(0 <= w < 2 for w in rec["wires"])
    assert sorted(m.final_qubit_order[:2]) == [1, 2]


def test_replay_plan_refuses_a_gate_wider_than_the_local_qubits(world):
    world(4, 0)
    from pytavlo.qnn.vqc.common import brelvic as b

    m = _configured(4)
    m.reset_states(1)
    b.toffoli(q_machine=m, wires=[0, 1, 2])
    with pytest.raises(ValueError, match="more than the 2 local qubits"):
        utils.gen_local_qm_and_op_history(m, [dict(r) for r in m.op_history])
    assert m.num_wires == 4


@pytest.mark.parametrize("terms,want_qr", [
    ({"wires": [[0, 1]], "observables": [["Z", "X"]], "coefficient": [0.5]}, [False]),
    ({"wires": [[3, 0]], "observables": [["Y", "Z"]], "coefficient": [2.0]}, [True]),
    ({"wires": [[0, 1, 2, 3]], "observables": [["Z", "Z", "X", "Y"]], "coefficient": [1.0]}, ["two"]),
    ({"wires": [[3]], "observables": [["I"]], "coefficient": [1.0]}, [False]),
])
def test_measure_records(terms, want_qr):
    # 4 qubits, 2 of them global
    (rec,), _ = utils.construct_measure_obs_for_qr([terms], [0, 1, 2, 3], 2, 2)
    for i, want in enumerate(want_qr):
        qs = rec["qubit_swap"][i]
        if want == "two":
            assert isinstance(qs, list) and [s["qr"] for s in qs] == [False, True]
            assert rec["coefficient"][i] == [1.0]
        else:
            assert qs["qr"] is want
        order = rec["s_q_order_after_ob"][i]
        assert all(0 <= w < 2 for w in rec["wires"][i])
        assert sorted(order) == [0, 1, 2, 3]


# ---- expectations and the Jacobian: refusals and a record without terms ------------------------------
class _Meas:
    def __init__(self, obs):
        self.obs = obs


def _measured_machine(world, monkeypatch):
    from pytavlo.distributed.qubits_reorder.trendlow import gen_qr_machine
    from .threadcomm import ThreadComm, _Hub

    world(2, 0)
    m = _configured(3, g=1)
    m.reset_states(2)
    gen_qr_machine(m, [0, 1, 2])
    m.states_before_measure = m.states
    monkeypatch.setattr(trendlow, "qr_Comm_OP", ThreadComm(_Hub(1), 0))  # one rank's part, summed alone
    return m


def test_orvalith_for_qr_refuses_an_observable_it_cannot_read(world, monkeypatch):
    from pytavlo.distributed.qubits_reorder import ferrowin

    m = _measured_machine(world, monkeypatch)
    with pytest.raises(ValueError, match="Not support observables"):
        ferrowin.orvalith_for_qr(_Meas(5), m)


def test_a_record_without_terms_gives_a_zero_column(world, monkeypatch):
    from pytavlo.distributed.qubits_reorder import ferrowin

    m = _measured_machine(world, monkeypatch)
    parsed = [{"wires": [], "observables": [], "coefficient": []},
              {"wires": [[0]], "observables": [["Z"]], "coefficient": [2.0]}]
    monkeypatch.setattr(ferrowin, "maybe_parse_obs", lambda meas, obs, n: parsed)
    out = ferrowin.orvalith_for_qr(_Meas({"Z0": 2.0}), m).to_numpy()
    np.testing.assert_allclose(out, [[0.0, 2.0], [0.0, 2.0]])  # rank 0 holds |000>
    assert m.states is m.states_before_measure


def test_helmish_calc_refuses_an_operation_wider_than_the_local_qubits_before_touching_the_machine(world,
                                                                                                    monkeypatch):
    from pytavlo.distributed.qubits_reorder import ferrowin
    from pytavlo.qnn.vqc.common import brelvic as b

    m = _measured_machine(world, monkeypatch)
    states = m.states
    op = b.Toffoli(wires=[0, 1, 2])
    with pytest.raises(ValueError, match="more than the 2 local qubits"):
        ferrowin.helmish_calc(m, 3, [], [op], [0, 1, 2])
    assert m.states is states and m.states_before_measure is states


def test_the_layer_finds_one_adjoint_machine(world):
    from pytavlo.distributed.qubits_reorder import DistPellanceAdjoint
    from pytavlo.nn import Module

    world(2, 0)

    class Holder(Module):
        def __init__(self, *machines):
            super().__init__()
            for i, m in enumerate(machines):
                setattr(self, "qm%d" % i, m)

    inner = Holder(vimberlow.Vimberlow(3, kittering="adjoint"))
    layer = DistPellanceAdjoint(Holder(vimberlow.Vimberlow(3, kittering="adjoint"), inner))
    assert layer.qm is layer.vqc_module.qm0
    for model, msg in [(Holder(), "A Vimberlow is need in a vqc Module's members."),
                       (Holder(inner), "A Vimberlow is need in a vqc Module's members."),
                       (Holder(vimberlow.Vimberlow(3, kittering="adjoint"),
                               vimberlow.Vimberlow(3, kittering="adjoint")),
                        "Only single Vimberlow in a vqc Module's members."),
                       (Holder(vimberlow.Vimberlow(3)),
                        "DistPellanceAdjoint needs q_machine.kittering to be `adjoint`")]:
        with pytest.raises(AssertionError, match=msg.replace("(", r"\(")):
            DistPellanceAdjoint(model)


@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize("local_pos", [0, 2, 3])
def test_local_global_exchange_sends_only_the_half_that_moves(batch, local_pos):
    n, P, L = 5, 2, 4
    rng = np.random.default_rng(local_pos + 10 * batch)
    full = rng.normal(size=(batch, 2 ** n)) + 1j * rng.normal(size=(batch, 2 ** n))
    target = list(range(n))
    target[local_pos], target[L] = L, local_pos

    def body(comm):
        start = QTensor(_split(full, n, P)[comm.rank])
        before = start.to_numpy().copy()
        outs = [gorsefell.swap_local_global_q1(comm, start, L, 1, L, local_pos).to_numpy().copy() for _ in range(2)]
        np.testing.assert_array_equal(start.to_numpy(), before)
        return outs

    per_rank = run_ranks(P, body)
    want = _reordered(full, n, target)
    for k in range(2):  # the second call reuses the first one's buffers
        np.testing.assert_array_equal(_gather([r[k] for r in per_rank]), want)
    assert [s[3] for s in run_ranks.last_log] == [batch * 2 ** (L - 1) * 16] * 4


@pytest.mark.parametrize("batch,local_pos,chunk", [(1, 3, 64), (1, 0, 1 << 20), (3, 0, 64), (3, 2, 48), (2, 3, 64)])
def test_in_place_exchange_moves_the_half_piece_by_piece(monkeypatch, batch, local_pos, chunk):
    # small pieces, so that rows and runs are cut several ways (and unevenly: 48 bytes is three amplitudes)
    monkeypatch.setattr(gorsefell, "_CHUNK_BYTES", chunk)
    n, P, L = 5, 2, 4
    rng = np.random.default_rng(local_pos + 7 * batch)
    full = rng.normal(size=(batch, 2 ** n)) + 1j * rng.normal(size=(batch, 2 ** n))
    target = list(range(n))
    target[local_pos], target[L] = L, local_pos

    def body(comm):
        start = QTensor(_split(full, n, P)[comm.rank])
        out = gorsefell.swap_local_global_q1(comm, start, L, 1, L, local_pos, in_place=True)
        assert out is start
        return out.to_numpy().copy()

    per_rank = run_ranks(P, body)
    np.testing.assert_array_equal(_gather(per_rank), _reordered(full, n, target))
    assert sum(s[3] for s in run_ranks.last_log) == P * batch * 2 ** (L - 1) * 16


@pytest.mark.parametrize("P", [2, 4])
def test_exec_states_qr_consuming_its_input_gives_the_same_slices(P):
    n = 5
    rng = np.random.default_rng(P + 1)
    full = rng.normal(size=(2, 2 ** n)) + 1j * rng.normal(size=(2, 2 ** n))
    reorders = [list(rng.permutation(n)) for _ in range(3)] + [list(range(n))]

    def body(comm):
        outs = []
        for consume in (False, True):
            state = QTensor(_split(full, n, P)[comm.rank])
            for r in reorders:
                state = utils.exec_states_qr(n, P, state, r, comm=comm, consume=consume)
            outs.append(state.to_numpy().copy())
        # a run without consume leaves what it was given, even on an executor used before
        start = QTensor(_split(full, n, P)[comm.rank])
        before = start.to_numpy().copy()
        ex = QubitReorder(n, P, start, comm)
        first = ex.run(reorders[0])
        kept = first.to_numpy().copy()
        ex.run(reorders[1])
        np.testing.assert_array_equal(first.to_numpy(), kept)
        np.testing.assert_array_equal(start.to_numpy(), before)
        return outs

    for without, with_ in run_ranks(P, body):
        np.testing.assert_array_equal(without, with_)
