"""The thread team: the OpenMP settings the user gives, the team `_team_size()` reports under each, the
team policy's decision on synthetic windows of regions, and the team on a machine where other
programs run.

The cases with a process of their own run in a child under a timeout: the runtime reads its settings
when it loads, and the child of the busy-loop case pins itself to two cores and starts busy loops."""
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


MS = 1_000_000


def _window(team, rate, regions=4, wall_ns=10 * MS, usable=None):
    """A full window of `team` whose measured regions got `rate` cores' worth of work done, their work
    keeping `usable` threads' worth busy (the whole team when None)."""
    return {"team": team, "regions": regions, "wall_ns": wall_ns, "measured_wall_ns": wall_ns,
            "cpu_ns": int(rate * wall_ns), "usable_ns": int((team if usable is None else usable) * wall_ns)}


def _teams(state, rates, largest, wall_ns=10 * MS):
    """The teams after each window: a window of the team the state holds, at rates[team] (or rates(team),
    which may give (rate, usable threads))."""
    from pytavlo import _core

    tv = _core.tavlo
    teams = []
    for rate in rates:
        team = state["team"]
        got = rate(team) if callable(rate) else rate
        got, usable = got if isinstance(got, tuple) else (got, None)
        state = tv._team_policy_next(state, _window(team, got, wall_ns=wall_ns, usable=usable), largest)
        teams.append(state["team"])
    return teams, state


def _state(largest=8, **fields):
    """The policy's state before any region, with `fields` changed."""
    from pytavlo import _core

    return {**_core.tavlo._team_policy_start(largest), **fields}


def _per_thread(rate, **rates):
    """rate(team): a rate per thread, or the rate given for a team by name ("t4": 3.0)."""
    return lambda team: rates.get(f"t{team}", rate * team)


def _few_pieces(rate, threads):
    """rate(team) of regions whose work keeps at most `threads` threads' worth busy, each busy thread at `rate`."""
    return lambda team: (rate * min(team, threads), min(team, threads))


