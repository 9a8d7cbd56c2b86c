import re
import zlib

import numpy as np
import pytest
from scipy.stats import chi2

import pymorsk3.core as vorp
from pymorsk3.cirro import CirroService, JobStatus
from pymorsk3.intermediate_compiler import convert_qprog_to_haldenir, convert_haldenir_string_to_qprog

import pytavlo.qnn.vorp3.mossaly as m
from tests.qnn.mossaly_cases import evaluate, exact_expectation, random_circuit, random_pauli_sum, random_word

SHOTS = 20000
MODES = ["qvm", "fake_prog", "fake_text", "cloud_exact", "cloud_sampled"]
TOKEN = "test-token-0123"


# ---- helpers -------------------------------------------------------------------------------------


def circuits(rng, k, n):
    out = []
    for _ in range(k):
        p = vorp.QProg()
        for q in range(n):
            p << vorp.RY(q, float(rng.normal()))
        out.append(random_circuit(rng, p, list(range(n))))
    return out


def packed_circuits(rng, k, blocks):
    """Circuits of independent sub-circuits on the qubit blocks (no gate across blocks)."""
    out = []
    for _ in range(k):
        p = vorp.QProg()
        for block in blocks:
            for q in block:
                p << vorp.RY(q, float(rng.normal()))
            random_circuit(rng, p, block)
        out.append(p)
    return out


def submit_and_query(mode, progs, obs, split=1, use_qwc=None):
    """One submission and its query on the given road; returns (runner, submission, results)."""
    u = m.VORP_CIRRO_UTILS(shots=0)
    u.update_query_json({"sub_circuits_split_size": split})
    if mode == "qvm":
        machine = vorp.CPUQVM()
        r = u.submit_task_qvm(machine, progs, 0, obs, use_qwc=use_qwc)
        return u, r, u.query_by_taskid_qvm(machine, r[0])
    if mode.startswith("fake"):
        u.set_test_cirro_fake(True)
        items = [convert_qprog_to_haldenir(p) for p in progs] if mode == "fake_text" else progs
        r = u.submit_task_asyn_batched_cirro(None, items, 0, obs, use_qwc=use_qwc)
        return u, r, u.query_by_taskid_sync_batched_cirro(None, r[0])
    service = CirroService(TOKEN, seed=7)
    chip = "full_amplitude" if mode == "cloud_exact" else "TORVEN_M1"
    u.update_submit_json({"chip_id": chip})
    r = u.submit_task_asyn_batched_cirro(service.backend(chip), progs, SHOTS, obs, use_qwc=use_qwc)
    return u, r, u.query_by_taskid_sync_batched_cirro(None, r[0])


def check_sampled(mode, progs, obs, out, values, expected, coeff_mass, **kw):
    """Sampled roads: the measured distributions pass a chi-square test against the exact ones
    of the same programs, and the expectations lie within 6 standard deviations."""
    if mode != "cloud_sampled":
        np.testing.assert_allclose(values, expected, atol=1e-9)
        return
    _, _, exact_out = submit_and_query("fake_prog", progs, obs, **kw)
    assert len(exact_out) == len(out)
    stat, df = 0.0, 0
    for sampled, exact in zip(out, exact_out, strict=True):
        support = {k for k, p in exact.items() if p > 1e-12}
        assert set(sampled) <= support
        for k in support:
            stat += (SHOTS * sampled.get(k, 0.0) - SHOTS * exact[k]) ** 2 / (SHOTS * exact[k])
        df += len(support) - 1
    assert df == 0 or chi2.sf(stat, df) > 1e-6
    assert np.all(np.abs(values - expected) <= 6 * coeff_mass / np.sqrt(SHOTS))


# ---- every road equals the exact expectation ---------------------------------------------------------


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("road", ["per_term", "plain_list", "qwc"])
def test_roads_give_the_exact_expectation(mode, road):
    rng = np.random.default_rng(zlib.crc32(f"{mode}/{road}".encode()))
    n = 3
    progs = circuits(rng, 3, n)
    sums = [random_pauli_sum(rng, n, 5) for _ in range(2)]
    obs = sums[0] if road == "per_term" else sums
    u, r, out = submit_and_query(mode, progs, obs, use_qwc=(road == "qwc"))
    assert (u._qwc_group_infos is not None) == (road == "qwc")
    values = evaluate(m, road, u, r, out, obs)
    used = [obs] if road == "per_term" else obs
    expected = np.array([[exact_expectation(p, h) for h in used] for p in progs])
    mass = max(sum(abs(c) for c in h.values()) for h in used)
    check_sampled(mode, progs, obs, out, values, expected, mass, use_qwc=(road == "qwc"))


