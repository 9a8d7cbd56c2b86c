"""The lock file, the requirements and the package's declared dependencies agree.

The wheel itself is installed into new environments by scripts/test-wheel.sh (run by scripts/test.sh).
"""
import ast
import hashlib
import os
import re
import sys
import tomllib

from packaging.requirements import Requirement
from packaging.version import Version

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGES = ("pytavlo", "pymorsk", "pymorsk3")
# import names whose distribution is named otherwise
DIST_OF_IMPORT = {"cirq": "cirq-core", "sklearn": "scikit-learn"}


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def pins(path):
    out = {}
    for line in open(os.path.join(ROOT, path)):
        line = line.split("#")[0].strip()
        if line:
            req = Requirement(line)
            (spec,) = req.specifier
            assert spec.operator == "==", line
            out[canonical(req.name)] = spec.version
    return out


def pyproject():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)


def declared():
    """{distribution: (Requirement, extra or "" for the core)} of the package."""
    project = pyproject()["project"]
    out = {}
    groups = [("", project["dependencies"])] + sorted(project["optional-dependencies"].items())
    for extra, reqs in groups:
        for text in reqs:
            req = Requirement(text)
            out.setdefault(canonical(req.name), []).append((req, extra))
    return out


def third_party_imports():
    """{import name: first file importing it} over every module of the packages, imports in functions too."""
    std = set(sys.stdlib_module_names)
    found = {}
    for pkg in PACKAGES:
        for root, _, files in os.walk(os.path.join(ROOT, pkg)):
            for name in sorted(files):
                if not name.endswith(".py"):
                    continue
                path = os.path.join(root, name)
                for node in ast.walk(ast.parse(open(path).read(), path)):
                    if isinstance(node, ast.Import):
                        tops = [a.name.split(".")[0] for a in node.names]
                    elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                        tops = [node.module.split(".")[0]]
                    else:
                        continue
                    for top in tops:
                        if top not in std and top not in PACKAGES:
                            found.setdefault(top, os.path.relpath(path, ROOT))
    return found


def test_lock_was_made_from_this_requirements_file():
    lock = open(os.path.join(ROOT, "constraints.txt")).read()
    digest = hashlib.sha256(open(os.path.join(ROOT, "requirements.txt"), "rb").read()).hexdigest()
    assert f"# requirements.txt sha256: {digest}\n" in lock, "requirements.txt changed: run bash scripts/lock.sh"


def test_lock_pins_every_requirement_at_its_version_and_torch_as_the_local_cpu_build():
    lock, top = pins("constraints.txt"), pins("requirements.txt")
    assert set(top) <= set(lock), sorted(set(top) - set(lock))
    for name, version in top.items():
        assert Version(lock[name]).public == Version(version).public, name
    # only the local CPU build of torch may be installed: a plain version would let pip take PyPI's GPU build
    assert lock["torch"] == top["torch"] + "+cpu"
    assert all(Version(v).local is None for n, v in lock.items() if n != "torch")
    # the lock holds more than the top level: what torch, pytest and JAX pull in is pinned too
    assert {"jinja2", "fsspec", "filelock", "pluggy", "iniconfig"} <= set(lock)


def test_every_imported_package_is_declared_by_the_core_or_an_extra():
    have = declared()
    missing = {top: where for top, where in third_party_imports().items()
               if canonical(DIST_OF_IMPORT.get(top, top)) not in have}
    assert not missing, f"imported but declared nowhere in pyproject.toml: {missing}"


def test_declared_dependencies_admit_the_pinned_versions():
    top = pins("requirements.txt")
    for name, entries in declared().items():
        assert name in top, f"{name} is declared but not pinned in requirements.txt"
        for req, extra in entries:
            assert req.specifier.contains(top[name], prereleases=True), (name, extra, str(req.specifier))
    # the build requirements are the versions the set-up builds with
    for text in pyproject()["build-system"]["requires"]:
        req = Requirement(text)
        assert str(req.specifier) == "==" + top[canonical(req.name)], text
