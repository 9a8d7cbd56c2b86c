"""Runs a small script as a job of its own (mpirun under a time limit), for tests that expect a job to
end or abort: the test's own job never waits on it for longer than the limit. The jobs that can only end
by a wait that gives up after its limit are registered when their test module is imported
(`waiting_job`) and run side by side, once for the tests of a run (the `waiting_jobs` fixture of the
conftest): their ranks yield their cores while they wait, so together they take about as long as one."""
import os
import subprocess
import sys
import textwrap

import pytavlo

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(pytavlo.__file__)))
MPIRUN = os.path.join(os.path.dirname(sys.executable), "mpirun")
# the launcher's variables of the running job would make the child join it instead of starting its own
_LAUNCHER_PREFIXES = ("OMPI_", "PMIX_", "PRTE_", "PMI_")
# kept: running as root, and a waiting rank's yield of its core (scripts/test-mpi.sh sets it where the ranks
# outnumber the cores)
_KEPT = ("OMPI_ALLOW_RUN_AS_ROOT", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "OMPI_MCA_mpi_yield_when_idle")


def run_job(tmp_path, script, n=2, timeout=40, env=None, args=()):
    """The finished child job (`subprocess.CompletedProcess`, text output) of `script` on `n` ranks."""
    path = tmp_path / "job.py"
    path.write_text(textwrap.dedent(script))
    child_env = {k: v for k, v in os.environ.items() if not k.startswith(_LAUNCHER_PREFIXES) or k in _KEPT}
    child_env["PYTHONPATH"] = ROOT + os.pathsep + os.environ.get("PYTHONPATH", "")
    child_env["OMP_NUM_THREADS"] = "1"
    child_env.update(env or {})
    cmd = ["timeout", "--kill-after=5", str(timeout), MPIRUN, "--oversubscribe", "--bind-to", "none",
           "-n", str(n), sys.executable, str(path), *args]
    return subprocess.run(cmd, capture_output=True, text=True, env=child_env, cwd=str(tmp_path),
                          timeout=timeout + 20)


# the jobs registered by `waiting_job`, by their keys: (script, environment, limit in seconds, arguments,
# ranks)
WAITING = {}


def waiting_job(key, script, env, limit, args=(), n=None):
    """Registers a job of `script` on `n` ranks (None: as many as the running job), one that ends when a
    wait of at most `limit` seconds (its `env` sets the limits) gives up; returns `key`."""
    if key in WAITING:
        raise ValueError("a waiting job named %r is registered already" % (key,))
    WAITING[key] = (script, dict(env), limit, tuple(args), n)
    return key


def run_waiting_jobs(root, size):
    """The finished jobs of WAITING (those of no rank count of their own on `size` ranks), by their keys,
    run side by side in folders under `root`; each job's own limit covers its start on busy cores, its
    wait and the wait at exit."""
    from concurrent.futures import ThreadPoolExecutor

    keys = sorted(WAITING)

    def run(k):
        script, env, limit, args, n = WAITING[keys[k]]
        folder = root / str(k)
        folder.mkdir()
        return run_job(folder, script, n=n or size, env=env, args=args, timeout=4 * limit + 60)

    with ThreadPoolExecutor(4) as pool:
        return dict(zip(keys, pool.map(run, range(len(keys))), strict=True))
