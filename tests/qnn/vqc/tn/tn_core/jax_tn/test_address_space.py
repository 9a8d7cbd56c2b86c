"""The allocator arenas JAX's CPU runtime is counted with under an address-space limit: the cap the
user set when the process started (MALLOC_ARENA_MAX, the glibc.malloc.arena_max tunable), read as
glibc reads it, or the package's own, and what glibc then makes."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from pytavlo.qnn.vqc.tn.tn_core.jax_tn import _address_space as A

ROOT = str(Path(__file__).resolve().parents[6])
_GLIBC = A._libc() is not None
_SETTINGS = ("MALLOC_ARENA_MAX", "MALLOC_ARENA_TEST", "GLIBC_TUNABLES")


def _run(code, env, *args, timeout):
    """Runs `code` in a fresh interpreter started with the malloc settings `env` (name, value pairs,
    in this order, after the rest of the environment); its last line of output as JSON."""
    base = [(k, v) for k, v in os.environ.items() if k not in _SETTINGS]
    r = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout,
                       cwd=ROOT, env=dict(base + [*env, ("PYTHONPATH", ROOT)]))
    assert r.returncode == 0, "child ended with " + str(r.returncode) + ": " + r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


# The child counts the arenas as the runtime's start would (a cap of the package's own of 5 under a
# limit of 5 GiB, none of its own under a user's cap), then starts 12 threads that allocate at once,
# each taking an arena of its own while glibc allows one, and reports the arenas glibc then holds.
# `before`: threads that allocate before the arenas are counted; `later`: settings the script puts
# into os.environ after its start, which glibc never reads.
_ARENA_CHILD = textwrap.dedent("""
    import ctypes, json, os, sys, threading
    import importlib.util

    before, later = int(sys.argv[1]), json.loads(sys.argv[2])
    spec = importlib.util.spec_from_file_location(
        "address_space", os.path.join("pytavlo", "qnn", "vqc", "tn", "tn_core", "jax_tn", "_address_space.py"))
    A = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(A)
    libc = A._libc()
    libc.malloc.restype = ctypes.c_void_p
    go = threading.Event()

    def allocating(n):
        ready = threading.Barrier(n + 1)

        def work():
            libc.malloc(4096)
            ready.wait()
            go.wait()

        threads = [threading.Thread(target=work) for _ in range(n)]
        for t in threads:
            t.start()
        ready.wait()
        return threads

    threads = allocating(before)
    os.environ.update(later)
    counted = A.cap_arenas(5 * 2 ** 30)
    threads += allocating(12)
    print(json.dumps({"counted": counted, "made": A._arenas(libc), "glibc": A._glibc_limit()}))
    go.set()
