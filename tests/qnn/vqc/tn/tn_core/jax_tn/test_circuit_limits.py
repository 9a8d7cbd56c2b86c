"""JAXCircuit on hostile input: the memory budget, refused dtypes and arguments, undrawable states and
the choice between the state-vector and the light-cone contraction."""
import contextlib
import importlib
import importlib.util
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import jax
import jax.numpy as jnp
import numpy as np
import opt_einsum
import pytest

from pytavlo.qnn.vqc.tn.tn_core.jax_tn import circuit as C
from tests.qnn.vqc.tn.circuit_cases import layered_expectation

ROOT = str(Path(__file__).resolve().parents[6])


def brick(n, depth, theta=0.1):
    c = C.JAXCircuit(n)
    for d in range(depth):
        for w in range(n):
            c.ry(w, theta * (w + d + 1))
        for w in range(d % 2, n - 1, 2):
            c.cnot([w, w + 1])
    return c


# ---- memory budget -------------------------------------------------------------------------------
# Every case under an address-space limit of 8 GiB, in one child: the memory budget (a quarter of the
# limit), then the cases of the address space itself (below), each in the same room of 2 GiB.
_LIMIT_CHILD = textwrap.dedent("""
    import gc, mmap, resource
    limit = 8 * 2 ** 30  # address space: JAX's own threads need a few GiB of it, the data none
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import jax
    import jax.numpy as jnp
    import numpy as np
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn import circuit as C
    from tests.qnn.vqc.tn.circuit_cases import layered_expectation


    def brick(n, depth, angle):
        c = C.JAXCircuit(n)
        for d in range(depth):
            for w in range(n):
                c.ry(w, angle(w, d))
            for w in range(d % 2, n - 1, 2):
                c.cnot([w, w + 1])
        return c


    assert C.memory_budget() == limit // 4, C.memory_budget()
    wide = C.JAXCircuit(30).h(0)
    for name, call in [("state", wide.state), ("probability", wide.probability),
                       ("sample", lambda: wide.sample(shots=2)), ("measure", wide.measure),
                       ("density_matrix", lambda: wide.density_matrix([0]))]:
        try:
            call()
        except MemoryError as e:
            print(name, "|", e)
        else:
            print(name, "| no error")
    # a deep brick wall: the light cone of Z0 Z1 holds every gate, the greedy path a huge intermediate
    try:
        brick(40, 40, lambda w, d: 0.01 * (w + d)).expectation({"Z0 Z1": 1.0})
    except MemoryError as e:
        print("deep", "|", e)
    # a shallow one has a narrow light cone and stays cheap
    print("shallow", "|", float(brick(40, 3, lambda w, d: 0.3).expectation({"Z0 Z1": 1.0})))

    # JAX's threads hold a share of the address space that grows with the machine's cores (about 3 GiB
    # of it on 15 cores, over 1 GiB on 2): before each case below the child holds 6 GiB, counting what
    # the cases before it left, the rest as a mapping without access rights, so that each case meets
    # the same room on every machine, and the room a child of its own would give it
    pad = None


    def leave_two_gib():
        global pad
        if pad is not None:
            pad.close()
        gc.collect()
        held = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize"))
        pad = mmap.mmap(-1, 6 * 2 ** 30 - held, flags=mmap.MAP_PRIVATE, prot=0) if held < 6 * 2 ** 30 else None


    # deep brick walls: the light cone of Z0 Z1 is the whole register. Angles of 0 keep every gate a
    # dense node of the same network (the same path, the same intermediates) and make <Z0 Z1> = 1.
    for n in (26, 27, 28):
        leave_two_gib()
        c = brick(n, 40, lambda w, d: 0.0)
        try:
            print("deep", n, "| value |", float(c.expectation({"Z0 Z1": 1.0})))
        except MemoryError as e:
            print("deep", n, "| MemoryError |", e)
        del c

    # the gradient of 4 layers on 4 qubits fits; that of 24 layers on 24 keeps every state its backward
    # pass reads, far more than the 2 GiB left
    leave_two_gib()
    t = jnp.linspace(0.0, 1.0, 16)
    print("fits |", np.asarray(jax.grad(lambda t: layered_expectation(4, t))(t)).tolist())
    roads = {"grad": jax.grad, "jit(grad)": lambda f: jax.jit(jax.grad(f)),
             "vmap(grad)": lambda f: lambda t: jax.vmap(jax.grad(f))(jnp.stack([t, 2 * t]))[0]}
    t = jnp.linspace(0.0, 1.0, 24 * 24)
    for name, road in roads.items():
        leave_two_gib()
        try:
            print(name, "|", np.asarray(road(lambda t: layered_expectation(24, t))(t)).tolist())
        except MemoryError as e:
            print(name, "|", e)
""")


