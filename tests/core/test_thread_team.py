"""The thread team on a machine where other programs run, and the OpenMP settings the user gives.

Each case runs in a child process under a timeout: the runtime reads its settings when it loads, and
the child pins itself to two cores and starts busy loops on them."""
import functools
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VARIABLES = ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_DYNAMIC")


def _child_env(**variables):
    env = {k: v for k, v in os.environ.items() if k not in VARIABLES and k != "OMP_DISPLAY_ENV"}
    env.update(variables, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return env


def _settings():
    """What the runtime took (its OMP_DISPLAY_ENV report on stderr), and the environment the process
    and its children see once the core is loaded."""
    from pytavlo import _core  # noqa: F401

    seen = subprocess.run([sys.executable, "-c", "import os; print(os.environ.get('GOMP_SPINCOUNT'))"],
                          capture_output=True, text=True, check=True).stdout.strip()
    print(json.dumps({"here": os.environ.get("GOMP_SPINCOUNT"), "child": seen}))


def _shown(stderr):
    out = {}
    for line in stderr.splitlines():
        name, eq, value = line.strip().partition(" = ")
        if eq and name in VARIABLES:
            out[name] = value.strip("'")
    return out


@pytest.mark.parametrize("given, want", [
    ({}, {"GOMP_SPINCOUNT": "shorter"}),
    ({"GOMP_SPINCOUNT": "1234"}, {"GOMP_SPINCOUNT": "1234"}),
    ({"OMP_WAIT_POLICY": "passive"}, {"GOMP_SPINCOUNT": "0", "OMP_WAIT_POLICY": "PASSIVE"}),
    ({"OMP_NUM_THREADS": "2"}, {"OMP_NUM_THREADS": "2", "GOMP_SPINCOUNT": "runtime"}),
    ({"OMP_DYNAMIC": "true"}, {"OMP_DYNAMIC": "TRUE", "GOMP_SPINCOUNT": "runtime"}),
], ids=["none set", "GOMP_SPINCOUNT", "OMP_WAIT_POLICY", "OMP_NUM_THREADS", "OMP_DYNAMIC"])
def test_the_runtime_takes_the_users_settings_or_the_packages_short_spin(given, want):
    runtime = _runtime_spin()
    expect = {k: {"runtime": runtime}.get(v, v) for k, v in want.items()}
    out = subprocess.run([sys.executable, "-c", "from tests.core.test_thread_team import _settings; _settings()"],
                         cwd=ROOT, env=_child_env(OMP_DISPLAY_ENV="verbose", **given), capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    shown = _shown(out.stderr)
    if expect["GOMP_SPINCOUNT"] == "shorter":  # the package's default: idle threads sleep sooner
        assert int(shown["GOMP_SPINCOUNT"]) < int(runtime), (shown, runtime)
        expect.pop("GOMP_SPINCOUNT")
    assert {k: shown.get(k) for k in expect} == expect
    # the default lasts only while the core loads: the process and the children it starts later keep
    # the environment the user gave
    env = json.loads(out.stdout.strip().splitlines()[-1])
    assert env == {"here": given.get("GOMP_SPINCOUNT"), "child": str(given.get("GOMP_SPINCOUNT"))}


@functools.lru_cache(maxsize=None)
def _runtime_spin():
    """The spin of the OpenMP runtime that the core loads, as it shows in a process without the package."""
    maps = subprocess.run([sys.executable, "-c", "from pytavlo import _core; print(open('/proc/self/maps').read())"],
                          cwd=ROOT, env=_child_env(), capture_output=True, text=True, timeout=60, check=True).stdout
    lib = next(line.split()[-1] for line in maps.splitlines() if "libgomp" in line)
    plain = subprocess.run([sys.executable, "-c", "import ctypes, sys; ctypes.CDLL(sys.argv[1])", lib],
                           env=_child_env(OMP_DISPLAY_ENV="verbose"), capture_output=True, text=True, timeout=60)
    return _shown(plain.stderr)["GOMP_SPINCOUNT"]


def _under_load(deadline, loaded_stretches):
    """Gates on a state of 2^18 amplitudes on two cores, first alone, then with a busy loop on each
    core (at most `loaded_stretches` stretches of 20 calls), then alone again: the regions each
    stretch entered, the team, and a few sums (plain, squared error, adjoint derivatives) computed
    alone and under load."""
    import time

    cores = sorted(os.sched_getaffinity(0))[:2]
    os.sched_setaffinity(0, cores)
    import numpy as np

    from pytavlo import _core

    tv, ad = _core.tavlo, _core.tavlo.autograd
    team = getattr(tv, "_team_size", lambda: None)
    rng = np.random.default_rng(3)
    n = 18

    def ct(a):
        return _core.Tensor(np.ascontiguousarray(a), None, -1)

    psi = rng.standard_normal(2 ** n) + 1j * rng.standard_normal(2 ** n)
    psi = (psi / np.linalg.norm(psi)).reshape((1,) + (2,) * n)
    state, ket, bra = ct(psi), ct(psi), ct(np.roll(psi, 1))
    m = ct(np.array([[0.8, -0.6j], [-0.6j, 0.8]]))
    x, y = ct(rng.standard_normal(1 << 20)), ct(rng.standard_normal(1 << 20))
    ops = [(m, False, [w], [], False, ct(np.array([[0, 1], [1, 0]], complex)), w) for w in (0, 9, 17)]

    def sums():
        return [float(np.array(ad.sum(x))), float(np.array(ad.mse_loss(x, y))),
                np.array(tv.adjoint_jacobian(ket, [bra], ops, 18)).ravel().tolist()]

    def stretch(calls=20):
        before = tv._parallel_regions()
        for _ in range(calls):
            tv.qapply_(state, m, [5], [], False)
        return tv._parallel_regions() - before

    report = {"alone": stretch(), "sums": sums()}
    loops = [subprocess.Popen([sys.executable, "-c", "while True:\n    pass"]) for _ in cores]
    try:
        time.sleep(0.2)
        # the regions of the stretches under load, until one enters at most two (a trial of a larger team)
        report["loaded"] = []
        while (time.monotonic() < deadline and len(report["loaded"]) < loaded_stretches
               and (not report["loaded"] or report["loaded"][-1] > 2)):
            report["loaded"].append(stretch())
        report["team loaded"] = team()
        report["sums loaded"] = sums()
    finally:
        for p in loops:
            p.kill()
            p.wait()
    # the load gone: the team grows back (its trials come within some 2 s)
    report["freed"] = []
    while time.monotonic() < deadline and (not report["freed"] or report["freed"][-1] < 20):
        report["freed"].append(stretch())
    report["team freed"] = team()
    print(json.dumps(report))


def _run_under_load(loaded_stretches, **variables):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two cores")
    code = ("import time; from tests.core.test_thread_team import _under_load; "
            f"_under_load(time.monotonic() + 30, {loaded_stretches})")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=_child_env(**variables), capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_the_team_shrinks_while_other_programs_take_the_cores_and_grows_back():
    got = _run_under_load(10 ** 6)
    assert got["alone"] > 0  # large work wakes the team
    loaded = got["loaded"]
    assert loaded[-1] <= 2, f"the team kept waking under load: regions per stretch {loaded[:5]}.. ({len(loaded)})"
    assert got["team loaded"] == 1
    assert got["freed"][-1] == 20 and got["team freed"] == 2, got
    # the work is cut the same whatever the team: the sums are the same to the bit
    assert got["sums loaded"] == got["sums"]


@pytest.mark.parametrize("variables", [{"OMP_NUM_THREADS": "2"}, {"OMP_DYNAMIC": "false"}],
                         ids=["OMP_NUM_THREADS", "OMP_DYNAMIC"])
def test_a_thread_count_the_user_fixed_holds_under_load(variables):
    got = _run_under_load(5, **variables)
    assert got["alone"] == 20
    assert set(got["loaded"]) == {20}  # every call entered a region of the two threads