@pytest.mark.parametrize("mode", MODES)
def test_packed_sub_circuits_give_the_exact_expectation(mode):
    rng = np.random.default_rng(11)
    blocks = [[0, 1], [2, 3], [4]]
    S, n_obs = len(blocks), 2
    progs = packed_circuits(rng, 2, blocks)
    coeffs = [0.5, -1.25]
    words = [[random_word(rng, b, "XYZ", 1.0) for _ in range(n_obs)] for b in blocks]
    words[0][1] += " I4"      # an I factor on a wire of another sub-circuit: neither measured nor counted
    obs = [[{words[s][o]: coeffs[o]} for o in range(n_obs)] for s in range(S)]
    u, r, out = submit_and_query(mode, progs, obs, split=S)
    values = np.array(m.calc_split_circuits_exp_asyn_batched(out, r[2], r[1], u.reorg_hami(obs), S))
    expected = np.array([[coeffs[o] * exact_expectation(p, {words[s][o]: 1.0}) for s in range(S) for o in range(n_obs)]
                         for p in progs])
    check_sampled(mode, progs, obs, out, values, expected, max(map(abs, coeffs)), split=S)


@pytest.mark.parametrize("chip", ["full_amplitude", "TORVEN_M1"])
def test_real_chip_expectation_one_job_per_term(chip):
    rng = np.random.default_rng(5)
    qubits = [3, 1, 4]
    p = vorp.QProg()
    for q in range(5):
        p << vorp.RY(q, float(rng.normal()))
    random_circuit(rng, p, qubits)
    words = random_pauli_sum(rng, 3, 6)
    service = CirroService(TOKEN, seed=1)
    got = m.get_expectation_realchip(service, qubits, p, words, [0, 1, 2], SHOTS, chip, m.CirroOptions())
    renamed = {" ".join(f"{f[0]}{qubits[int(f[1:])]}" for f in w.split()): c for w, c in words.items()}
    want = exact_expectation(p, renamed)
    tol = 1e-9 if chip == "full_amplitude" else 6 * sum(map(abs, words.values())) / np.sqrt(SHOTS)
    assert abs(got - want) <= tol
    assert len(p) == len(vorp.QProg(p))   # the caller's program gained nothing


# ---- grouping ----------------------------------------------------------------------------------------