@pytest.fixture(scope="module")
def limited():
    """A function that waits for `_LIMIT_CHILD` (started with the first test that asks) and returns
    its "name | text" lines as a dict; the child must end normally."""
    with _child(_LIMIT_CHILD, timeout=1200) as lines:
        yield lines


def test_wide_requests_are_refused_within_a_process_memory_limit(limited):
    lines = limited()
    for name in ("state", "probability", "sample", "measure", "density_matrix"):
        text = lines[name]
        assert text.startswith(name + ": contracting this 30-qubit circuit needs an intermediate tensor of "
                               "1073741824 elements (8 GiB as complex64), over the memory budget of 2 GiB"), text
        assert "set_memory_budget(nbytes)" in text
    assert lines["deep"].startswith("expectation: contracting this 40-qubit circuit needs an intermediate")
    assert abs(float(lines["shallow"])) <= 1.0


def test_the_budget_is_settable_and_checked_before_contracting():
    before = C.set_memory_budget(4096)
    try:
        assert C.memory_budget() == 4096
        c = C.JAXCircuit(10).h(0).cnot([0, 9])
        with pytest.raises(MemoryError, match=r"^state: contracting this 10-qubit circuit needs an intermediate "
                                              r"tensor of 1024 elements"):
            c.state()
        # the state of six qubits fits, its full density matrix does not
        six = C.JAXCircuit(6).h(0)
        assert six.state().shape == (64,)
        with pytest.raises(MemoryError, match="^density_matrix: contracting this 6-qubit circuit .* 4096 elements"):
            six.density_matrix(list(range(6)))
        # the light cone of Z0 is four small tensors: it fits where the state does not
        assert float(c.expectation({"Z0 Z9": 1.0})) == pytest.approx(1.0, abs=1e-6)
        assert c._cached_state is None
        # under jax.jit the refusal comes while tracing, on the shapes alone
        with pytest.raises(MemoryError):
            jax.jit(lambda t: C.JAXCircuit(10).rx(0, t).probability())(0.3)
        for bad in (0, -1, 2.5, True, "1G"):
            with pytest.raises(ValueError, match="set_memory_budget: nbytes must be a positive number of bytes"):
                C.set_memory_budget(bad)
    finally:
        C.set_memory_budget(None)
    assert C.memory_budget() == before or before == 4096
    assert C.memory_budget() == C._machine_memory() // 4


def test_under_vmap_the_budget_counts_the_whole_batch():
    def state(t):
        return C.JAXCircuit(10).rx(0, t).state()

    before = C.set_memory_budget(64 * 1024 * 8)  # 64 states of 1024 complex64 amplitudes
    try:
        assert jax.vmap(state)(jnp.ones(64)).shape == (64, 1024)
        with pytest.raises(MemoryError, match=r"^state: contracting this 10-qubit circuit for a batch of 65 "
                                              r"\(jax.vmap\) needs an intermediate tensor of 66560 elements"):
            jax.vmap(state)(jnp.ones(65))
        # nested maps multiply, also when each level batches a different tensor, and under jit
        def two(a, b):
            return C.JAXCircuit(10).rx(0, a).ry(1, b).state()

        nested = jax.jit(jax.vmap(lambda a: jax.vmap(lambda b: two(a, b))(jnp.ones(13))))
        with pytest.raises(MemoryError, match="for a batch of 65 "):
            nested(jnp.ones(5))
    finally:
        C.set_memory_budget(before)


