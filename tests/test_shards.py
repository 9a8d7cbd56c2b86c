"""The shares of tests/shards.py: the children of one selection run every selected test once between
them, and a child that fails fails the whole."""
import os
import subprocess
import sys

from tests import shards

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLLECT = ("import sys, pytest; sys.exit(pytest.main(['--collect-only', '-p', 'no:cacheprovider', "
           "'-p', 'tests.shards', *sys.argv[1:]]))")


def _collected(env, *args):
    out = subprocess.run([sys.executable, "-c", COLLECT, *args], cwd=ROOT, env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return [line for line in out.stdout.splitlines() if "::" in line]


def test_the_shares_of_a_selection_run_each_of_its_tests_once():
    env = {**os.environ, "PYTHONPATH": ROOT}
    whole = _collected(env, "tests/test_dtype.py")
    got = [_collected(shards.shard_env(env, i, 2), "tests/test_dtype.py") for i in range(2)]
    assert len(whole) > 2 and all(got)
    assert sorted(t for share in got for t in share) == sorted(whole)


def test_a_failing_child_fails_the_whole_and_is_reported():
    env = dict(os.environ)
    code = "import sys; print('child', sys.argv[1]); sys.exit(int(sys.argv[1]))"
    passed, report = shards.run_together(code, [(["0"], env), (["3"], env)], ROOT, timeout=60)
    assert not passed and "child 2 of 2: exit 3" in report and "child 3" in report
    assert shards.run_together(code, [(["0"], env), (["0"], env)], ROOT, timeout=60) == (True, "")