""")

_TUNED = "GLIBC_TUNABLES"
_TWO = "glibc.malloc.arena_max=2"
ARENA_CASES = {
    # settings at the start, threads allocating before the count, settings put into os.environ
    # after the start: the arenas counted (None: glibc's own limit, "glibc" that limit as a number)
    "none": ([], 0, {}, 5),
    "MALLOC_ARENA_MAX": ([("MALLOC_ARENA_MAX", "2")], 0, {}, 2),
    "tunable": ([(_TUNED, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=3")], 0, {}, 3),
    "hexadecimal": ([("MALLOC_ARENA_MAX", "0x3")], 0, {}, 3),
    "octal": ([("MALLOC_ARENA_MAX", "010")], 0, {}, 8),
    "the tunable wins over the variable before it": ([("MALLOC_ARENA_MAX", "4"), (_TUNED, _TWO)], 0, {}, 2),
    "the tunable wins over the variable after it": ([(_TUNED, _TWO), ("MALLOC_ARENA_MAX", "4")], 0, {}, 2),
    "the last tunable wins": ([(_TUNED, "glibc.malloc.arena_max=2:glibc.malloc.arena_max=3")], 0, {}, 3),
    "an invalid tunable is ignored": ([("MALLOC_ARENA_MAX", "4"), (_TUNED, "glibc.malloc.arena_max=0")], 0, {}, 4),
    "zero is no cap": ([("MALLOC_ARENA_MAX", "0")], 0, {}, 5),
    "words are no cap": ([("MALLOC_ARENA_MAX", "two")], 0, {}, 5),
    # set in the script: glibc never sees it, the package's own cap holds
    "set after the start": ([], 0, {"MALLOC_ARENA_MAX": "2"}, 5),
    # read by some glibc versions (as 3) and ignored by others: counted as the most either allows
    "a number and more": ([("MALLOC_ARENA_MAX", "3x")], 0, {}, "glibc"),
    # glibc fixes its own limit once it has more arenas than its arena test (here 1) allows: a cap set
    # after that would not hold
    "past the arena test": ([("MALLOC_ARENA_TEST", "1")], 2, {}, None),
}


@pytest.mark.skipif(not _GLIBC, reason="allocator arenas are glibc's")
@pytest.mark.parametrize("name", list(ARENA_CASES))
def test_the_arenas_counted_are_the_most_glibc_makes(name):
    env, before, later, counted = ARENA_CASES[name]
    got = _run(_ARENA_CHILD, env, str(before), json.dumps(later), timeout=60)
    assert got["counted"] == (got["glibc"] if counted == "glibc" else counted), got
    assert got["made"] <= (got["glibc"] if got["counted"] is None else got["counted"]), got
    if isinstance(counted, int):  # the cap holds, and the count is no more than it
        assert got["made"] == counted, got


# The room the runtime is given beside what pytavlo and JAX hold after their import: what its threads
# need with the arenas a cap of 2 allows and 512 MiB for an 8-qubit state; less than they need with
# glibc's own limit on arenas, so that the case tells the two apart on every machine.
_CAPPED_CHILD = textwrap.dedent("""
    import mmap, resource
    limit = 6 * 2 ** 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import json
    import numpy as np
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn import _address_space as A
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn import circuit as C

    capped, uncapped = A.runtime_room(2)[-1], A.runtime_room(None)[-1]
    room = capped + 512 * 2 ** 20
    assert room < uncapped, (room, uncapped)
    held = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize"))
    pad = mmap.mmap(-1, limit - room - held, flags=mmap.MAP_PRIVATE, prot=0)
    try:
        c = C.JAXCircuit(8)
        for w in range(8):
            c.ry(w, 0.3 * (w + 1))
        print(json.dumps(np.asarray(c.probability()).tolist()))
    except MemoryError as e:
        print(json.dumps(str(e)))
""")


@pytest.mark.skipif(not _GLIBC, reason="allocator arenas are glibc's")
def test_a_user_arena_cap_lets_the_runtime_start_in_the_room_it_leaves():
    # (the tunable is read into the same cap: the arena cases above)
    probs = _run(_CAPPED_CHILD, [("MALLOC_ARENA_MAX", "2")], timeout=300)
    assert isinstance(probs, list), probs
    # RY on each wire of |0...0>: the product of the wires' own probabilities, wire 0 most significant
    expected = np.ones(1)
    for w in range(8):
        half = 0.3 * (w + 1) / 2
        expected = np.kron(expected, [np.cos(half) ** 2, np.sin(half) ** 2])
    np.testing.assert_allclose(probs, expected, atol=1e-6)


@pytest.mark.parametrize("text, value, whole", [
    ("12", 12, True), (" \t+7", 7, True), ("0x1F", 31, True), ("017", 15, True), ("0", 0, True), ("0x", 0, True),
    ("9z", 9, False), ("08", 0, False), ("", 0, False), ("z", 0, False), ("-1", 2 ** 64 - 1, True),
    ("99999999999999999999", 2 ** 64 - 1, False),
])
def test_numbers_are_read_as_glibc_reads_its_settings(text, value, whole):
    assert A._number(text) == (value, whole)