# ---- the tracer classes the estimates read --------------------------------------------------------
def test_every_tracer_class_the_estimates_read_resolves_for_this_jax():
    # the counts under jax.vmap and differentiation, checked above and below, rest on them
    assert C._UNRESOLVED == (), "not found in JAX " + jax.__version__ + ": " + ", ".join(C._UNRESOLVED)


def _circuit_module_without(monkeypatch, dotted):
    """A copy of the circuit module loaded while JAX has no class `dotted`, as a JAX version that
    moved it would; JAX gets the class back at once."""
    module, _, name = dotted.rpartition(".")
    with monkeypatch.context() as m:
        m.delattr(importlib.import_module(module), name)
        spec = importlib.util.spec_from_file_location(C.__name__ + "_without_" + name, C.__file__)
        copy = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(copy)
    return copy


@pytest.mark.parametrize("dotted", [module + "." + name for module, name in C._TRACER_CLASSES])
def test_without_a_tracer_class_traced_contractions_are_refused_rather_than_undercounted(monkeypatch, dotted):
    copy = _circuit_module_without(monkeypatch, dotted)

    def f(t):
        return copy.JAXCircuit(3).rx(0, t).ry(2, t).expectation({"Z0 Z2": 1.0})

    assert float(f(0.3)) == pytest.approx(np.cos(0.3) ** 2, abs=1e-6)  # concrete values need none
    for name, call in [("vmap", lambda: jax.vmap(f)(jnp.ones(3))), ("grad", lambda: jax.grad(f)(0.3)),
                       ("jit", lambda: jax.jit(f)(0.3))]:
        with pytest.raises(ImportError) as refused:
            call()
        text = str(refused.value)
        assert text.startswith("expectation: the memory of contracting values traced by JAX "), (name, text)
        assert "cannot be estimated for JAX " + jax.__version__ + ": " + dotted + " could not be resolved" in text


# ---- address space -------------------------------------------------------------------------------
@pytest.mark.parametrize("n", [26, 27, 28])
def test_deep_expectations_within_the_budget_compute_or_refuse_under_an_address_space_limit(limited, n):
    # their largest intermediates (up to 2 GiB) fit the budget of a quarter of 8 GiB; what the
    # contraction holds at once besides does not fit what JAX's threads leave of the address space
    kind, text = limited()["deep " + str(n)].split(" | ", 1)
    if kind == "value":
        assert float(text) == pytest.approx(1.0, abs=1e-4)
    else:
        assert kind == "MemoryError", kind
        assert text.startswith("expectation: contracting this " + str(n) + "-qubit circuit needs "), text
        assert "memory budget of 2 GiB" in text, text


@contextlib.contextmanager
def _child(code, *args, timeout=300):
    """Starts `code` in a fresh interpreter and gives a function that waits for it (at most `timeout`
    seconds, once) and returns its "name | text" lines as a dict; it must end normally. The test computes
    its own references while the child runs; a child still running at the end is killed."""
    proc = subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, cwd=ROOT, env={**os.environ, "PYTHONPATH": ROOT})

    ended = []

    def lines():
        if not ended:
            ended.append(proc.communicate(timeout=timeout))
        out, err = ended[0]
        last = out.splitlines()[-1:]
        assert proc.returncode == 0, ("child ended with " + str(proc.returncode) + " after the line " + repr(last)
                                      + ": " + err[-3000:])
        return dict(line.split(" | ", 1) for line in out.splitlines() if " | " in line)

    try:
        yield lines
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