_MAT = {"X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1]), "I": np.eye(2)}


def _qubitwise_commute(p1, p2):
    for q in set(p1) | set(p2):
        a, b = _MAT[p1.get(q, "I")], _MAT[p2.get(q, "I")]
        if not np.allclose(a @ b, b @ a):
            return False
    return True


@pytest.mark.parametrize("seed", range(6))
def test_greedy_grouping_against_a_brute_force_commutation_test(seed):
    rng = np.random.default_rng(seed)
    items = [(s, w, c) for s in range(3)
             for w, c in m._split_single_pauli_morsk2style(random_pauli_sum(rng, 4, 8))]
    groups, identity = m._greedy_qwc_group(items)
    members = [t for g in groups for t in g]
    assert sorted(map(id, members + identity)) == sorted(map(id, items))
    assert all(all(v == "I" for v in t[1].values()) for t in identity)
    for gi, g in enumerate(groups):
        for a in g:
            assert all(_qubitwise_commute(a[1], b[1]) for b in g)
        # first fit: no member fits into an earlier group
        first = g[0]
        for earlier in groups[:gi]:
            assert not all(_qubitwise_commute(first[1], b[1]) for b in earlier if items.index(b) < items.index(first))
    for a, b in [(x[1], y[1]) for x in items for y in items]:
        assert m._are_qwc(a, b) == _qubitwise_commute(a, b)


def test_grouping_orders_of_the_two_groupers():
    terms = m._split_single_pauli_morsk2style({"Z0": 1.0, "X0 X1": 2.0, "Z0 Z1": 3.0, "Y2": 4.0, "": 5.0})
    words = [[sorted(t[0].items()) for t in g] for g in m.qwc_group_pauli_terms(terms)]
    assert words == [[[(0, "X"), (1, "X")], [(2, "Y")]], [[(0, "Z"), (1, "Z")], [(0, "Z")]], [[]]]
    groups, identity = m._greedy_qwc_group([(0,) + t for t in terms])
    assert [[t[2] for t in g] for g in groups] == [[1.0, 3.0, 4.0], [2.0]]
    assert [t[2] for t in identity] == [5.0]
    assert m.qwc_group_pauli_terms([]) == []


def test_merged_circuit_worked_example_and_program_form():
    group = [({1: "X", 0: "Z"}, 0.5), ({1: "X"}, 2.0), ({3: "Y"}, 1.0), ({0: "I", 2: "I"}, 9.0)]
    text, info = m.build_merged_qwc_circuit("QINIT 4\nCREG 4\n", [0, 1, 2, 3], [0, 1, 2, 3], group)
    assert text.split("\n")[2:] == ["H q[1]", "RX q[3],(1.5707963267948966)", "MEASURE q[0],c[0]",
                                    "MEASURE q[1],c[1]", "MEASURE q[3],c[3]", ""]
    assert info == [(0.5, [0, 1]), (2.0, [1]), (1.0, [2]), (9.0, [])]
    src = vorp.QProg() << vorp.X(2)
    prog, _ = m.build_merged_qwc_circuit(src, [0, 1, 2, 3], [0, 1, 2, 3], group)
    assert len(src) == 1 and convert_qprog_to_haldenir(prog).split("\n")[2:] == ["X q[2]"] + text.split("\n")[2:]


def test_grouped_batch_layout():
    hs = [{"Z0": 1.0, "X1": 2.0, "": 0.5}, {"Z0 Z1": 3.0, "I2": 0.25}, {"": 1.0}]
    circs = ["QINIT 3\nCREG 3\n", "QINIT 3\nCREG 3\nX q[0]\n"]
    progs, infos, ident, offsets = m._build_qwc_circuits_for_obs(hs, circs, [0, 1, 2], [0, 1, 2])
    assert len(progs) == len(infos) == 4 and ident == {0: 0.5, 1: 0.25, 2: 1.0}
    assert offsets == [[0], [1], [], [2], [3], []]   # Z0 and X1 share a group, Z0 Z1 has its own
    assert m._build_qwc_circuits_for_obs([], circs, [0], [0]) == ([], [], {}, [])


# ---- submission and query ------------------------------------------------------------------------


def test_task_groups_and_ids(capsys):
    u = m.VORP_CIRRO_UTILS(shots=0)
    u.update_submit_json({"print_ir": False})
    u.print_query_info = True
    u.set_test_cirro_fake(True)
    progs = [vorp.QProg() << vorp.X(0) << vorp.measure(0, 0) for _ in range(450)]
    ids, coffs, offsets = u.submit_task_asyn_batched_cirro(None, progs)
    assert [i.split("_")[1] for i in ids] == ["200", "200", "50"] and coffs == offsets == []
    assert all(re.fullmatch(r"[0-9a-f-]{36}_\d+", i) for i in ids)
    assert capsys.readouterr().out.count("submit a batched circuits len: ") == 3
    out = u.query_by_taskid_sync_batched_cirro(None, ids)
    assert len(out) == 450 and out[0] == {"0": 0.0, "1": 1.0}
    single = u.submit_task_qvm(vorp.CPUQVM(), progs[0])[0]
    assert len(single) == 1 and len(u._cached_qprogs) == 1
    with pytest.raises(KeyError):
        u.query_by_taskid_qvm(vorp.CPUQVM(), ids)


@pytest.mark.parametrize("mode", ["qvm", "fake_prog", "cloud_exact"])
@pytest.mark.parametrize("obs", [None, {"Z0": 1.0, "Z1": 0.5}])
def test_a_program_changed_after_its_submission_runs_as_submitted(mode, obs):
    # the local roads kept the submitted program objects and the caller's list until the query: a
    # program appended to after its submission ran with the new gates (X(0) swapped the outcomes of
    # qubit 0), where the cloud runs what it was sent
    def program():
        return vorp.QProg() << vorp.RY(0, 0.7) << vorp.RY(1, 1.3)

    _, _, want = submit_and_query(mode, [program()], obs)
    u = m.VORP_CIRRO_UTILS(shots=0)
    progs = [program()]
    if mode == "qvm":
        machine = vorp.CPUQVM()
        ids = u.submit_task_qvm(machine, progs, 0, obs)[0]
    elif mode == "fake_prog":
        u.set_test_cirro_fake(True)
        ids = u.submit_task_asyn_batched_cirro(None, progs, 0, obs)[0]
    else:
        u.update_submit_json({"chip_id": "full_amplitude"})
        ids = u.submit_task_asyn_batched_cirro(CirroService(TOKEN, seed=7).backend("full_amplitude"), progs, 0, obs)[0]
    progs[0] << vorp.X(0)
    progs.append(program() << vorp.X(1))
    got = u.query_by_taskid_qvm(machine, ids) if mode == "qvm" else u.query_by_taskid_sync_batched_cirro(None, ids)
    assert got == want


@pytest.mark.parametrize("size", [0, -3, None, "10"])
def test_group_size_below_one_is_refused(size):
    u = m.VORP_CIRRO_UTILS()
    u.default_task_group_size = size
    with pytest.raises(ValueError, match="default_task_group_size"):
        u.submit_task_qvm(vorp.CPUQVM(), [vorp.QProg() << vorp.X(0)])


def test_amplitude_chips_force_one_circuit_per_task():
    u = m.VORP_CIRRO_UTILS()
    u.update_submit_json({"chip_id": "full_amplitude", "default_task_group_size": 50, "timeout": 5,
                          "is_optimization": False, "test_cirro_fake": True})
    assert (u.default_task_group_size, u.timeout, u.is_optimization, u.total_timeout) == (1, 1, True, 60)
    u.default_task_group_size = 7
    u.update_submit_json({})
    assert u.default_task_group_size == 1


@pytest.mark.parametrize("obs", [[], {}])
def test_empty_observables_are_refused(obs):
    u = m.VORP_CIRRO_UTILS()
    u._cached_qprogs = {"kept": []}
    for submit in (u.submit_task_qvm, u.submit_task_asyn_batched_cirro):
        with pytest.raises(ValueError, match="not use empty pauli_str_dict"):
            submit(None, [vorp.QProg() << vorp.X(0)], 10, obs)
    assert u._cached_qprogs == {"kept": []}


def test_local_submission_refuses_texts_and_odd_batches():
    u = m.VORP_CIRRO_UTILS()
    with pytest.raises(ValueError, match=re.escape("Input is not a valid [Qprog].")):
        u.submit_task_qvm(vorp.CPUQVM(), ["QINIT 1\nCREG 1\n"])
    with pytest.raises(TypeError, match="circuits must be"):
        u.submit_task_qvm(vorp.CPUQVM(), "QINIT 1\nCREG 1\n")
    with pytest.raises(TypeError, match="Argument 'circuits' has incorrect type"):
        u.insert_circuits_with_obs(None, (vorp.QProg(),), hamiltonian={"Z0": 1})


class _Backend:
    def __init__(self, job=None, error=None):
        self.job, self.error, self.calls = job, error, []

    def run(self, progs, shots, options):
        self.calls.append((progs, shots, options))
        if self.error:
            raise self.error
        return self.job


def test_cloud_submission_passes_options_and_wraps_errors(capsys):
    u = m.VORP_CIRRO_UTILS()
    u.update_submit_json({"is_amend": False, "set_specified_block": [3, 4]})
    b = _Backend(job="job")
    assert u.submit_task_asyn_batched_cirro(b, ["QINIT 1\nCREG 1\nX q[0]\n"], 5)[0] == ["job"]
    progs, shots, opt = b.calls[0]
    assert isinstance(progs[0], vorp.QProg) and shots == 5
    assert (opt.amend, opt.mapping, opt.optimization, opt.specified_block) == (False, True, True, [3, 4])
    assert "self.set_specified_block [3, 4]" in capsys.readouterr().out
    with pytest.raises(RuntimeError) as e:
        u.submit_task_asyn_batched_cirro(_Backend(error=ValueError("chip busy")), [vorp.QProg()], 5)
    assert str(e.value) == "pymorsk3 error: chip busy" and isinstance(e.value.__cause__, ValueError)


class _Job:
    def __init__(self, statuses, probs=None, error="calibration lost"):
        self.statuses, self.probs, self.error, self.polls = list(statuses), probs, error, 0

    def status(self):
        self.polls += 1
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]

    def result(self):
        if self.probs is None:
            raise RuntimeError(self.error)
        return self

    def get_probs_list(self):
        return self.probs


