"""The option --alone-files of the suite's part alone (scripts/suite.sh), as a plugin loaded with
`-p tests.alone_files`: pytest loads a conftest only for the paths under its folder, so an option that
tests/conftest.py defined would be unknown to a command naming only paths elsewhere (benchmarks/, a file
outside the checkout), and the part alone would stop with a usage error instead of selecting nothing."""
import os

from tests.conftest import ALONE_FILES, ROOT


def pytest_addoption(parser):
    parser.addoption("--alone-files", action="store_true",
                     help="collect only the files that ALONE of tests/conftest.py names (under the paths given)")


def pytest_ignore_collect(collection_path, config):
    # Paths named on the command line are collected whatever this says; -m alone then selects their
    # tests that run alone (none outside tests/).
    if not config.getoption("alone_files"):
        return None
    path = os.path.relpath(str(collection_path), ROOT)
    if collection_path.is_dir():
        inside = path == os.curdir or any(name.startswith(path + os.sep) for name in ALONE_FILES)
    else:
        inside = path in ALONE_FILES
    return None if inside else True