# JAX's CPU runtime starts its threads (a stack and an allocator arena each) on first use; the child
# holds, before that, what pytavlo and JAX hold after their import on a machine of 15 cores (2.5 GiB
# of 4), so that each case meets the same room on every machine. The runtime cannot start in 384 MiB,
# and is refused; in the 1.5 GiB left then, every road computes.
_START_CHILD = textwrap.dedent("""
    import mmap, resource
    limit = 4 * 2 ** 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import numpy as np
    from pytavlo.qnn.vqc.tn.native import zelkora as z
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn import circuit as C
    from pytavlo.tensor import QTensor
    from tests.qnn.vqc.tn.circuit_cases import layered_expectation


    def leave(room):
        held = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize"))
        return mmap.mmap(-1, limit - room - held, flags=mmap.MAP_PRIVATE, prot=0)


    def f(t):
        return layered_expectation(3, t)


    bridge = z.jax_circuit_tavlo_autograd(lambda x, w: f(w * x[0]))
    t = np.linspace(0.1, 0.9, 9)
    pad = leave(384 * 2 ** 20)
    for name, call in [("JAXCircuit", lambda: C.JAXCircuit(2)),
                       ("jax_circuit_tavlo_autograd", lambda: bridge(QTensor(np.ones((1, 1))), QTensor(t)))]:
        try:
            call()
            print(name, "| started")
        except MemoryError as e:
            print(name, "|", e)
    pad.close()
    pad = leave(1536 * 2 ** 20)
    import jax
    import jax.numpy as jnp

    t = jnp.asarray(t)
    for name, call in [("value", lambda: f(t)), ("jit", lambda: jax.jit(f)(t)), ("grad", lambda: jax.grad(f)(t)),
                       ("vmap", lambda: jax.vmap(f)(jnp.stack([t, 2 * t]))[0])]:
        print(name, "|", np.asarray(call()).tolist())
    x, w = QTensor(np.ones((1, 1))), QTensor(np.asarray(t), requires_grad=True)
    y = bridge(x, w)
    y.backward()
    print("bridge |", [float(y.to_numpy().ravel()[0])] + w.grad.to_numpy().tolist())
""")


def test_under_an_address_space_limit_the_runtime_starts_only_into_room_for_its_threads():
    with _child(_START_CHILD) as child:
        t = jnp.linspace(0.1, 0.9, 9)
        value, grad = float(layered_expectation(3, t)), np.asarray(jax.grad(lambda t: layered_expectation(3, t))(t))
        lines = child()
    for name in ("JAXCircuit", "jax_circuit_tavlo_autograd"):
        text = lines[name]
        assert text.startswith(name + ": starting JAX's CPU runtime needs "), text
        assert "threads it starts" in text and "under its address-space limit of 4 GiB" in text, text
    for name in ("value", "jit", "vmap"):
        assert float(lines[name]) == pytest.approx(value, abs=1e-6), name
    np.testing.assert_allclose(json.loads(lines["grad"]), grad, atol=1e-5)
    np.testing.assert_allclose(json.loads(lines["bridge"]), [value] + grad.tolist(), atol=1e-5)


def test_a_gradient_that_keeps_more_than_the_address_space_holds_is_refused_before_it_runs(limited):
    # a refusal comes before anything of the network is contracted, so each road meets the same room
    fits = np.asarray(jax.grad(lambda t: layered_expectation(4, t))(jnp.linspace(0.0, 1.0, 16)))
    lines = limited()
    np.testing.assert_allclose(json.loads(lines["fits"]), fits, atol=1e-5)
    for road in ("grad", "jit(grad)", "vmap(grad)"):
        text = lines[road]
        where = "this 24-qubit circuit" + (" for a batch of 2 (jax.vmap)" if road == "vmap(grad)" else "")
        assert text.startswith("expectation: contracting " + where + " needs "), text
        assert "backward pass of reverse-mode differentiation (jax.grad)" in text, text
        assert "under its address-space limit of 8 GiB" in text, text


@pytest.mark.parametrize("road", ["vmap(grad)", "jacfwd"])
def test_under_differentiation_the_address_space_counted_holds_what_xla_reserves(monkeypatch, road):
    # the copies a batch of gradients and the tangents of jax.jacfwd make, counted while jax.jit traces
    # (under a limit that holds them all), against what XLA reserves to run them: temporaries and result
    asked = []
    reserve = C._reserve
    monkeypatch.setattr(C, "_address_space_limit", lambda: 2 ** 62)
    monkeypatch.setattr(C, "_reserve", lambda what, nqubits, nbytes, *rest: asked.append(nbytes)
                        or reserve(what, nqubits, nbytes, *rest))

    def f(t):
        return layered_expectation(7, t)

    fun, t = {"vmap(grad)": (jax.vmap(jax.grad(f)), jnp.ones((8, 49))), "jacfwd": (jax.jacfwd(f), jnp.ones(49))}[road]
    analysis = jax.jit(fun).lower(t).compile().memory_analysis()
    assert sum(asked) >= analysis.temp_size_in_bytes + analysis.output_size_in_bytes, (sum(asked), analysis)


