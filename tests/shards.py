"""Tests run again in child pytest processes side by side, for the tests that run other tests under
another setting (the tests of the cloned kernels under a lower instruction-set level): such a child
runs its tests on one core, so on two cores two children, each with a share of the tests, take about
half the time of one.

A share is a group of test files (`run_together` with one argument list per child), or every n-th of
the tests one selection collects: a child that loads this module as a pytest plugin
(`-p tests.shards`) keeps the tests of its share, named by PYTAVLO_TEST_SHARD="i/n" (`shard_env`).
Tests of one module fixture belong in one share, or each share runs the fixture again."""
import os
import subprocess
import sys
import time

SHARD = "PYTAVLO_TEST_SHARD"


def pytest_collection_modifyitems(config, items):
    shard = os.environ.get(SHARD)
    if not shard:
        return
    i, n = (int(x) for x in shard.split("/"))
    config.hook.pytest_deselected(items=[item for j, item in enumerate(items) if j % n != i])
    items[:] = items[i::n]


def shard_env(env, i, n):
    """`env` for the child that runs the i-th of every n collected tests."""
    return {**env, SHARD: f"{i}/{n}"}


def run_together(code, children, cwd, timeout):
    """Runs `python -c code *args` for every (args, env) of `children`, all at once, and waits for them
    within `timeout` seconds in all: past it, kills every child still running and raises
    subprocess.TimeoutExpired. Returns (passed, report): passed when every child exited with 0, the
    report holding the output of those that did not."""
    procs = [subprocess.Popen([sys.executable, "-c", code, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for args, env in children]
    deadline = time.monotonic() + timeout
    outs = []
    try:
        for p in procs:
            outs.append(p.communicate(timeout=max(0.0, deadline - time.monotonic())))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
    report = "\n".join(f"---- child {i + 1} of {len(procs)}: exit {p.returncode}\n{out[-6000:]}{err[-3000:]}"
                       for i, (p, (out, err)) in enumerate(zip(procs, outs, strict=True)) if p.returncode != 0)
    return not report, report