@pytest.fixture
def sleeps(monkeypatch):
    calls = []
    monkeypatch.setattr(m.time, "sleep", calls.append)
    return calls


def test_polling_budget_and_terminal_failures(sleeps):
    u = m.VORP_CIRRO_UTILS()
    done = _Job([JobStatus.RUNNING, JobStatus.RUNNING, JobStatus.FINISHED], probs=[{"0": 1.0}, {"1": 1.0}])
    assert u.query_by_taskid_sync_batched_cirro(None, [done]) == [{"0": 1.0}, {"1": 1.0}]
    assert done.polls == 3 and sleeps == [1, 1]
    sleeps.clear()
    never = _Job([JobStatus.RUNNING])
    with pytest.raises(RuntimeError, match="exceed total_timeout: 60$"):
        u.query_by_taskid_sync_batched_cirro(None, [never])
    assert never.polls == 60 and len(sleeps) == 60
    sleeps.clear()
    for status in (JobStatus.FAILED, JobStatus.CANCELLED):
        failed = _Job([JobStatus.RUNNING, status])
        with pytest.raises(RuntimeError, match="ended with status .*: calibration lost"):
            u.query_by_taskid_sync_batched_cirro(None, [failed])
        assert failed.polls == 2
    assert len(sleeps) == 2
    service = CirroService(TOKEN, fail_jobs=True)
    job = u.submit_task_asyn_batched_cirro(service.backend(), [vorp.QProg() << vorp.measure(0, 0)], 10)[0]
    with pytest.raises(RuntimeError, match="cirro job failed") as e:
        u.query_by_taskid_sync_batched_cirro(None, job)
    assert TOKEN not in str(e.value)