@pytest.fixture
def probes(monkeypatch):
    """Every contraction tried against the address space (none is too small to be tried): the first
    `allowed` probes find room, the others none. Returns the list of the bytes each probe asked for."""
    asked = []

    def allow(allowed):
        monkeypatch.setattr(C, "_PROBED_FROM", 0)
        monkeypatch.setattr(C, "_address_space_limit", lambda: 8 * 2 ** 30)
        monkeypatch.setattr(C, "_reservable", lambda nbytes: asked.append(nbytes) or len(asked) <= allowed)
        return asked

    return allow


def _hermitian(c):
    return c.hermitian_expectation({"observables": np.eye(4), "wires": [0, 3]})


def _state_road(monkeypatch):
    monkeypatch.setattr(C.JAXCircuit, "_cheapest_road", lambda self, op, index: "state")


@pytest.mark.parametrize("what, call, allowed", [
    ("state", lambda c: c.state(), 0),
    ("probability", lambda c: c.probability([0]), 0),
    ("expectation", lambda c: c.expectation({"Z0 Z1": 1.0}), 0),
    ("density_matrix", lambda c: c.density_matrix([0, 1]), 0),
    # the state fits; what is done with it next does not
    ("density_matrix", lambda c: c.density_matrix([0, 1]), 1),
    ("hermitian_expectation", _hermitian, 1),
    ("expectation", lambda c: c.expectation({"Z0 Z1": 1.0}), 1),
    # while jax.jit traces, on the shapes alone
    ("state", lambda c: jax.jit(lambda t: C.JAXCircuit(6).rx(0, t).state())(0.3), 0),
])
def test_a_contraction_that_cannot_reserve_its_address_space_is_refused_before_it_runs(monkeypatch, probes, what,
                                                                                       call, allowed):
    _state_road(monkeypatch)
    c = brick(6, 6)
    asked = probes(allowed)
    with pytest.raises(MemoryError, match="^" + what + r": contracting this 6-qubit circuit needs .* more at once "
                                        r"\(.*within the memory budget of .*more than this process can still "
                                        r"reserve"):
        call(c)
    assert len(asked) == allowed + 1
    if not allowed:
        assert c._cached_state is None


def test_the_closing_of_a_cached_state_is_tried_before_its_conjugate_is_made(monkeypatch, probes):
    _state_road(monkeypatch)
    c = brick(6, 6)
    c._ensure_state_cached()
    asked = probes(0)
    conj = []
    monkeypatch.setattr(C.jnp, "conj", lambda x: conj.append(x) or np.conj(x))
    with pytest.raises(MemoryError, match="^expectation: contracting this 6-qubit circuit needs"):
        c.expectation({"Z0": 1.0})
    # the closing holds the state's conjugate besides the state
    assert asked and asked[0] >= 2 ** 6 * 8 and not conj


def test_the_address_space_probe_maps_nothing_it_keeps():
    assert C._reservable(2 ** 20)
    assert C._reservable(2 ** 40)  # address space without access rights costs no memory
    assert not C._reservable(2 ** 62)  # more than the address space