# Each case: the fields of the state (beside the start's), the rate of each window's team, the largest
# team, and the teams after each window.
POLICY_CASES = {
    # a team whose members lose more than half their time tries a quarter fewer threads and keeps them
    "late members lose more than their share": (
        dict(), [2.5, 4.8, 4.8], 8, [6, 6, 6]),
    # the first measured window of the whole team, on an idle machine: nothing to try
    "the whole team, idle": (dict(), [7.6] * 6, 8, [8] * 6),
    # a larger team that is worth its threads is kept, and the next trial adds twice as many
    "a trial that gains": (
        dict(team=4, settled=4, settled_rate=3.8), [3.8, 4.7, 6.5, 7.4, 7.4], 8, [5, 7, 8, 8, 8]),
    # a larger team that gains too little (its extra thread adds a twentieth of a thread's rate) goes
    # back, and waits 40, 80, then 160 ms of regions (4, 8, then 16 windows of 10 ms) before the next
    "a trial that loses and its doubling wait": (
        dict(team=4, settled=4, settled_rate=3.8), [_per_thread(0.95, t5=3.85)] * 31, 8,
        [5] + [4] * 4 + [5] + [4] * 8 + [5] + [4] * 16),
    # one thread under load; the load ends: trials of 2, 4 and 8 threads, each kept
    "recovery when the machine frees up": (
        dict(team=1, settled=1, settled_rate=0.3, grow_wait_ns=20 * MS, grow_backoff_ns=640 * MS),
        [_per_thread(0.95)] * 6, 8,
        [1, 2, 4, 8, 8, 8]),
    # every core shared with other programs: each thread gets a sixth of a core, and the team of 4 is
    # four times as fast as one thread although its threads lose most of their time; it is found from one
    # thread and kept, and the trials of 3 that lose wait longer each time
    "every core shared: the team that is faster": (
        dict(team=1, settled=1, settled_rate=0.17, largest=4), [_per_thread(0.16)] * 12, 4,
        [2, 4, 4, 4, 4, 4, 3, 4, 4, 4, 4, 3]),
    # one of two cores busy: the second thread adds nothing, one thread is kept; trials of two come 4
    # windows later, then 4 and 8 windows after each that lost
    "one of two cores busy": (
        dict(largest=2), [_per_thread(1.0, t2=0.9)] * 19, 2, [1] * 5 + [2] + [1] * 4 + [2] + [1] * 8),
    # 3 of 15 cores busy: the team of 15 waits for its members on the busy cores, 12 are kept
    "3 of 15 cores busy": (
        dict(largest=15), [_per_thread(0.93, t15=0.3, t13=0.4)] * 7, 15, [12] * 5 + [13, 12]),
    # regions of 3 pieces on a team of 8, every busy thread on a free core: the idle members are no
    # waste of the team, which holds
    "fewer pieces than threads": (dict(), [_few_pieces(0.95, 3)] * 8, 8, [8] * 8),
    # 8 equal pieces on 7 threads: one member takes two, the work keeps 4 threads' worth busy
    "pieces that do not share out evenly": (dict(largest=7), [(3.8, 4)] * 8, 7, [7] * 8),
    # a smaller team on such regions tries larger ones, and each is kept: no trial counts as a loss
    "larger trials on regions they cannot fill": (
        dict(team=2, settled=2, settled_rate=1.9), [_few_pieces(0.95, 3)] * 5, 8, [3, 5, 8, 8, 8]),
    # ... and trials of a larger team that is not slower on them are kept
    "larger trials on regions they cannot fill, not slower": (
        dict(team=3, settled=3, settled_rate=2.85, settled_usable=3), [(2.7, 3)] * 3, 8, [4, 6, 8]),
    # under load a team on such regions shrinks when its busy threads lose their time: straight to the
    # threads the work can use
    "fewer pieces than threads, under load": (
        dict(), [_few_pieces(0.3, 3)] + [_few_pieces(0.95, 3)] * 2, 8, [3, 3, 3]),
    # runs cut at aligned points: every team's work keeps a little less than the team busy, and a team
    # one thread smaller still counts as one usable thread fewer (7 cores: 7 wastes time, 6 and 5 are
    # kept, a later trial of 6 loses)
    "aligned runs, a little less than the team usable": (
        dict(largest=7), [lambda team: ({7: 2.0, 6: 2.1}.get(team, 2.6), team - 0.001)] * 8, 7,
        [6, 5, 5, 5, 5, 5, 6, 5]),
    # beside other programs a region of 2 pieces waits for its idle members to join and leave (a
    # scheduler slice each time one is late): every team above 2 is slow, the team of 2 is kept and a
    # trial of 3, clearly slower, loses
    "idle members that are late": (
        dict(largest=7), [lambda team: (1.8, 2) if team <= 2 else (0.1, 2)] * 8, 7, [2] * 5 + [3, 2, 2]),
}


@pytest.mark.parametrize("case", POLICY_CASES)
def test_the_team_policy_on_synthetic_windows(case):
    fields, rates, largest, want = POLICY_CASES[case]
    got, _ = _teams(_state(**fields), rates, largest)
    assert got == want