@pytest.mark.parametrize("timeout, total, expected_sleeps", [
    (1e30, 60, [60]),                        # an interval past the budget stops at the budget
    (10 ** 30, 5, [5]),                      # an int past int64 likewise
    (7, 60, [7] * 8 + [4]),                  # the last pause is cut at what is left of the budget
    (1, 0, [0]),                             # no budget: one poll, one (empty) pause, then the error
    (float("inf"), 30, [30]),
])
def test_polling_pauses_never_outlast_the_budget(sleeps, timeout, total, expected_sleeps):
    u = m.VORP_CIRRO_UTILS()
    u.update_query_json({"timeout": timeout, "total_timeout": total})
    with pytest.raises(RuntimeError, match="exceed total_timeout"):
        u.query_by_taskid_sync_batched_cirro(None, [_Job([JobStatus.RUNNING])])
    assert sleeps == expected_sleeps


def test_polling_without_a_budget_polls_at_the_longest_sleep(sleeps):
    # never one sleep longer than the clock takes, and without a budget the polls go on
    u = m.VORP_CIRRO_UTILS()
    u.update_query_json({"timeout": float("inf"), "total_timeout": float("inf")})
    done = _Job([JobStatus.RUNNING, JobStatus.FINISHED], probs=[{"0": 1.0}])
    assert u.query_by_taskid_sync_batched_cirro(None, [done]) == [{"0": 1.0}]
    u.update_query_json({"timeout": 10 ** 400})
    done = _Job([JobStatus.RUNNING, JobStatus.RUNNING, JobStatus.FINISHED], probs=[{"1": 1.0}])
    assert u.query_by_taskid_sync_batched_cirro(None, [done]) == [{"1": 1.0}]
    assert sleeps == [1e6] * 3


@pytest.mark.parametrize("settings, error, message", [
    ({"timeout": 0}, ValueError, "timeout is 0 while total_timeout is 60: the job would be polled without end"),
    ({"timeout": -1}, ValueError, "timeout must not be negative, got -1"),
    ({"timeout": float("nan")}, ValueError, "timeout must not be NaN"),
    # the waited time's sum would stop growing short of the budget (at 0.0625 s for this interval)
    ({"timeout": 1e-17}, ValueError, "timeout 1e-17 is too small to count against total_timeout 60: the job would "
                                     "be polled without end"),
    ({"timeout": 2e-13, "total_timeout": 1e4}, ValueError, "timeout 2e-13 is too small to count against"),
    ({"total_timeout": float("nan")}, ValueError, "total_timeout must not be NaN"),
    ({"timeout": "5"}, TypeError, "timeout must be a number of seconds, got str"),
    ({"total_timeout": None}, TypeError, "total_timeout must be a number of seconds, got NoneType"),
])
def test_polling_settings_that_would_never_end_are_refused(sleeps, settings, error, message):
    u = m.VORP_CIRRO_UTILS()
    u.update_query_json(settings)
    # finishes late, so that a counter that never reaches the budget shows as a result, not a hang
    late = _Job([JobStatus.RUNNING] * 500 + [JobStatus.FINISHED], probs=[{"0": 1.0}])
    with pytest.raises(error, match=re.escape(message)):
        u.query_by_taskid_sync_batched_cirro(None, [late])
    assert late.polls == 1 and sleeps == []
    # a job finished at its first poll needs no pause, whatever the settings
    done = _Job([JobStatus.FINISHED], probs=[{"0": 1.0}])
    assert u.query_by_taskid_sync_batched_cirro(None, [done]) == [{"0": 1.0}]


def test_query_follows_the_kind_of_handle(sleeps):
    prog = vorp.QProg() << vorp.H(0) << vorp.measure(0, 0)
    u = m.VORP_CIRRO_UTILS(shots=0)
    u.set_test_cirro_fake(True)
    ids = u.submit_task_asyn_batched_cirro(None, [prog])[0]
    u.set_test_cirro_fake(False)
    assert u.query_by_taskid_sync_batched_cirro(None, ids) == [pytest.approx({"0": 0.5, "1": 0.5})]
    service = CirroService(TOKEN, seed=0, polls_before_finish=2)
    jobs = u.submit_task_asyn_batched_cirro(service.backend("full_amplitude"), [prog])[0]
    u.set_test_cirro_fake(True)
    assert u.query_by_taskid_sync_batched_cirro(None, jobs) == [pytest.approx({"0": 0.5, "1": 0.5})]
    assert len(sleeps) == 2