def test_contractions_run_step_by_step_give_what_the_dispatched_ones_give(monkeypatch):
    # the road of the probed contractions (each step waited for) against the plain one: the
    # measurements, every expectation road, and a gradient and a batch, whose steps wait for the
    # arrays their tracers carry
    c = brick(8, 5)
    obs = {"Z0 Z1": 1.0, "X3": 0.5}
    t = jnp.linspace(0.0, 1.0, 16)

    def f(t):
        return layered_expectation(4, t)

    def measure():
        values = [c.state(), c.probability([1, 2]), c.density_matrix([0, 5]), _hermitian(c)]
        for road in ROADS:
            monkeypatch.setattr(C.JAXCircuit, "_cheapest_road", lambda self, op, index, road=road: road)
            c._cached_state = None
            values.append(c.expectation(obs))
        values += [jax.grad(f)(t), jax.vmap(f)(jnp.stack([t, 2 * t]))]
        return [np.asarray(v) for v in values]

    admit, stepwise = C._admit, []

    def spy(*args):
        expression, step = admit(*args)
        stepwise.append(step)
        return expression, step

    monkeypatch.setattr(C, "_admit", spy)
    monkeypatch.setattr(C, "_PROBED_FROM", 0)
    plain = measure()
    assert stepwise and not any(stepwise)  # no address-space limit: nothing probed, nothing stepped
    monkeypatch.setattr(C, "_address_space_limit", lambda: 2 ** 62)
    stepwise.clear()
    stepped = measure()
    assert stepwise and all(stepwise)
    for a, b in zip(plain, stepped, strict=True):
        np.testing.assert_array_equal(a, b)


# one step of a contraction on a 22-qubit state (axes a..v; sizes where XLA lays operands out for a
# matrix product): (operand index strings, result)
_Q = "abcdefghijklmnopqrstuv"
_STEPS = {
    "gate on middle axes": ((_Q, "QRkl"), _Q.replace("kl", "") + "QR"),
    "gate on the last axes": ((_Q, "QRuv"), _Q[:-2] + "QR"),
    "gate, result reordered": ((_Q, "QRab"), "QR" + _Q[2:]),
    "one-qubit gate": ((_Q, "Qe"), _Q.replace("e", "Q")),
    "closing": ((_Q, _Q), ""),
    "closing but two axes": ((_Q, _Q[:-2] + "QR"), "uvQR"),
    "outer product": ((_Q[:11], _Q[11:]), _Q),
}


@pytest.mark.parametrize("name", list(_STEPS))
def test_a_step_is_counted_with_at_least_what_xla_reserves_for_it(name):
    (left, right), result = _STEPS[name]
    shapes = [(2,) * len(left), (2,) * len(right)]
    expression = opt_einsum.contract_expression(left + "," + right + "->" + result, *shapes, optimize=[(0, 1)])
    counted = C._peak_elements(expression, (tuple(shapes), (left, right), result)) * 8
    args = [jax.ShapeDtypeStruct(s, jnp.complex64) for s in shapes]
    compiled = jax.jit(lambda a, b: expression(a, b, backend="jax.numpy")).lower(*args).compile()
    analysis = compiled.memory_analysis()
    reserved = analysis.argument_size_in_bytes + analysis.output_size_in_bytes + analysis.temp_size_in_bytes
    assert counted >= reserved, (counted, reserved)


# ---- dtypes and arguments ------------------------------------------------------------------------
@pytest.mark.parametrize("dtype", [jnp.float64, jnp.float32, jnp.int32, np.float64, "float32", None, bool])
def test_non_complex_dtypes_are_refused(dtype):
    with pytest.raises(ValueError, match="JAXCircuit: dtype must be a complex dtype"):
        C.JAXCircuit(1, dtype=dtype)


def test_double_precision_keeps_the_imaginary_amplitude():
    psi = np.asarray(C.JAXCircuit(1, dtype=jnp.complex128).rx(0, 0.3).state())
    np.testing.assert_allclose(psi, [np.cos(0.15), -1j * np.sin(0.15)], atol=1e-15)


