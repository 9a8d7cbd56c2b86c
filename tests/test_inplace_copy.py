"""The in-place build's copy step (cmake/copy_inplace.cmake) on a small shared library.

The step copies a module linked in a build folder into the source package: again whenever the
copy there was replaced (by another build folder) or the module was relinked, never otherwise, and
without the empty run-path entries that CMake pads a module with, which the loader takes for the
current directory.
"""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "cmake", "copy_inplace.cmake")
CMAKE = shutil.which("cmake", path=os.path.dirname(sys.executable)) or shutil.which("cmake")
CXX = shutil.which("g++") or shutil.which("c++")

pytestmark = pytest.mark.skipif(not (CMAKE and CXX), reason="needs cmake and a C++ compiler")


def run_paths(path):
    """(RUNPATH entries, RPATH entries) of an ELF file, read by CMake."""
    probe = os.path.join(os.path.dirname(path), "probe.cmake")
    with open(probe, "w") as f:
        f.write('file(READ_ELF "${F}" RUNPATH rp RPATH r)\nmessage("${rp}|${r}")\n')
    out = subprocess.run([CMAKE, f"-DF={path}", "-P", probe], capture_output=True, text=True, check=True).stderr
    runpath, rpath = out.strip().split("|")
    return runpath.split(";"), rpath.split(";")


def link(tmp_path, name, rpath, value):
    src = tmp_path / f"{name}.cpp"
    src.write_text(f"extern \"C\" int value() {{ return {value}; }}\n")
    out = tmp_path / "build" / f"{name}.so"
    out.parent.mkdir(exist_ok=True)
    subprocess.run([CXX, "-shared", "-fPIC", f"-Wl,-rpath,{rpath}", "-Wl,--enable-new-dtags", str(src), "-o", str(out)],
                   check=True)
    return out


def copy(module, dest):
    return subprocess.run([CMAKE, f"-DMODULE={module}", f"-DDEST={dest}", "-P", SCRIPT], capture_output=True, text=True,
                          check=True)


@pytest.mark.parametrize("rpath, kept", [
    ("$ORIGIN:/opt/lib:", ["$ORIGIN", "/opt/lib"]),   # CMake's padding: one trailing separator
    ("/opt/lib::::", ["/opt/lib"]),                   # room made for a longer install-time run path
    ("$ORIGIN:/opt/lib", ["$ORIGIN", "/opt/lib"]),    # nothing to drop
])
def test_the_copy_keeps_the_run_path_without_empty_entries(tmp_path, rpath, kept):
    module = link(tmp_path, "mod", rpath, 1)
    dest = tmp_path / "pkg"
    dest.mkdir()
    copy(module, dest)
    assert run_paths(str(dest / "mod.so"))[0] == kept
    assert run_paths(str(module))[0] == rpath.split(":")  # the build folder's module is left as linked


def test_the_copy_is_redone_only_when_the_module_or_the_copy_changed(tmp_path):
    module = link(tmp_path, "mod", "/opt/lib:", 1)
    dest = tmp_path / "pkg"
    dest.mkdir()
    copied = dest / "mod.so"
    copy(module, dest)
    first = os.stat(copied).st_ino
    assert "in-place module" not in copy(module, dest).stdout  # nothing changed: the copy stays
    assert os.stat(copied).st_ino == first

    other = link(tmp_path / "build", "mod", "/elsewhere:", 2)  # another build folder's module
    shutil.copyfile(other, copied)
    copy(module, dest)
    assert run_paths(str(copied))[0] == ["/opt/lib"]

    link(tmp_path, "mod", "/opt/new:", 3)  # relinked
    copy(module, dest)
    assert run_paths(str(copied))[0] == ["/opt/new"]
