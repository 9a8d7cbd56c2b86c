import re
import subprocess
import sys

import numpy as np
import pytest

import pymorsk as pm
import pymorsk3.core as vorp

import pytavlo.qnn.mossaly as m2
import pytavlo.qnn.vorp3.mossaly as m3
from tests.qnn.mossaly_cases import evaluate, exact_expectation, random_circuit, random_pauli_sum, random_word

TOKEN = "v2-test-token-42"


def v2_programs(rng, machine, k, blocks):
    """Programs built on a version-2 machine's qubits, one independent sub-circuit per block."""
    q = machine.qAlloc_many(sum(len(b) for b in blocks))
    machine.cAlloc_many(len(q))
    out = []
    for _ in range(k):
        p = pm.QProg()
        for block in blocks:
            for i in block:
                p << pm.RY(q[i], float(rng.normal()))
            random_circuit(rng, p, [q[i] for i in block])
        out.append(p)
    return out


def run_v2(mode, machine, items, obs, split=1, use_qwc=None):
    u = m2.VORP_CIRRO_UTILS(shots=0)
    u.update_query_json({"sub_circuits_split_size": split})
    if mode == "cpuqvm":
        r = u.submit_task_cpuqvm(machine, items, 0, obs, use_qwc=use_qwc)
        return u, r, u.query_by_taskid_cpuqvm(machine, r[0])
    if mode == "fake":
        u.update_submit_json({"test_cirro_fake": True})
    else:
        u.update_submit_json({"chip_id": "full_amplitude"})
    r = u.submit_task_asyn_batched_cirro(machine, items, 100, obs, use_qwc=use_qwc)
    return u, r, u.query_by_taskid_sync_batched_cirro(machine, r[0])


def make_machine(mode):
    if mode == "cpuqvm":
        m = pm.CPUQVM()
        m.init_qvm()
    else:
        m = pm.Cirro()
        m.set_configure(72, 72)
        m.init_qvm(TOKEN, True)
    return m


@pytest.mark.parametrize("mode", ["cpuqvm", "fake", "cloud"])
@pytest.mark.parametrize("road", ["per_term", "plain_list", "qwc"])
def test_v2_roads_give_the_exact_expectation(mode, road):
    rng = np.random.default_rng(len(mode) * 10 + len(road))
    machine = make_machine(mode)
    progs = v2_programs(rng, machine, 3, [[0, 1, 2]])
    items = [progs[0], pm.convert_qprog_to_haldenir(progs[1], machine), progs[2]]   # programs and texts
    sums = [random_pauli_sum(rng, 3, 5) for _ in range(2)]
    obs = sums[0] if road == "per_term" else sums
    u, r, out = run_v2(mode, machine, items, obs, use_qwc=(road == "qwc"))
    values = evaluate(m2, road, u, r, out, obs)
    used = [obs] if road == "per_term" else obs
    np.testing.assert_allclose(values, [[exact_expectation(p, h) for h in used] for p in progs], atol=1e-9)


@pytest.mark.parametrize("mode", ["cpuqvm", "fake", "cloud"])
def test_v2_packed_sub_circuits(mode):
    rng = np.random.default_rng(3)
    machine = make_machine(mode)
    blocks = [[0, 1], [2]]
    progs = v2_programs(rng, machine, 2, blocks)
    words = [[random_word(rng, b, "XYZ", 1.0) for _ in range(2)] for b in blocks]
    obs = [[{words[s][o]: 0.5 * (o + 1)} for o in range(2)] for s in range(2)]
    u, r, out = run_v2(mode, machine, progs, obs, split=2)
    rows = m2.calc_split_circuits_exp_asyn_batched(out, r[2], r[1], u.reorg_hami(obs), 2)
    want = [[0.5 * (o + 1) * exact_expectation(p, {words[s][o]: 1.0}) for s in range(2) for o in range(2)]
            for p in progs]
    np.testing.assert_allclose(rows, want, atol=1e-9)