@pytest.mark.parametrize("call, match", [
    (lambda: C.JAXCircuit(0), "JAXCircuit: nqubits must be a positive number of qubits, got 0"),
    (lambda: C.JAXCircuit(-1), "JAXCircuit: nqubits must be a positive number of qubits, got -1"),
    (lambda: C.JAXCircuit(2).h(1.0), r"h: wire 1\.0 is not a wire of this 2-qubit circuit"),
    (lambda: C.JAXCircuit(2).h(True), r"h: wire True is not a wire of this 2-qubit circuit"),
    (lambda: C.JAXCircuit(2).rx(np.bool_(False), 0.1), r"rx: wire (np\.)?False_? is not a wire"),
    (lambda: C.JAXCircuit(2).cnot([0, 1.0]), r"cnot: wire 1\.0 is not a wire"),
    (lambda: C.JAXCircuit(2).cnot("01"), r"cnot: wire '01' is not a wire"),
    (lambda: C.JAXCircuit(2).cnot(0), r"cnot: a gate on 1 wires needs a 2x2 matrix"),
    (lambda: C.JAXCircuit(2).probability(0.5), r"probability: wire 0\.5 is not a wire"),
    (lambda: C.JAXCircuit(2).density_matrix(2), r"density_matrix: wire 2 is not a wire"),
    (lambda: C.JAXCircuit(2).expectation({"Q0": 1.0}), r"bad Pauli word 'Q0'"),
    (lambda: C.JAXCircuit(2).expectation({"": 2.0}), "empty Pauli word ''"),
    (lambda: C.JAXCircuit(2).variance({" ": 2.0}), "empty Pauli word ' '"),
    (lambda: C.JAXCircuit(2).sample(shots=-1), "sample: shots must be a non-negative integer, got -1"),
    (lambda: C.JAXCircuit(2).sample(shots=2.0), "sample: shots must be a non-negative integer, got 2.0"),
])
def test_bad_arguments_are_named(call, match):
    with pytest.raises(ValueError, match=match):
        call()


def test_an_empty_word_is_refused_on_both_roads():
    from pytavlo.qnn.vqc.common.vantorel.utils import maybe_parse_obs

    with pytest.raises(ValueError) as native:
        maybe_parse_obs(None, {"": 2.0}, 2)
    with pytest.raises(ValueError) as tn:
        C.JAXCircuit(2).expectation({"": 2.0})
    assert str(native.value) == str(tn.value)
    assert C.JAXCircuit(2).sample(shots=0).shape == (0, 2)


# ---- undrawable states ---------------------------------------------------------------------------
UNDRAWABLE = [
    (lambda: C.JAXCircuit(1).rx(0, np.nan), "NaN or infinite values"),
    (lambda: C.JAXCircuit(1, inputs=np.zeros(2)), "no weight"),
    (lambda: C.JAXCircuit(2, inputs=[np.inf, 0, 0, 0]), "NaN or infinite values"),
]


@pytest.mark.parametrize("make, why", UNDRAWABLE)
def test_nothing_is_drawn_from_nan_or_zero_norm_states(make, why):
    for call in (lambda c: c.sample(shots=8), lambda c: c.measure(), lambda c: c.sample([0], shots=2),
                 lambda c: c.measure(0)):
        with pytest.raises(ValueError, match=why):
            call(make())


def test_under_jit_an_undrawable_state_is_marked_not_drawn():
    sample = jax.jit(lambda t: C.JAXCircuit(1).rx(0, t).sample(shots=3))
    measure = jax.jit(lambda t: C.JAXCircuit(1).rx(0, t).measure())
    assert np.asarray(sample(np.nan)).tolist() == [[-1]] * 3
    o, psi = measure(np.nan)
    assert int(o) == -1 and np.isnan(np.asarray(psi)).all()
    # a drawable state under the same compiled function: real draws
    assert np.asarray(sample(np.pi)).tolist() == [[1]] * 3
    o, psi = measure(np.pi)
    assert int(o) == 1 and abs(abs(complex(psi[1])) - 1) < 1e-6


def test_draws_without_a_key_repeat_and_say_so():
    c = C.JAXCircuit(3).h(0).h(1).h(2)
    a, b = c.sample(shots=64), c.sample(shots=64)
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
    np.testing.assert_array_equal(np.asarray(a), np.asarray(c.sample(shots=64, key=jax.random.PRNGKey(0))))
    assert not np.array_equal(np.asarray(a), np.asarray(c.sample(shots=64, key=jax.random.PRNGKey(1))))
    assert int(c.measure()[0]) == int(c.measure()[0])
    for method in (C.JAXCircuit.sample, C.JAXCircuit.measure):
        assert "PRNGKey(0)" in method.__doc__ and "same" in method.__doc__


