"""Which tests each part of scripts/suite.sh selects: collected only (--co), nothing of the suite runs."""
import os
import re
import subprocess
import sys

import pytest

from tests.conftest import ALONE, ALONE_FILES, ROOT

ENV = {**os.environ, "PYTAVLO_VENV": sys.prefix, "PYTHONPATH": ROOT}


def collect(*args):
    """(exit status, node ids of the first part, node ids of the part alone) of the suite's command with
    `args`, collected only. Each part's listing ends with pytest's line of how many it collected."""
    r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "suite.sh"), "--co", "-p", "no:cacheprovider", *args],
                       capture_output=True, text=True, cwd=ROOT, env=ENV, timeout=300)
    parts = [[]]
    for line in r.stdout.splitlines():
        if re.match(r"\S*::\S", line):
            parts[-1].append(line.strip())
        elif " collected" in line or "no tests ran" in line:
            parts.append([])
    assert len(parts) == 3 and not parts[2], r.stdout[-3000:] + r.stderr[-3000:]
    return r.returncode, parts[0], parts[1]


def files(ids):
    return {i.split("::")[0] for i in ids}


def test_paths_narrow_both_parts():
    # a file with one test alone, a folder of a file alone, a folder with none, one test of a file alone
    forms = "tests/qnn/vqc/common/test_gate_forms.py"
    isa = "tests/core/test_isa.py::test_the_level_in_use_is_the_best_one_unless_one_is_named"
    status, first, alone = collect(forms, "tests/examples", "tests/utils", isa)
    assert status == 0
    utils = {f for f in files(first) if f.startswith("tests/utils/")}
    assert len(utils) > 1 and files(first) == {forms} | utils
    assert not [i for i in first if "::test_same_bits" in i]
    assert files(alone) == {forms, "tests/examples/test_examples.py", isa.split("::")[0]}
    assert {i.split("[")[0] for i in alone if i.startswith(forms)} == {forms + "::test_same_bits"}
    assert [i for i in alone if i.startswith("tests/core/")] == [isa]
    assert len([i for i in alone if i.startswith("tests/examples/")]) > 1


def test_a_part_without_tests_fails_nothing_unless_both_are_empty():
    # the file holds no test alone: the part alone collects none of it
    status, first, alone = collect("tests/utils/test_utils.py")
    assert status == 0 and files(first) == {"tests/utils/test_utils.py"} and alone == []
    status, first, alone = collect("tests/utils/test_utils.py", "-k", "no_test_is_named_so")
    assert status == 5 and first == [] and alone == []


ISA = "tests/core/test_isa.py::test_the_level_in_use_is_the_best_one_unless_one_is_named"


@pytest.mark.parametrize("args,want", [
    (["benchmarks"], (5, [], [])),  # a folder of the checkout without tests
    (["OUTSIDE"], (0, ["test_one"], [])),  # a test file outside the checkout
    (["benchmarks", ISA], (0, [], [ISA])),  # beside a test alone
], ids=["folder-without-tests", "file-outside-the-checkout", "beside-a-test-alone"])
def test_paths_outside_tests_are_run_or_select_nothing(args, want, tmp_path):
    # The part alone's option must be known whatever the paths: a command naming none under tests/
    # would otherwise stop with a usage error (exit 4) in place of running what they hold.
    outside = tmp_path / "test_outside.py"
    outside.write_text("def test_one():\n    pass\n")
    status, first, alone = collect(*[str(outside) if a == "OUTSIDE" else a for a in args])
    # a file outside the rootdir has no path in its ids (pytest-xdist lists it as "::test_one")
    first = [i if i.startswith("tests/") else i.rsplit("::", 1)[-1] for i in first]
    assert (status, first, alone) == want


def test_without_paths_the_part_alone_is_every_test_listed_and_nothing_else():
    # the part alone's command of scripts/suite.sh without arguments; the first part is the rest of tests/
    # (collecting it takes half a minute, so it is not done here)
    command = [sys.executable, "-m", "pytest", "-p", "tests.alone_files", "--alone-files", "-m", "alone", "--co",
               "-p", "no:cacheprovider"]
    r = subprocess.run(command, capture_output=True, text=True, cwd=ROOT, env=ENV, timeout=300)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    ids = [line.strip() for line in r.stdout.splitlines() if line.startswith("tests/") and "::" in line]
    assert files(ids) == set(ALONE_FILES)
    for entry in ALONE:
        if "::" in entry:
            path, name = entry.split("::")
            assert {i.split("[")[0] for i in ids if i.startswith(path + "::")} == {entry}


def test_a_part_past_its_deadline_is_stopped_and_fails_the_run():
    # a tenth of a second: neither part's pytest gets as far as collecting, each is stopped by the deadline
    env = {**ENV, "PYTAVLO_SUITE_DEADLINE": "0.1"}
    r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "suite.sh"), "--co", "tests/utils/test_utils.py"],
                       capture_output=True, text=True, cwd=ROOT, env=env, timeout=300)
    assert r.returncode == 124, r.stdout[-3000:] + r.stderr[-3000:]
    for name in ("first part", "part alone"):
        assert f"the suite's {name} did not end within 0.1 s (PYTAVLO_SUITE_DEADLINE) and was stopped" in r.stderr