def test_fake_results_are_exact_and_warn_once(recwarn):
    m.gen_fake_result.__dict__.pop("_shots_warned", None)
    prog = vorp.QProg() << vorp.X(2) << vorp.measure(2, 2) << vorp.measure(0, 0)
    assert m.gen_fake_result(vorp.CPUQVM(), prog, 0) == {"00": 0.0, "01": 0.0, "10": 1.0, "11": 0.0}
    assert len(recwarn) == 0
    m.gen_fake_result(vorp.CPUQVM(), prog, 1000)
    m.gen_fake_result(vorp.CPUQVM(), prog, 5)
    assert [str(w.message) for w in recwarn] == ["shots is be set 0 to get theoretical result."]
    bare = vorp.QProg() << vorp.X(1)
    assert m.gen_fake_result(vorp.CPUQVM(), bare, 0) == {"00": 0.0, "01": 0.0, "10": 1.0, "11": 0.0}
    twice = vorp.QProg() << vorp.X(0) << vorp.measure(0, 0) << vorp.measure(0, 0)
    assert m.gen_fake_result(vorp.CPUQVM(), twice, 0) == {"0": 0.0, "1": 1.0}


# ---- measurement circuits ------------------------------------------------------------------------


def test_plain_and_split_expansion_layout():
    u = m.VORP_CIRRO_UTILS()
    c = ["QINIT 4\nCREG 2\n", "QINIT 4\nCREG 2\n"]
    progs, coffs, offsets = u.insert_circuits_with_obs(None, c, hamiltonian=[{"Z0": 1.0, "X1": 0.5}, {"Y0": 2.0}])
    assert coffs == [1.0, 0.5, 2.0] * 2 and offsets == [[0, 1], [2], [3, 4], [5]]
    assert progs[1].endswith("H q[1]\nMEASURE q[1], c[1]\n")
    obs = [[{"Z0": 1.0}, {"X0": 1.0}], [{"Z1": 1.0}, {"X1": 1.0}]]
    progs, coffs, offsets = u.insert_circuits_with_obs(None, c, hamiltonian=obs, sub_spilt_size=2)
    assert offsets == [[0], [1], [2], [3]] and u._qwc_group_infos is None
    assert progs[2].endswith("H q[0]\nH q[1]\nMEASURE q[0], c[0]\nMEASURE q[1], c[1]\n")
    progs, _, _ = u.insert_circuits_with_obs(None, c[:1], hamiltonian=[[{"X0": 1.0}], [{"I0 Z1": 1.0}]],
                                             sub_spilt_size=2)
    assert progs[0].endswith("H q[0]\nMEASURE q[0], c[0]\nMEASURE q[1], c[1]\n")   # I0 does not undo X0
    bad = [
        ([[{"Z0": 1.0}], [{"Z1": 0.5}]], ValueError, "not same coeff"),
        ([[{"Z0": 1.0}], [{"Z1": 1.0, "Y1": 1.0}]], AssertionError, "not support pauli sum"),
        ([[{"Z0": 1.0}]] * 3, AssertionError, "len\\(hamiltonian\\) == sub_spilt_size"),
    ]
    for h, kind, msg in bad:
        with pytest.raises(kind, match=msg):
            u.insert_circuits_with_obs(None, c, hamiltonian=h, sub_spilt_size=2)


def test_term_circuits_text_program_and_errors():
    text = "QINIT 6\nCREG 2\n"
    circs, coffs = m.get_cir_and_coffs_with_hami_obs(text, [3, 5], [0, 1], {"X0 Y1": 0.25, "I1 I0": 3.0, "": 1.0})
    # a word of I factors is no identity term here: the user's circuit alone, with its coefficient
    assert coffs == [0.25, 3.0] and circs[1] == text
    assert circs[0] == text + "H q[3]\nRX q[5],(1.5707963267948966)\nMEASURE q[3], c[0]\nMEASURE q[5], c[1]\n"
    circs, coffs = m.get_cir_and_coffs_with_hami_obs(vorp.QProg() << vorp.H(0), [0], [0], {"I0": 2.0})
    assert coffs == [2.0] and convert_qprog_to_haldenir(circs[0]).endswith("H q[0]\n")
    prog = vorp.QProg() << vorp.X(0)
    circs, _ = m.get_cir_and_coffs_with_hami_obs(prog, [0, 1, 2], [0, 1, 2], {"Z0 I2": 1.0})
    assert len(prog) == 1 and convert_qprog_to_haldenir(circs[0]).endswith("X q[0]\nMEASURE q[0],c[0]\n")
    with pytest.raises(ValueError) as e:
        m.get_cir_and_coffs_with_hami_obs(prog, [0, 1], [0, 1], {"Z0 I3": 1.0})
    assert str(e.value).startswith("pauli_str_dict includes Pauli term qubit index 3 out of range for "
                                   "qubit_list of length 2 from vorp.QProgQINIT")