@pytest.mark.parametrize("window_ms", [10, 40, 100])
@pytest.mark.parametrize("largest", [7, 15])
def test_the_team_is_whole_again_within_two_seconds_of_regions_after_a_long_load(window_ms, largest):
    """Every core but one busy for a minute of regions (each trial of a larger team loses, the waits
    grow to their longest), then free: the whole team is back within 2 s of regions, whatever the
    length of a window (10 ms: short regions; 100 ms: a region per window)."""
    wall = window_ms * MS
    loaded = lambda team: 0.95 if team == 1 else 0.9  # noqa: E731
    teams, state = _teams(_state(largest), [loaded] * (60_000 // window_ms), largest, wall)
    assert teams[-100:].count(1) >= 90 and state["settled"] == 1, teams[-100:]
    freed, state = _teams(state, [_per_thread(0.95)] * 400, largest, wall)
    first_whole = freed.index(largest)
    assert set(freed[first_whole:]) == {largest}
    assert (first_whole + 1) * window_ms <= 2000, freed[:first_whole + 1]


def test_the_team_policy_ignores_windows_it_cannot_judge_and_follows_the_runtime():
    from pytavlo import _core

    tv = _core.tavlo
    state = _state(team=6, settled=8, settled_rate=2.0)
    # a window of another team (of regions that began before the team changed)
    assert tv._team_policy_next(state, _window(8, 7.0), 8) == state
    short = {**_window(6, 5.0), "regions": 3, "wall_ns": 9 * MS, "measured_wall_ns": 9 * MS}
    assert tv._team_policy_next(state, short, 8) == state  # not full
    # the runtime now allows fewer threads than the team: the team is the runtime's, not measured yet
    got = tv._team_policy_next(_state(), _window(8, 7.6), 3)
    assert (got["team"], got["settled"], got["settled_rate"]) == (3, 3, 0)


@pytest.mark.parametrize("regions, wall_ms, measured_ms, full", [
    (4, 10, 1, True),     # some regions and some time of them
    (3, 39, 1, False),    # too few regions for a short window
    (4, 9, 1, False),     # too little time
    (1, 40, 40, True),    # one long region
    (8, 50, 0, False),    # nothing measured: no rate to judge by
], ids=["regions and time", "too few regions", "too little time", "one long region", "none measured"])
def test_a_window_is_full(regions, wall_ms, measured_ms, full):
    from pytavlo import _core

    window = {"team": 4, "regions": regions, "wall_ns": wall_ms * MS, "measured_wall_ns": measured_ms * MS,
              "cpu_ns": measured_ms * MS}
    assert _core.tavlo._team_window_full(window) is full


def _team_report():
    """The team `_team_size()` reports after the process's first region, beside the members the runtime
    gave that region: the threads it added to the process (the runtime keeps them for the next)."""
    import numpy as np

    from pytavlo import _core

    tv = _core.tavlo
    before, r0 = len(os.listdir("/proc/self/task")), tv._parallel_regions()
    tv.autograd.sum(_core.Tensor(np.ones(1 << 20), None, -1))
    entered = tv._parallel_regions() > r0
    given = len(os.listdir("/proc/self/task")) - before + 1 if entered else 1
    print(json.dumps({"reported": tv._team_size(), "given": given, "entered": entered,
                      "cores": len(os.sched_getaffinity(0))}))


@pytest.mark.parametrize("variables, want", [
    ({"OMP_NUM_THREADS": "2"}, 2),
    ({"OMP_DYNAMIC": "false"}, "cores"),
    ({"OMP_DYNAMIC": "true"}, "given"),
], ids=["OMP_NUM_THREADS", "OMP_DYNAMIC=false", "OMP_DYNAMIC=true"])
def test_team_size_reports_the_team_of_each_setting(variables, want):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two cores")
    out = subprocess.run([sys.executable, "-c", "from tests.core.test_thread_team import _team_report; _team_report()"],
                         cwd=ROOT, env=_child_env(**variables), capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout.strip().splitlines()[-1])
    # under OMP_DYNAMIC=true the runtime picks the count of each region (from the load average): the
    # report is the count it gave the latest one; OMP_DYNAMIC=false: the whole team, one per core
    want = got["cores"] if want == "cores" else want
    assert got["entered"] and got["reported"] == (got["given"] if want == "given" else want), got
    if want != "given":
        assert got["given"] == want


def _idlest_cores(count, seconds=0.5):
    """The `count` cores of this process's affinity that were idlest over `seconds` (from /proc/stat),
    in order: on a machine that other programs load, the team is judged on the cores they leave free.
    The lowest-numbered ones where the kernel gives no per-core times."""
    import time

    allowed = sorted(os.sched_getaffinity(0))

    def idle():
        out = {}
        try:
            with open("/proc/stat") as f:
                for line in f:
                    name, *fields = line.split()
                    if name.startswith("cpu") and name[3:].isdigit():
                        out[int(name[3:])] = int(fields[3]) + int(fields[4])  # idle + iowait
        except OSError:
            pass
        return out

    before = idle()
    time.sleep(seconds)
    after = idle()
    if not all(c in before and c in after for c in allowed):
        return allowed[:count]
    return sorted(sorted(allowed, key=lambda c: before[c] - after[c])[:count])


def _under_load(deadline, loaded_stretches, cores=2, work="gates", loops_per_core=6):
    """Work on `cores` cores: first alone until the team is whole (at most until the deadline), then
    with a neighbour on all of them but the first (`loops_per_core` busy loops on each) until the team
    is smaller (at most `loaded_stretches` stretches of 8 calls), then alone again until the team is
    whole again. The work: gates on a state of 2^21 amplitudes, or ("mixed") each gate followed by a
    product of 256x256 float64 matrices, whose regions hold a few large blocks (fewer than the
    threads when the team is large).
    The regions each stretch entered, the teams, and a few sums computed alone and under load."""
    import time

    cores = _idlest_cores(cores)
    os.sched_setaffinity(0, cores)
    import numpy as np

    from pytavlo import _core

    tv, ad = _core.tavlo, _core.tavlo.autograd
    rng = np.random.default_rng(3)
    n = 21

    def ct(a):
        return _core.Tensor(np.ascontiguousarray(a), None, -1)

    state = ct((np.ones(2 ** n, complex) / 2 ** (n / 2)).reshape((1,) + (2,) * n))
    m = ct(np.array([[0.8, -0.6j], [-0.6j, 0.8]]))
    x, y = ct(rng.standard_normal(1 << 20)), ct(rng.standard_normal(1 << 20))
    a, b = ct(rng.standard_normal((256, 256))), ct(rng.standard_normal((256, 256)))

    def sums():
        return [float(np.array(ad.sum(x))), float(np.array(ad.mse_loss(x, y))),
                float(np.array(ad.sum(ad.matmul(a, b))))]

    def call():
        tv.qapply_(state, m, [5], [], False)
        if work == "mixed":
            ad.matmul(a, b)

    def stretch(calls=8):
        before = tv._parallel_regions()
        for _ in range(calls):
            call()
        return tv._parallel_regions() - before

    whole = len(cores)
    report = {"alone": stretch(), "sums": sums()}
    # alone long enough for the policy to judge some windows, then until the team is whole
    for _ in range(20):
        stretch()
    while time.monotonic() < deadline and tv._team_size() < whole:
        stretch()
    report["team alone"] = tv._team_size()
    hog = "import os, sys\nos.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True:\n    pass"
    loops = [subprocess.Popen([sys.executable, "-c", hog, str(c)]) for c in cores[1:] for _ in range(loops_per_core)]
    try:
        time.sleep(0.2)
        report["loaded"] = []
        while (time.monotonic() < deadline and tv._team_size() >= min(whole, 2)
               and len(report["loaded"]) < loaded_stretches):
            report["loaded"].append(stretch())
        report["team loaded"] = tv._team_size()
        report["sums loaded"] = sums()
    finally:
        for p in loops:
            p.kill()
            p.wait()
    report["freed"] = []
    while time.monotonic() < deadline and tv._team_size() < whole:
        report["freed"].append(stretch())
    report["team freed"] = tv._team_size()
    print(json.dumps(report))


def _run_under_load(loaded_stretches, cores=2, work="gates", loops_per_core=6, **variables):
    if len(os.sched_getaffinity(0)) < cores:
        pytest.skip(f"needs {cores} cores")
    code = ("import time; from tests.core.test_thread_team import _under_load; "
            f"_under_load(time.monotonic() + 40, {loaded_stretches}, {cores}, {work!r}, {loops_per_core})")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=_child_env(**variables), capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_the_team_leaves_a_busy_core_and_comes_back_when_it_frees():
    got = _run_under_load(10 ** 6)
    assert got["alone"] > 0, got  # large work wakes the team
    # six busy loops share the second core: a member there runs at a seventh of the speed, and one
    # thread alone on the first core is faster than the team
    assert got["team loaded"] == 1, got
    assert got["team freed"] == 2, got
    # the work is cut the same whatever the team: the sums are the same to the bit
    assert got["sums loaded"] == got["sums"]


def test_the_whole_team_holds_beside_regions_of_few_blocks_and_regrows_after_a_neighbour():
    """Gates, each followed by a product whose region holds two blocks, fewer than the team's four
    threads: the idle members are no loss, so the team is whole alone; a neighbour on three of the
    cores (three busy loops on each) makes it smaller, and once the neighbour ends the team is whole
    again."""
    got = _run_under_load(10 ** 6, cores=4, work="mixed", loops_per_core=3)
    assert got["alone"] > 0, got
    assert got["team alone"] == 4, got
    assert got["team loaded"] < 4, got
    assert got["team freed"] == 4, got
    assert got["sums loaded"] == got["sums"]


@pytest.mark.parametrize("variables", [{"OMP_NUM_THREADS": "2"}, {"OMP_DYNAMIC": "false"}],
                         ids=["OMP_NUM_THREADS", "OMP_DYNAMIC"])
def test_a_thread_count_the_user_fixed_holds_under_load(variables):
    got = _run_under_load(3, **variables)
    assert got["alone"] == 8
    assert got["loaded"] == [8] * 3 and got["team loaded"] == 2  # every call entered a region of two threads