@pytest.mark.parametrize("mode", ["cpuqvm", "fake", "cloud"])
def test_v2_program_changed_after_its_submission_runs_as_submitted(mode):
    # the local roads ran the program object as it stood at the query (an X appended after the
    # submission swapped the outcomes of qubit 0); the cloud runs what it was sent
    machine = make_machine(mode)
    q = machine.qAlloc_many(2)

    def program():
        return pm.QProg() << pm.RY(q[0], 0.7) << pm.RY(q[1], 1.3)

    want = run_v2(mode, machine, [program()], None)[2]
    u = m2.VORP_CIRRO_UTILS(shots=0)
    prog = program()
    if mode == "cpuqvm":
        ids = u.submit_task_cpuqvm(machine, [prog])[0]
    else:
        u.update_submit_json({"test_cirro_fake": True} if mode == "fake" else {"chip_id": "full_amplitude"})
        ids = u.submit_task_asyn_batched_cirro(machine, [prog], 100)[0]
    prog << pm.X(q[0])
    got = u.query_by_taskid_cpuqvm(machine, ids) if mode == "cpuqvm" else u.query_by_taskid_sync_batched_cirro(machine,
                                                                                                              ids)
    assert got == want


def test_v2_runner_refuses_other_kinds_and_unstarted_cloud():
    u = m2.VORP_CIRRO_UTILS()
    with pytest.raises(ValueError, match=re.escape("Input is not a valid [Qprog].")):
        u.submit_task_cpuqvm(pm.CPUQVM(), [vorp.QProg() << vorp.X(0)])     # a version-3 program
    with pytest.raises(RuntimeError, match="^pymorsk3 error: the Cirro machine is not started"):
        u.submit_task_asyn_batched_cirro(pm.Cirro(), [pm.QProg() << pm.X(0)])
    assert m2.VORP_CIRRO_UTILS is not m3.VORP_CIRRO_UTILS and m2.calc_exp_asyn_batched is m3.calc_exp_asyn_batched


def test_v2_fake_results_over_measured_bits_or_all_qubits():
    machine = pm.CPUQVM()
    q = machine.qAlloc_many(3)
    c = machine.cAlloc_many(3)
    prog = pm.QProg() << pm.X(q[2]) << pm.Measure(q[2], c[2])
    assert m2.gen_fake_result(machine, prog, 0) == {"0": 0.0, "1": 1.0}
    bare = pm.QProg() << pm.X(q[0])
    assert m2.gen_fake_result(machine, bare, 0) == {format(i, "03b"): float(i == 1) for i in range(8)}


def test_v2_result_lists():
    probs = {"00": 0.1, "01": 0.2, "10": 0.3, "11": 0.4}    # highest measured qubit leftmost
    assert m2._parse_dict_fun(probs, 2) == [0.1, 0.2, 0.3, 0.4]
    assert m2.reverse_output_idx(probs, 2, True) == [0.1, 0.3, 0.2, 0.4]
    assert m2.reverse_output_idx(probs, 2, False) == [0.1, 0.2, 0.3, 0.4]
    assert m2.reverse_output_idx({"0": 0.25, "1": 0.75}, 1) == [0.25, 0.75]
    assert m2.hex_to_binary("0x5", 4) == "0101" == m3.hex_to_binary("5", 4)
    assert m2.remapping({"0x1": 0.25, "1": 0.25, "0x2": 0.5}, 2) == {"01": 0.5, "10": 0.5}


def test_modules_load_without_the_v2_sdk_and_in_either_order():
    for first, second in [("pytavlo.qnn.mossaly", "pytavlo.qnn.vorp3.mossaly"),
                          ("pytavlo.qnn.vorp3.mossaly", "pytavlo.qnn.mossaly")]:
        code = (f"import sys, {first}, {second}; import pytavlo.qnn.vorp3 as pkg; "
                "assert 'pymorsk' not in sys.modules; "
                "assert sys.modules['pytavlo.qnn.vorp3.mossaly'].remapping "
                "is sys.modules['pytavlo.qnn.mossaly'].remapping")
        subprocess.run([sys.executable, "-c", code], check=True)
    light = "import sys, pytavlo.qnn.vorp3; assert 'pymorsk3' not in sys.modules"
    subprocess.run([sys.executable, "-c", light], check=True)