@pytest.mark.parametrize("word, error", [("z0", "letter 'z'"), ("Q1", "letter 'Q'"), ("Z-1", "negative"),
                                         ("Z", "invalid literal"), ("X1.0", "invalid literal")])
def test_pauli_words_are_validated(word, error):
    with pytest.raises(ValueError, match=error):
        m._split_single_pauli_morsk2style({word: 1.0})


def test_pauli_word_parsing_and_identity_terms():
    terms = m._split_single_pauli_morsk2style({" X3\tY1 ": 2, "Z0 X0": "0.5", "": 0.5, " ": 0.25, "I0 I4": 1.0})
    assert terms[0] == ({3: "X", 1: "Y"}, 2.0) and list(terms[0][0]) == [3, 1]
    assert terms[1] == ({0: "X"}, 0.5)
    assert m.add_empty_pauli_coeff(terms) == 0.75 and m.add_empty_pauli_coeff(terms[4:]) == 0
    assert m.add_empty_pauli_coeff(terms[:2]) == 0
    with pytest.raises(ValueError, match="not support empty pauli operator"):
        m._check_empty_pauli(terms, 2)
    assert m._check_empty_pauli(terms, 1) is None


def test_text_inspection():
    assert m.get_qc_number_from_ir("CREG 2\nH q[0]\nQINIT\t4\nQINIT 7\n") == (4, 2)
    for text, missing in [("CREG 2\n", "no QINIT declaration"), ("QINIT 2\n", "no CREG declaration"),
                          ("QINIT4\nCREG_2\n", "no QINIT and no CREG")]:
        with pytest.raises(ValueError, match=missing):
            m.get_qc_number_from_ir(text)
    text = "QINIT 3\r\nCREG 3\r\nMEASURE q[0],c[0]\r\nMEASURE q[1], c[1]\nMEASURE q[2],c2\nmeasure q[2],c[2]\n"
    assert m.get_measure_number_from_ir(text) == 3 and m.get_measure_number_from_ir("") == 0
    prog = convert_haldenir_string_to_qprog(text.replace("c2", "c[2]").replace("measure q[2],c[2]\n", ""))
    assert m.get_measure_number_from_qprog_or_ir(prog) == 3 == m.get_measure_number_from_qprog(prog)
    assert m.get_qc_number_from_ir_or_qprog(prog) == (3, 3)
    appended = m.get_one_expectation_component_prog("QINIT 2\nCREG 2\n", [1], [0])
    assert m.get_measure_number_from_ir(appended) == 1 and appended.endswith("MEASURE q[1], c[0]\n")


# ---- post-processing -----------------------------------------------------------------------------


def test_probability_helpers():
    assert [m.parity_check(k) for k in (0, 1, 2, 3, 5, 7, -1, -3)] == [0, 1, 1, 0, 0, 1, 1, 0]
    assert m._parse_result_dict_fun({"01": 0.25, "10": 0.75}, 2) == [0, 0.25, 0.75, 0]
    assert m._parse_result_dict_fun({"1": 1.0}, 2) == [0, 0, 0, 0]
    assert m._get_measure_num({"0110": 1, "1": 2}) == 4 and m._get_measure_num({}) == -100
    got = m.compute_grouped_expectations([[0.5, 0.125], [0.25, 0.125]],
                                         [(1.0, [0]), (1.0, [1]), (2.0, [0, 1]), (3.0, [])])
    np.testing.assert_allclose(got, [0.5, 0.25, 0.5, 3.0])
    assert m.calc_vantorel_asyn_batched([{"01": 1.0}, {}]) == [[0, 1.0, 0, 0], [0, 0, 0, 0]]
    with pytest.raises(ValueError, match="not same measure qubits number."):
        m.calc_vantorel_asyn_batched([{"01": 1.0}, {"1": 1.0}])


def test_expectation_post_processors():
    assert m.calc_exp_asyn_batched([{"0": 0.75, "1": 0.25}], [[0], []], [0.5], {"Z0": 1.0, "": 0.2}) == \
        pytest.approx([0.45, 0.2])
    assert m.calc_exp_asyn_batched([{"00": 0.5, "01": 0.25, "11": 0.25}], [[0]], [1.0], {"Z0 Z1": 1}) == [0.5]
    for size in (2, 0):
        with pytest.raises(RuntimeError, match="not supported!"):
            m.calc_exp_asyn_batched([], [], [], {"Z0": 1.0}, size)
    infos = [{"term_info": [(2.0, []), (1.0, [0])], "mapping": [(0, {0: "I"}, 2.0), (1, {0: "Z"}, 1.0)]},
             {"term_info": [], "mapping": []}]
    assert m.calc_exp_asyn_batched_qwc([{}, None], [[0, 1], [0]], infos, {1: 0.5}, 2) == [2.0, 0.5]
    assert m.calc_exp_asyn_batched_qwc([{"0": 0.25, "1": 0.75}], [[0], [0]], infos, {}, 2) == [2.0, -0.5]


