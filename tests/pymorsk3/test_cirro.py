import re

import pytest

from pymorsk3 import core as v
from pymorsk3 import cirro
from pymorsk3.cirro import CirroOptions, CirroService, JobStatus
from pymorsk3.intermediate_compiler import convert_qprog_to_haldenir


def bell(measure=True):
    p = v.QProg() << v.H(0) << v.CNOT(0, 1)
    if measure:
        p << v.measure([0, 1], [0, 1])
    return p


def test_job_ids_are_deterministic_and_polling_is_configurable():
    s = CirroService("tok", seed=1, polls_before_finish=3)
    b = s.backend("TORVEN_M1")
    assert s.backend("TORVEN_M1") is b
    j1, j2 = b.run([bell()], 100), b.run(bell(), 100)
    m1 = re.fullmatch(r"TORVEN_M1-(\d{4})-(\d{8})", j1.job_id())
    assert m1 and int(m1.group(2)) == 1 and j2.job_id().endswith("-00000002")
    assert j2.job_id().split("-")[1] == m1.group(1)
    assert [j1.status() for _ in range(5)] == [JobStatus.RUNNING] * 3 + [JobStatus.FINISHED] * 2
    assert j2.result().get_probs_list()[0]       # result() waits: the job is now finished
    assert j2.status() == JobStatus.FINISHED
    # same service seed, same job counter -> same sampled result, whatever the polling
    t = CirroService("tok", seed=1)
    assert t.backend().run([bell()], 100).result().get_probs_list() == j1.result().get_probs_list()


def test_a_negative_seed_is_refused_by_the_service_not_by_each_run():
    with pytest.raises(ValueError, match="seed must be a non-negative integer, got -1"):
        CirroService("tok", seed=-1)


def test_counts_are_refused_by_name_beyond_64_bits():
    b = CirroService("tok", seed=4).backend()
    counts = b.run(bell(), 2**63 - 1).result().get_countss()
    assert sum(counts.values()) == 2**63 - 1 and set(counts) <= {"00", "11"}
    for call, text in [(lambda: b.run(bell(), 2**63), r"shots must be below 2\*\*63, got 9223372036854775808"),
                       (lambda: v.CPUQVM(seed=0).run(bell(), 2**64), r"shots must be below 2\*\*63"),
                       (lambda: CirroService("tok", polls_before_finish=-1),
                        "polls_before_finish must be non-negative, got -1")]:
        with pytest.raises(ValueError, match=text):
            call()


def test_failed_jobs_stay_failed():
    j = CirroService("tok", fail_jobs=True).backend().run(bell(), 10)
    assert [j.status() for _ in range(4)] == [JobStatus.FAILED] * 4
    with pytest.raises(RuntimeError, match="cirro job failed"):
        j.result()


def test_results_keep_submission_order():
    b = CirroService("tok", seed=2).backend("TORVEN_M1")
    progs = []
    for i in range(450):
        p = v.QProg()
        for k in range(3):
            if (i >> k) & 1:
                p << v.X(k)
        progs.append(p << v.measure([0, 1, 2], [0, 1, 2]))
    jobs = [b.run(progs[i:i + 150], 50, CirroOptions()) for i in (0, 150, 300)]
    probs = [d for j in jobs for d in j.result().get_probs_list()]
    assert [list(d) for d in probs] == [[format(i % 8, "03b")] for i in range(450)]
    assert all(d[format(i % 8, "03b")] == 1.0 for i, d in enumerate(probs))


def test_chips_and_run_forms():
    s = CirroService("tok", seed=3)
    assert set(s.backends()) == {"TORVEN_M1", "full_amplitude", "partial_amplitude", "single_amplitude"}
    full = s.backend("full_amplitude").run(bell(), 1000)
    assert full.result().get_probs_list()[0] == pytest.approx({"00": 0.5, "01": 0, "10": 0, "11": 0.5})
    # no measurement: reported over all qubits; a text is parsed
    d = s.backend("full_amplitude").run(convert_qprog_to_haldenir(v.QProg() << v.X(1)), 10).result()
    assert d.get_probs_list()[0] == {"00": 0, "01": 0, "10": 1.0, "11": 0}
    sampled = s.backend().run(bell(), 1000).result().get_probs_list()[0]
    assert set(sampled) <= {"00", "11"} and sum(sampled.values()) == pytest.approx(1)
    counts = s.run(bell(), 100, "").result().get_countss()
    assert isinstance(counts, dict) and sum(counts.values()) == 100
    assert s.backend().run([], 10).result().get_probs_list() == []
    with pytest.raises(ValueError, match="unknown chip: nope"):
        s.backend("nope")
    with pytest.raises(ValueError):
        s.backend("full_amplitude").run([bell(), bell()], 10)


def test_options_are_recorded():
    o = CirroOptions()
    o.set_amend(False)
    o.set_mapping(True)
    o.set_optimization(False)
    o.set_specified_block([1, 2])
    j = CirroService("tok").backend().run([bell()], 10, o)
    assert j.options is o and (o.get_amend(), o.get_mapping(), o.get_optimization(), o.get_specified_block()) == (
        False, True, False, [1, 2])


@pytest.mark.parametrize("token", ["", "   ", None, 42])
def test_rejected_tokens(token):
    with pytest.raises(RuntimeError, match="invalid api token"):
        CirroService(token)


def test_token_is_never_kept_or_shown():
    secret = "sk-very-secret-123"
    s = CirroService(secret, "https://example.invalid")
    j = s.backend().run(bell(), 5)
    blob = repr(s) + repr(vars(s)) + repr(j) + repr(vars(j)) + repr(s.backend()) + str(j.result().get_countss())
    assert secret not in blob
    try:
        cirro.set_token_validator(lambda t: t == "good")
        with pytest.raises(RuntimeError) as e:
            CirroService(secret)
        assert secret not in str(e.value)
        CirroService("good")
    finally:
        cirro.set_token_validator(None)


def test_service_noise_with_mid_circuit_measurement_is_exact():
    p = 0.1
    nm = v.NoiseModel().add_gate_error("BITFLIP_KRAUS_OPERATOR", ["X"], p)
    s = CirroService("tok", noise_model=nm)
    prog = v.QProg() << v.X(0) << v.measure(0, 0) << v.X(0) << v.measure(0, 1)
    d = s.backend("full_amplitude").run(prog, 10).result().get_probs_list()[0]
    assert d == pytest.approx({"00": p * p, "01": (1 - p) ** 2, "10": p * (1 - p), "11": (1 - p) * p})