# ---- the contraction chosen by cost --------------------------------------------------------------
def _z_expectation(c, wires):
    """<Z..Z> on `wires` from the dense probabilities: the parity of those bits weighs each outcome."""
    probs = np.abs(np.asarray(c.state(), dtype=np.complex128)) ** 2
    n = c.nqubits
    basis = np.arange(2 ** n)
    parity = sum((basis >> (n - 1 - w)) & 1 for w in wires) % 2
    return float(np.sum(probs * (1 - 2 * parity)))


def test_a_local_observable_takes_the_light_cone_a_global_one_the_state():
    c = brick(10, 2)
    local = float(c.expectation({"Z0 Z1": 1.0}))
    assert c._cached_state is None  # the light cone: no state formed
    assert local == pytest.approx(_z_expectation(c, [0, 1]), abs=1e-5)
    word = " ".join("Z" + str(w) for w in range(10))
    c = brick(10, 6)
    total = float(c.expectation({word: 1.0}))
    assert c._cached_state is not None  # the cone is the whole circuit: the state is cheaper
    assert total == pytest.approx(_z_expectation(c, range(10)), abs=1e-5)


ROADS = ["state", "cone", "cone state"]


def test_every_road_agrees_under_grad_at_twelve_qubits(monkeypatch):
    def f(t):
        c = C.JAXCircuit(12, dtype=jnp.complex128)
        for d in range(3):
            for w in range(12):
                c.ry(w, t[d] * (w + 1))
            for w in range(d % 2, 11, 2):
                c.cnot([w, w + 1])
        return c.expectation({"Z0 Z1": 1.0, "X5": 0.5})

    t = jnp.array([0.1, 0.2, 0.3])
    chosen = jax.jit(jax.value_and_grad(f))(t)
    c = brick(12, 3)
    c.expectation({"Z0 Z1": 1.0})
    assert c._cached_state is None
    for road in ROADS:
        monkeypatch.setattr(C.JAXCircuit, "_cheapest_road", lambda self, op, index, road=road: road)
        value, grad = jax.jit(jax.value_and_grad(f))(t)
        np.testing.assert_allclose(float(value), float(chosen[0]), atol=1e-10, err_msg=road)
        np.testing.assert_allclose(np.asarray(grad), np.asarray(chosen[1]), atol=1e-9, err_msg=road)


@pytest.mark.parametrize("inputs", [None, "random"])
def test_the_light_cone_leaves_out_only_what_cancels(monkeypatch, inputs):
    rng = np.random.default_rng(5)
    vec = None if inputs is None else rng.normal(size=64) + 1j * rng.normal(size=64)
    c = C.JAXCircuit(6, dtype=jnp.complex128, inputs=vec)
    c.h(5).cnot([4, 5]).ry(0, 0.3).cnot([0, 1]).rx(3, 0.2)
    cone = c._lightcone_network(np.kron(np.diag([1.0, -1]), np.diag([1.0, -1])), [0, 1])
    # the ket and bra halves: the starts of wires 0 and 1 (or the one input node) and two gates each
    assert len(cone) == 2 * (2 if inputs is None else 1) + 2 * 2 + 1
    assert c._cone_half([0, 1], False)[2] == ([0, 1] if inputs is None else list(range(6)))
    obs = {"Z0 Z1": 1.0, "X4 Z5": 0.5, "Y3": -0.7}
    values = {}
    for road in ROADS:
        monkeypatch.setattr(C.JAXCircuit, "_cheapest_road", lambda self, op, index, road=road: road)
        values[road] = float(c.expectation(obs))
    # (the fixed gates are stored in single precision: the gates that cancel do so to 1e-8)
    assert values["cone"] == pytest.approx(values["state"], abs=1e-6)
    assert values["cone state"] == pytest.approx(values["state"], abs=1e-6)