def test_split_post_processing_worked_example():
    # one observable, sub-circuits {Z0} and {Z2 Z3}: key characters belong to indices 3, 2, 0
    probs = {format(i, "03b"): p for i, p in enumerate([0.1, 0.2, 0.05, 0.15, 0.1, 0.1, 0.2, 0.1])}
    rows = m.calc_split_circuits_exp_asyn_batched([probs], [[0]], [2.0], [[{"Z0": 9.0}, {"Z2 Z3 I1": 9.0}]], 2)
    third = sum(p * (-1) ** int(k[2]) for k, p in probs.items())
    first_two = sum(p * (-1) ** (int(k[0]) + int(k[1])) for k, p in probs.items())
    assert rows == [pytest.approx([2 * third, 2 * first_two])]
    with pytest.raises(ValueError, match="can not have same index of pauli."):
        m.calc_split_circuits_exp_asyn_batched([probs], [[0]], [1.0], [[{"Z0": 1}, {"X0": 1}]], 2)


def test_reorg_hami():
    u = m.VORP_CIRRO_UTILS()
    d = {"Z0": 1}
    assert u.reorg_hami(d) is d
    u.update_query_json({"sub_circuits_split_size": 2})
    assert u.reorg_hami([["a", "b", "c"], ["d", "e", "f"]]) == [["a", "d"], ["b", "e"], ["c", "f"]]
    assert u.reorg_hami([["a", "b", "c"], ["d"]]) == [["a", "d"]] and u.reorg_hami([]) == []
    with pytest.raises(AssertionError, match="isinstance"):
        u.reorg_hami(d)
    with pytest.raises(ValueError, match="Not valid pauli_str_dict"):
        u.reorg_hami([1, 2])


def test_defaults():
    u = m.VORP_CIRRO_UTILS()
    assert (u.shots, u.default_task_group_size, u.timeout, u.total_timeout, u.sub_circuits_split_size) == \
        (100, 200, 1, 60, 1)
    assert (u.chip_id, u.hacky_measure_nums, u.use_qwc, u.test_cirro_fake, u._qwc_group_infos) == \
        ("TORVEN_M1", -1, True, False, None)
    u.set_hacky_measure_nums("x")
    assert u.get_hacky_measure_nums() == "x" and u.get_test_cirro_fake() is False


def test_adjoint_runner_gets_inputs_then_weights():
    from pymorsk3.vbrelvic import VBrelvic

    def circuit(x, w):
        vc = VBrelvic(2, 4)
        vc << vorp.RX(0, vc.param(0)) << vorp.RY(1, vc.param(1)) << vorp.CNOT(0, 1)
        return vc << vorp.RZ(1, vc.param(2)) << vorp.RY(0, vc.param(3))

    x, w = np.array([0.3, -0.7]), np.array([1.1, 0.4])
    obs = [{"Z0": 1.0}, {"Z1 X0": 0.5}]
    expectations, grads = m.vorp3_vqc_run(x, w, obs, circuit)

    def value(v, o):
        p = (vorp.QProg() << vorp.RX(0, v[0]) << vorp.RY(1, v[1]) << vorp.CNOT(0, 1) << vorp.RZ(1, v[2])
             << vorp.RY(0, v[3]))
        return exact_expectation(p, o)

    v = np.concatenate([x, w])
    for o, e, g in zip(obs, expectations, grads, strict=False):
        assert e == pytest.approx(value(v, o))
        fd = [(value(v + d, o) - value(v - d, o)) / 2e-6 for d in np.eye(4) * 1e-6]
        np.testing.assert_allclose(g, fd, atol=1e-6)
    assert m.vorp3_vqc_run(x, w, [], None) == ([], [])


def test_real_chip_identity_words_run_no_job():
    class NoJobs:
        def backend(self, qtype):
            raise AssertionError("no job expected")

    words = {"": 0.5, "I0 I2": 2.0, " ": 0.25}
    assert m.get_expectation_realchip(NoJobs(), [0, 1, 2], vorp.QProg(), words, [0, 1, 2]) == 2.75
    assert m.get_expectation_realchip(NoJobs(), [0], vorp.QProg(), {}, [0]) == 0
    service = CirroService(TOKEN, seed=2)
    with pytest.raises(AssertionError):
        m.get_one_expectation_component(service, vorp.QProg() << vorp.X(0), [0], [0])
