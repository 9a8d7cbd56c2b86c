"""Checks an installed pytavlo wheel in the environment of the interpreter that runs this script.

    python scripts/check_wheel.py [EXTRA ...]

EXTRA names the optional extras installed with the wheel. The check fails (exit 1) when
- the package is imported from anywhere but the environment's site-packages;
- a native module links a library that is missing, or one from the system beyond the C and C++
  runtimes (SLEEF and the OpenMP runtime must resolve to the copies inside the package);
- a module of pytavlo, pymorsk or pymorsk3 fails to import, unless it fails for want of a package
  that only an extra which is not installed declares (so every module of an installed extra imports);
- the core's vector math and the machine do not give known numbers.
It prints one line per finding and a last line of counts.
"""
import glob
import importlib
import importlib.metadata as md
import os
import pkgutil
import re
import subprocess
import sys
import sysconfig
import traceback

# What a wheel may take from the system (the manylinux list of base libraries, as ldd names them).
SYSTEM_LIBS = re.compile(r"^(linux-vdso|ld-linux[-\w]*|libc|libm|libdl|librt|libpthread|libutil|libnsl|libresolv|"
                         r"libgcc_s|libstdc\+\+|libz)\.so")
# Modules whose import fails otherwise than on a missing Python module, by design: {module: (the
# distribution whose absence explains it, or None for always; a text of the error)}. The torch
# operator libraries are built on machines with CUDA only (scripts/build-torch-ops.sh), never into the
# wheel; the communication binding links libmpi of the mpi extra; the pipeline configuration needs
# MPI (or NCCL, which a wheel built without CUDA lacks).
EXPLAINED = {
    "pytavlo.torch.ostrakin": (None, "built only on machines with CUDA"),
    "pytavlo.torch.bellamond": (None, "built only on machines with CUDA"),
    "pytavlo.yomberlin": ("openmpi", "libmpi"),
    "pytavlo.distributed.configs.comm": ("mpi4py", "compiled with nccl"),
}
# import names whose distribution is named otherwise
DIST_OF_IMPORT = {"cirq": "cirq-core", "sklearn": "scikit-learn"}


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def declared_extras():
    """{distribution: set of extras declaring it}, with "" for the core dependencies."""
    out = {}
    for req in md.requires("pytavlo") or []:
        name = canonical(re.match(r"[A-Za-z0-9_.-]+", req).group(0))
        m = re.search(r"extra\s*==\s*['\"]([^'\"]+)['\"]", req)
        out.setdefault(name, set()).add(m.group(1) if m else "")
    return out


def check_links(pkg_dir, problems):
    site = os.path.realpath(sysconfig.get_paths()["purelib"])
    env = os.path.realpath(sys.prefix)
    for so in sorted(glob.glob(os.path.join(pkg_dir, "*.so"))):
        if os.path.basename(so).startswith("yomberlin") and "openmpi" not in declared_installed():
            continue  # the communication binding needs the mpi extra's libmpi
        out = subprocess.run(["ldd", so], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.strip().split(" => ")
            name = os.path.basename(parts[0].split()[0])
            target = parts[1].split(" (")[0].strip() if len(parts) > 1 else name
            where = os.path.realpath(target) if target.startswith("/") else target
            if "not found" in target:
                problems.append(f"{os.path.basename(so)}: {name} not found")
            elif name.startswith(("libsleef", "libgomp")):
                if os.path.dirname(where) != os.path.realpath(pkg_dir):
                    problems.append(f"{os.path.basename(so)}: {name} resolves to {where}, not the package's copy")
            elif not (where.startswith(env + os.sep) or where.startswith(site + os.sep) or SYSTEM_LIBS.match(name)):
                problems.append(f"{os.path.basename(so)}: {name} comes from the system ({where})")


def declared_installed():
    have = set()
    for name in declared_extras():
        try:
            md.version(name)
            have.add(name)
        except md.PackageNotFoundError:
            pass
    return have


def check_imports(extras, problems):
    declared = declared_extras()
    optional_missing = {name for name, groups in declared.items() if "" not in groups and not groups & set(extras)}
    imported = failed_ok = 0
    for top in ("pytavlo", "pymorsk", "pymorsk3"):
        pkg = importlib.import_module(top)
        names = [top] + [m.name for m in pkgutil.walk_packages(pkg.__path__, top + ".")]
        for name in names:
            try:
                importlib.import_module(name)
                imported += 1
            except ModuleNotFoundError as exc:
                missing = (exc.name or "").split(".")[0]
                if missing and canonical(DIST_OF_IMPORT.get(missing, missing)) in optional_missing:
                    failed_ok += 1
                    if os.environ.get("CHECK_WHEEL_VERBOSE"):
                        print(f"  {name} needs {missing}")
                else:
                    problems.append(f"import {name}: {exc!r}")
            except Exception as exc:  # every failure is a finding, unless explained
                dist, text = EXPLAINED.get(name, ("", None))
                if text is not None and text in str(exc) and (dist is None or dist in optional_missing):
                    failed_ok += 1
                else:
                    problems.append(f"import {name}: {traceback.format_exc(limit=1).strip().splitlines()[-1]}")
    return imported, failed_ok


def check_numbers(extras, problems):
    import numpy as np

    from pytavlo.qnn.vqc import Corvane, PauliX
    from pytavlo.tensor import QTensor, exp

    x = np.linspace(-3.0, 3.0, 1001)
    if not np.allclose(exp(QTensor(x)).to_numpy(), np.exp(x), rtol=1e-12):
        problems.append("exp of the core differs from NumPy's")
    qm = Corvane(2)
    qm.reset_states(1)
    PauliX(wires=0)(q_machine=qm)
    if not np.allclose(qm.states.to_numpy().reshape(-1), [0, 0, 1, 0]):
        problems.append("X on wire 0 does not give [0, 0, 1, 0]")
    if "torch" in extras:
        if md.version("torch") != "2.13.0+cpu":
            problems.append(f"torch {md.version('torch')} installed, not the local 2.13.0+cpu")
        from pytavlo.backends import set_backend

        set_backend("torch")
        set_backend("pytavlo-ad")
    if "mpi" in extras:
        from pytavlo import yomberlin  # noqa: F401 - links libmpi of the environment


def main(extras):
    import pytavlo

    problems = []
    pkg_dir = os.path.dirname(os.path.realpath(pytavlo.__file__))
    site = os.path.realpath(sysconfig.get_paths()["purelib"])
    if os.path.dirname(pkg_dir) != site:
        problems.append(f"pytavlo imported from {pkg_dir}, not from {site}")
    unknown = set(extras) - {g for groups in declared_extras().values() for g in groups}
    if unknown:
        problems.append(f"extras not declared by the package: {sorted(unknown)}")
    check_links(pkg_dir, problems)
    imported, skipped = check_imports(extras, problems)
    try:
        check_numbers(extras, problems)
    except Exception:  # every failure is a finding
        problems.append("smoke run: " + traceback.format_exc(limit=2).strip().splitlines()[-1])
    label = "+".join(extras) or "core"
    for p in problems:
        print(f"[{label}] {p}")
    print(f"[{label}] {imported} modules imported, {skipped} need an extra not installed, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
