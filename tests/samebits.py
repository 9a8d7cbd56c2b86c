"""Same bits under every thread setting: a road (a function of no arguments returning arrays: values and
gradients) runs in child processes under one thread, four, the default team, the default team beside busy
loops and, where torch is installed, a count set by torch.set_num_threads with torch loaded first. Each
child calls every road twice; a result must have the same bits in every call of every child.

A test module lists its roads in a dict of test names to module-level functions and takes its fixture
and test from `module_tests(__file__, ROADS)`: every road runs once per setting (`run`), and each is
checked on its own (`Bits.check`), as tests/core/test_same_bits.py does. The roads are looked up by
their function names in the module's file, which the children import; the threads only count when a
road's work enters parallel regions, so `check` asks that it entered some under four threads (pass
parallel=False for a road that may not). A road returns numbers only: the bytes of an object array are
addresses, which differ from run to run."""
import hashlib
import json
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# what the user may set for the OpenMP runtime; the children start from none of them
_OMP = ("OMP_NUM_THREADS", "OMP_DYNAMIC", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_PROC_BIND", "OMP_PLACES",
        "OMP_THREAD_LIMIT", "OMP_DISPLAY_ENV")

SETTINGS = {
    "one thread": {"env": {"OMP_NUM_THREADS": "1"}},
    "four threads": {"env": {"OMP_NUM_THREADS": "4"}},
    "default": {"env": {}},
    "default beside busy loops": {"env": {}, "busy": True},
    "torch.set_num_threads(3)": {"env": {}, "torch_threads": 3},
}


def _as_arrays(result):
    if isinstance(result, dict):
        result = [result[k] for k in sorted(result)]
    if not isinstance(result, (list, tuple)):
        result = [result]
    out = []
    for r in result:
        if hasattr(r, "to_numpy"):
            r = r.to_numpy()
        a = np.ascontiguousarray(np.asarray(r))
        # the bytes of an object array are addresses, which differ from run to run
        if a.dtype.hasobject:
            raise TypeError(f"a road returned {r!r}, not numbers")
        out.append(a)
    return out


def digest(result):
    """The bits of a road's result: shape, dtype and bytes of every array, in order."""
    h = hashlib.sha256()
    for a in _as_arrays(result):
        h.update(f"{a.dtype.str}{a.shape}".encode())
        h.update(a.tobytes())
    return h.hexdigest()[:24]


def _child(path, names, torch_threads):
    """Runs in the child: every road twice, its digests and the parallel regions its first call entered."""
    import importlib.util

    if torch_threads:
        import torch

        torch.set_num_threads(torch_threads)
    spec = importlib.util.spec_from_file_location("_samebits_roads", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    from pytavlo import _core

    out = {}
    for name in names:
        fn = getattr(mod, name)
        before = _core.tavlo._parallel_regions()
        first = digest(fn())
        regions = _core.tavlo._parallel_regions() - before
        out[name] = {"digests": [first, digest(fn())], "regions": regions}
    print("SAMEBITS " + json.dumps(out))


class Bits:
    def __init__(self, roads, report):
        self.roads, self.report = roads, report

    def check(self, road, parallel=True):
        name = self.roads[road].__name__
        seen = {setting: got[name]["digests"] for setting, got in self.report.items()}
        distinct = {d for ds in seen.values() for d in ds}
        assert len(distinct) == 1, f"{road}: the bits differ between calls or settings: {seen}"
        if parallel and "four threads" in self.report:
            assert self.report["four threads"][name]["regions"] > 0, (
                f"{road}: entered no parallel region under four threads, so the threads were not tried")


def _busy_loops():
    cores = len(os.sched_getaffinity(0))
    loops = [subprocess.Popen([sys.executable, "-c", "while True:\n    pass"]) for _ in range(cores)]
    time.sleep(0.1)
    return loops


def run(path, roads, settings=None, timeout=300):
    """Runs the roads (a dict of test names to module-level functions of the file `path`) under every
    setting, each in a child process under `timeout` seconds; returns a Bits to check them with. The
    children run two at a time (each runs mostly on one core), the one beside busy loops alone."""
    names = [fn.__name__ for fn in roads.values()]
    settings = SETTINGS if settings is None else {k: SETTINGS[k] for k in settings}

    def code(how):
        return (f"import sys; sys.path.insert(0, {ROOT!r}); from tests.samebits import _child; "
                f"_child({os.path.abspath(path)!r}, {names!r}, {how.get('torch_threads', 0)!r})")

    todo = []
    for setting, how in settings.items():
        if how.get("torch_threads"):
            try:
                import torch  # noqa: F401
            except ImportError:
                continue
        env = {k: v for k, v in os.environ.items() if k not in _OMP}
        env.update(how["env"], PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
        todo.append((setting, how, env))
    quiet = [t for t in todo if not t[1].get("busy")]
    rounds = [quiet[i:i + 2] for i in range(0, len(quiet), 2)] + [[t] for t in todo if t[1].get("busy")]
    report = {}
    for group in rounds:
        loops = _busy_loops() if group[0][1].get("busy") else []
        procs = []
        try:
            for setting, how, env in group:
                procs.append((setting, subprocess.Popen([sys.executable, "-c", code(how)], cwd=ROOT, env=env,
                                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
            deadline = time.monotonic() + timeout
            for setting, p in procs:
                out, err = p.communicate(timeout=max(0.0, deadline - time.monotonic()))
                assert p.returncode == 0, f"{setting}: the child failed ({p.returncode}):\n{err[-4000:]}"
                line = next(ln for ln in reversed(out.splitlines()) if ln.startswith("SAMEBITS "))
                report[setting] = json.loads(line[len("SAMEBITS "):])
        finally:
            for p in loops + [p for _, p in procs]:
                if p.poll() is None:
                    p.kill()
                p.wait()
    return Bits(roads, report)


def module_tests(path, roads, parallel=True):
    """The module-scoped fixture that runs the roads of the test module `path` and the test that checks
    each: a module binds both under their names (`bits, test_same_bits = module_tests(__file__, ROADS)`).
    `parallel` goes to every check (False for roads that may enter no parallel region)."""
    import pytest

    @pytest.fixture(scope="module")
    def bits():
        return run(path, roads)

    @pytest.mark.parametrize("road", roads)
    def test_same_bits(bits, road):
        bits.check(road, parallel)

    return bits, test_same_bits
