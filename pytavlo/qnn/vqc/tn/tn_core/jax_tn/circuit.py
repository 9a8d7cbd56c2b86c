"""`JAXCircuit`: an exact circuit simulator that keeps the circuit as a tensor network.

The circuit is a graph of tensornetwork nodes holding JAX arrays: the starting state (one node per
qubit, or one node holding an input vector), then one node per applied gate joined to the open edges
of its wires. Applying a gate contracts nothing; a state, a probability, an expectation, a sample, a
measurement or a reduced density matrix contracts the whole graph exactly in one opt_einsum call,
following a contraction path found once per network structure and kept in the process-wide
`_CONTRACTION_PATH_CACHE`. Only array operations touch the numbers, so a function that builds and
measures a circuit runs under `jax.jit`, `jax.vmap` and `jax.grad`.

Basis order: in every flat state, probability vector and basis index, wire 0 is the most significant
bit; a k-wire gate matrix has its first listed wire as the most significant bit of its row (output)
and column (input) index, so controls come first.

Every node is made with the tensornetwork library's JAX backend named explicitly; the library's
process-wide default backend is read once (`_CURRENT_BACKEND`) and never changed, so this module
loads, and computes the same, whatever another part of the process chose as that default.
"""
import importlib
import math  # noqa: F401
import os
from functools import reduce  # noqa: F401
from typing import Any, Dict, List, Sequence, Tuple, Union

import numpy as np

from pytavlo._extras import missing_module_error
from pytavlo._typecheck import apply_call_boundary, require_exact, typechecked
from pytavlo.qnn.vqc.tn.tn_core import jax_tn as _package  # the x64 policy and the runtime's start
from pytavlo.qnn.vqc.tn.tn_core.jax_tn._address_space import gib as _gib
from pytavlo.qnn.vqc.tn.tn_core.jax_tn._address_space import limit as _address_space_limit
from pytavlo.qnn.vqc.tn.tn_core.jax_tn._address_space import reservable as _reservable
from pytavlo.qnn.vqc.tn.tn_core.jax_tn.wendral import (
    cnot_matrix, crx_matrix, cry_matrix, crz_matrix, cswap_matrix, cy_matrix, cz_matrix, h_matrix, rx_matrix,
    ry_matrix, rz_matrix, s_matrix, swap_matrix, t_matrix, toffoli_matrix, x_matrix, y_matrix, z_matrix,
)

_CURRENT_BACKEND = None
_IMPORT_ERROR = None  # (the package being imported, its ImportError) when one of the four failed
_importing = "jax"
try:
    import jax
    import jax.numpy as jnp

    _importing = "opt_einsum"
    import opt_einsum

    _importing = "tensornetwork"
    import tensornetwork as tn
    from tensornetwork.backend_contextmanager import get_default_backend

    _CURRENT_BACKEND = get_default_backend()
    JAX_AVAILABLE = True
except ImportError as err:
    JAX_AVAILABLE = False
    _IMPORT_ERROR = (_importing, err)
# The tracers of jax.vmap and of differentiation, private classes of JAX: a contraction's figures
# count the copies they make (`_traced`). A class that this JAX version does not have where it is
# looked for is listed in `_UNRESOLVED`, and a contraction of traced values is then refused rather
# than counted without the copies its transformation makes.
_TRACER_CLASSES = (
    ("jax._src.interpreters.batching", "BatchTracer"),
    ("jax._src.interpreters.ad", "JVPTracer"),
    ("jax._src.interpreters.ad", "Zero"),
    ("jax._src.interpreters.ad", "LinearizeTracer"),
    ("jax._src.interpreters.partial_eval", "JaxprTracer"),
)


def _resolve(table):
    """The classes of `table` ((module, name) pairs) by name, and the dotted names of those that could
    not be resolved."""
    found, missing = {}, []
    for module, name in table:
        try:
            found[name] = getattr(importlib.import_module(module), name)
        except (ImportError, AttributeError):
            missing.append(module + "." + name)
    return found, tuple(missing)


class _Unresolved:
    """Stands for a tracer class that could not be resolved: no value is an instance of it."""


_TRACERS, _UNRESOLVED = _resolve(_TRACER_CLASSES) if JAX_AVAILABLE else ({}, ())
_BatchTracer = _TRACERS.get("BatchTracer", _Unresolved)
_JVPTracer = _TRACERS.get("JVPTracer", _Unresolved)
_Zero = _TRACERS.get("Zero", _Unresolved)
_LinearizeTracer = _TRACERS.get("LinearizeTracer", _Unresolved)
_JaxprTracer = _TRACERS.get("JaxprTracer", _Unresolved)


def _unavailable_error():
    """The ImportError of `JAXCircuit` when the simulator's packages could not be imported: the module
    that is missing (or the import's own error) and, from the extras table, the extra that installs
    the package being imported and its pip command."""
    package, err = _IMPORT_ERROR
    lead = "JAX + tensornetwork required for JAXCircuit"
    missing = err.name if isinstance(err, ModuleNotFoundError) and err.name else None
    if missing is None:
        error = ImportError(lead + ": importing " + package + " failed: " + str(err))
    elif missing.partition(".")[0] == package:
        error = missing_module_error(missing, lead + ": no module named " + repr(missing))
    else:  # a package the simulator's packages import
        error = missing_module_error(missing, lead + ": importing " + package + " failed: no module named "
                                     + repr(missing), needed_by=package)
    error.__cause__ = err
    return error

_TN_BACKEND = "jax"
_complex64 = jnp.complex64 if JAX_AVAILABLE else np.complex64

# Registers wider than this never form their state vector for an expectation: it then contracts the
# closed network <psi|O|psi> (ket, operator and conjugated copy of the light cone of the operator's
# wires). Up to this width an expectation takes whichever of the two roads its contraction paths say
# is cheaper.
STATE_CACHE_MAX_QUBITS = 24


# ---- memory budget -----------------------------------------------------------------------------
# The largest intermediate tensor one contraction may build, in bytes; None: the default share.
_MEMORY_BUDGET = None
_DEFAULT_SHARE = 4  # a contraction and its gradient hold several intermediates at once


def _machine_memory():
    """The bytes this process can use: the machine's physical memory, or the process's address-space
    limit when that is lower."""
    total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit = _address_space_limit()
    if limit is not None:
        total = min(total, limit)
    return int(total)


def memory_budget() -> int:
    """The largest intermediate tensor, in bytes, that a contraction of the simulator may build: the
    value of `set_memory_budget`, or by default a quarter of the machine's memory (or of the
    process's address-space limit, when that is lower)."""
    if _MEMORY_BUDGET is not None:
        return _MEMORY_BUDGET
    return _machine_memory() // _DEFAULT_SHARE


def set_memory_budget(nbytes) -> int:
    """Sets the memory budget of `memory_budget` to `nbytes` bytes (a positive integer; None
    restores the default) and returns the budget in force before.

    The budget is checked when a contraction is traced: a function `jax.jit` has already compiled
    keeps running under the budget in force when it was traced (compile it again, e.g. after
    `jax.clear_caches()`, for the new budget to apply to it)."""
    global _MEMORY_BUDGET
    before = memory_budget()
    if nbytes is not None:
        if isinstance(nbytes, bool) or not isinstance(nbytes, (int, np.integer)) or nbytes <= 0:
            raise ValueError("set_memory_budget: nbytes must be a positive number of bytes or None, got "
                             + repr(nbytes))
        nbytes = int(nbytes)
    _MEMORY_BUDGET = nbytes
    return before


def _where(nqubits, batch):
    where = "this " + str(nqubits) + "-qubit circuit" if nqubits is not None else "this network"
    if batch > 1:
        where += " for a batch of " + str(batch) + " (jax.vmap)"
    return where


def _over_budget_error(what, nqubits, elements, dtype, batch=1):
    itemsize = np.dtype(dtype).itemsize
    return MemoryError(
        what + ": contracting " + _where(nqubits, batch) + " needs an intermediate tensor of " + str(elements)
        + " elements (" + _gib(elements * itemsize) + " as " + np.dtype(dtype).name + "), over the memory budget of "
        + _gib(memory_budget()) + "; raise the budget with set_memory_budget(nbytes) of "
        + __name__ + ", or measure a light-cone expectation instead of the whole state")


def _check_budget(what, nqubits, elements, dtype, batch=1):
    elements *= batch
    if elements * np.dtype(dtype).itemsize > memory_budget():
        raise _over_budget_error(what, nqubits, elements, dtype, batch)


# ---- address space -----------------------------------------------------------------------------
# The budget bounds the largest intermediate; the address space must also hold everything a
# contraction keeps at once (`_peak_elements`). A process under an address-space limit (`ulimit -v`)
# has already given much of that limit away: JAX's CPU client runs dozens of threads, and each holds
# a thread stack and an allocator arena of reserved address space (`_address_space`). When the space
# runs out inside a matrix product, the kernel's working blocks fail to allocate in a worker thread
# and the interpreter aborts (std::bad_alloc), and so it does when the compiler cannot start its
# threads; so under a limit every contraction is first tried against the address space itself
# (`_reserve`), and one that holds much is then run one step at a time, as counted.
#
# Under a transformation the tensors are tracers and the figures count what the transformation makes
# (`_traced`): jax.vmap a copy of every intermediate per example, forward-mode differentiation a
# tangent beside each, and reverse-mode differentiation (jax.grad) keeps the values its backward pass
# reads until that pass ends (`_reverse_peak`). Under jax.jit nothing is computed while tracing, so
# the check is made then, against the address space in use at that time.
_PROBED_FROM = 64 * 2 ** 20  # the contractions run step by step, from this many bytes held at once
# Reserved on top of the counted tensors: the working memory of the matrix-product kernels and of
# the compiler, and per contraction step the compiled computation JAX keeps in its cache.
_HEADROOM = 256 * 2 ** 20
_HEADROOM_PER_STEP = 256 * 2 ** 10
# Under reverse-mode differentiation a step also compiles the rule of its product and the two products
# of its backward pass, which JAX keeps cached: about five times what a plain step keeps was measured
_REVERSE_STEP_COMPUTATIONS = 5


def _reserve(what, nqubits, nbytes, largest, dtype, batch=1, inputs=(), steps=1, held=""):
    """Tries whether `nbytes` more bytes, which a contraction of `what` in `steps` steps holds at
    once on top of what exists already, can be reserved now with headroom: True when they can and
    are many (from `_PROBED_FROM`), so the contraction runs step by step; False when they can and are
    fewer, or when the process has no address-space limit (nothing is tried then: there the address
    space cannot run out first); else MemoryError, naming `largest`, the elements of the largest
    intermediate, against the budget, and `held`, what the transformation at work holds besides.

    JAX computes asynchronously: the operations that make `inputs` may still be running and holding
    their own intermediates, so before a large contraction the probe waits for `inputs`."""
    limit = _address_space_limit()
    if limit is None:
        return False
    nbytes = max(int(nbytes), 0)
    large = nbytes >= _PROBED_FROM
    if large:
        jax.block_until_ready([a for a in map(_array_of, inputs) if a is not None])
    headroom = _HEADROOM + steps * _HEADROOM_PER_STEP
    if _reservable(nbytes + headroom):
        return large
    itemsize = np.dtype(dtype).itemsize
    raise MemoryError(
        what + ": contracting " + _where(nqubits, batch) + " needs " + _gib(nbytes) + " more at once (its "
        "intermediates and the copies the contraction makes of them" + held + "; the largest intermediate, "
        + str(largest) + " elements as " + np.dtype(dtype).name + " (" + _gib(largest * itemsize) + "), is within "
        "the memory budget of " + _gib(memory_budget()) + "), which with " + _gib(headroom) + " for its "
        "computations is more than this process can still reserve under its address-space limit of " + _gib(limit)
        + "; raise the address-space limit (ulimit -v) or contract a smaller network")


def _held_by(tangents, reverse):
    """What a transformation holds besides a contraction's intermediates, for `_reserve`'s message."""
    text = ""
    if tangents:
        text += ", with the tangents forward-mode differentiation (jax.jvp) computes beside them"
    if reverse:
        text += (", with the values the backward pass of reverse-mode differentiation (jax.grad) reads, which it "
                 "keeps from the forward to its end, and the cotangents of that pass")
    return text


def _array_of(t):
    """The concrete array that computes the tensor `t`: `t` itself, or under jax.vmap and eager
    differentiation the batched or primal value its tracer carries; None for a value traced by
    jax.jit, which does not exist while tracing."""
    while isinstance(t, jax.core.Tracer):
        if isinstance(t, _BatchTracer):
            t = t.val
        elif isinstance(t, (_LinearizeTracer, _JVPTracer)):
            t = t.primal
        else:
            return None
    return t if isinstance(t, jax.Array) else None


def _held_concrete(tensors):
    """The bytes of the concrete arrays that compute `tensors` (those exist already; values traced by
    jax.jit do not)."""
    return sum(int(a.nbytes) for a in map(_array_of, tensors) if a is not None)


def _traced(tensors, what):
    """How the tensors of a contraction are traced: (batch, tangents, reverse, varies); `what` names
    the request in the ImportError raised when some of them are traced and a tracer class of
    `_TRACER_CLASSES` could not be resolved, so that what the transformation makes cannot be counted.

    batch: how many copies of each intermediate jax.vmap builds at once, the product of the sizes of
    every mapped axis met (one per vmap level, whichever tensors carry it; nested maps multiply), 1
    outside `vmap`. Inside `vmap` a tensor shows the shape of one example only, so a contraction's
    figures are multiplied by it.
    tangents: under forward-mode differentiation (jax.jvp, jax.jacfwd) the tangents computed beside
    each value, one per direction jax.jacfwd maps them over; 0 without.
    reverse: True under reverse-mode differentiation (jax.grad, jax.vjp, jax.jacrev).
    varies: per tensor, True when it carries a derivative."""
    if _UNRESOLVED and any(isinstance(t, jax.core.Tracer) for t in tensors):
        raise ImportError(
            what + ": the memory of contracting values traced by JAX (under jax.jit, jax.vmap or differentiation) "
            "cannot be estimated for JAX " + jax.__version__ + ": " + ", ".join(_UNRESOLVED) + " could not be "
            "resolved, which the estimate reads to count what the transformation makes; the JAX version the "
            'project tests with has them: pip install -c constraints.txt ".[tn]" in the pytavlo checkout',
            name=_UNRESOLVED[0].rpartition(".")[0])
    sizes, directions = {}, {}
    modes = set()

    def walk(t, sizes):
        carries = False
        while isinstance(t, jax.core.Tracer):
            if isinstance(t, _BatchTracer):
                if isinstance(t.batch_dim, int):
                    sizes[id(getattr(t, "_trace", t))] = int(t.val.shape[t.batch_dim])
                t = t.val
            elif isinstance(t, _LinearizeTracer):
                carries = True
                modes.add("reverse")
                t = t.primal
            elif isinstance(t, _JVPTracer):
                if not isinstance(t.tangent, _Zero):
                    carries = True
                    if isinstance(t.tangent, _JaxprTracer):
                        modes.add("reverse")  # linearised by partial evaluation
                    else:
                        modes.add("forward")
                        walk(t.tangent, directions)
                t = t.primal
            else:
                break
        return carries

    varies = tuple(walk(t, sizes) for t in tensors)

    def product(d):
        return int(np.prod(list(d.values()), dtype=np.int64)) if d else 1

    return product(sizes), product(directions) if "forward" in modes else 0, "reverse" in modes, varies


def _copies(batch, tangents):
    """Elements counted per element of an intermediate: the batch of jax.vmap, and under forward-mode
    differentiation per tangent the tangent itself and the second product of its rule (d(ab) = da b +
    a db) before the two are summed."""
    return batch * (1 + 2 * tangents)


def _node(tensor):
    return tn.Node(tensor, backend=_TN_BACKEND)


def _start_node(tensor, wires):
    node = _node(tensor)
    node.wires, node.start = wires, True
    return node


def _known_unitary(matrix, d):
    """True when `matrix` holds concrete numbers forming a unitary d x d matrix; traced values are
    never taken for unitary."""
    try:
        m = np.asarray(matrix).reshape(d, d)
    except Exception:
        return False
    return bool(np.allclose(m.conj().T @ m, np.eye(d), atol=1e-5))


# ---- single-gate merging -----------------------------------------------------------------------
def _multi_remove(elems: List[Any], indices: List[int]) -> List[Any]:
    """Removes the positions `indices` from `elems` (highest first, so lower positions stay valid)
    and returns `elems`."""
    require_exact(elems, "elems", list)
    require_exact(indices, "indices", list)
    for i in sorted(indices, reverse=True):
        del elems[i]
    return elems


def _sizen(node, is_log=False) -> int:
    """The element count of `node` (anything with a `shape`), or its base-2 logarithm truncated."""
    size = 1
    for d in node.shape:
        size *= int(d)
    if not is_log:
        return size
    return 0 if size <= 0 else int(math.log2(size))


@typechecked
def _merge_single_gates(nodes: list, total_size: int = None) -> Tuple[List[Any], int]:
    """Folds every node of rank at most 2 into a neighbour (all edges between the two contracted),
    repeatedly, so runs of single-qubit nodes collapse into the nodes around them. Works on a copy
    of the list; the graph itself is rewired. Returns the new list and `total_size` grown by the
    sizes of the nodes made by merging."""
    require_exact(nodes, "nodes", list)
    nodes = list(nodes)
    if total_size is None:
        total_size = sum(_sizen(n) for n in nodes)
    queue = [n for n in nodes if len(n.tensor.shape) <= 2]
    while queue:
        node = queue[0]
        try:
            e0 = node[0]
        except IndexError:
            _multi_remove(queue, [0])
            continue
        if e0.is_dangling():
            try:
                e1 = node[1]
                dangling = e1.is_dangling()
            except IndexError:
                dangling = True
            if dangling:
                _multi_remove(queue, [0])
                continue
            e0 = e1
        ends = (e0.node1, e0.node2)
        njs = [i for i, n in enumerate(nodes) if any(n is e for e in ends)]
        qjs = [i for i, n in enumerate(queue) if any(n is e for e in ends)]
        new_node = tn.contract_parallel(e0)
        total_size += _sizen(new_node)
        _multi_remove(queue, qjs)
        if len(njs) > 1:
            nodes[njs[1]] = new_node
            _multi_remove(nodes, [njs[0]])
        else:
            nodes[njs[0]] = new_node
        if len(new_node.tensor.shape) <= 2:
            queue.insert(0, new_node)
    return nodes, total_size


# ---- exact contraction -------------------------------------------------------------------------
# opt_einsum's backend for the contractions whose memory was probed: one step at a time
_STEPWISE = "pytavlo.qnn.vqc.tn.tn_core.jax_tn._stepwise"
_CONTRACTION_PATH_CACHE = {}
# compiled contraction expressions, built from the cached path of the same key
_EXPRESSIONS = {}


def _index_strings(nodes):
    """One index string per node (one symbol per axis; every distinct edge its own symbol, in node
    and axis order) and the symbol of every edge by its identity."""
    letters = {}
    inputs = []
    for node in nodes:
        s = []
        for axis in range(len(node.shape)):
            key = id(node[axis])
            if key not in letters:
                letters[key] = opt_einsum.get_symbol(len(letters))
            s.append(letters[key])
        inputs.append("".join(s))
    return inputs, letters


def _in_order_path(count):
    """The path that contracts the operands one after the other into one accumulated tensor."""
    return [(0, 1)] + [(0, m - 2) for m in range(count, 2, -1)]


def _stats(info, path):
    return int(info.largest_intermediate), int(info.opt_cost), path


# (largest intermediate in elements, cost in operations, path) of the path found for a key, and the
# same with the result's own size counted in (`_path_stats`)
_SEARCH_STATS = {}
_PATH_STATS = {}


def _cached_path(key, expr, shapes, optimize):
    path = _CONTRACTION_PATH_CACHE.get(key)
    if path is None:
        path, info = opt_einsum.contract_path(expr, *shapes, shapes=True, optimize=optimize)
        stats = _stats(info, path)
        if key[2] and len(shapes) > 2:
            # A network with open edges (a circuit's state): the searched order may build
            # intermediates larger than the state itself; contracting the gates into the state one
            # by one, as a state vector would, never does. Take whichever peaks lower.
            in_order = _in_order_path(len(shapes))
            _, info2 = opt_einsum.contract_path(expr, *shapes, shapes=True, optimize=in_order)
            if info2.largest_intermediate < info.largest_intermediate:
                path, stats = in_order, _stats(info2, in_order)
        _CONTRACTION_PATH_CACHE[key] = path
        _SEARCH_STATS[key] = stats
    return path


def _path_stats(key, expr, optimize="greedy"):
    """(largest intermediate or result in elements, cost) of the cached path of `key`, searched on a
    miss; the tensors are never touched."""
    shapes = key[0]
    path = _cached_path(key, expr, shapes, optimize)
    stats = _PATH_STATS.get(key)
    if stats is not None and stats[2] is path:
        return stats
    stats = _SEARCH_STATS.get(key)
    if stats is None or stats[2] is not path:
        # a path stored without its figures: measure the stored order itself
        _, info = opt_einsum.contract_path(expr, *shapes, shapes=True, optimize=path)
        stats = _stats(info, path)
    largest, cost = stats[:2]
    out = 1
    dims = {}
    for letters, shape in zip(key[1], shapes, strict=True):
        dims.update(zip(letters, shape, strict=True))
    for letter in key[2]:
        out *= int(dims[letter])
    stats = (max(largest, out), cost, path)
    _PATH_STATS[key] = stats
    return stats


def _result_dtype(tensors):
    return np.result_type(*[np.dtype(t.dtype) for t in tensors])


# The matrix-product kernel packs its operands in blocks of at most this many rows of the contracted
# dimension and holds two such blocks of both operands at once (its own block sizes stay well below
# this), or both operands whole when the contracted dimension is shorter.
_PACKED_DEPTH = 1024


def _packed(m, k, n):
    """Elements the matrix-product kernel packs at once for an (m x k) by (k x n) product."""
    return min(k, 2 * _PACKED_DEPTH) * (m + n)


def _sizer(key):
    """The element count of an index string over the shapes and indices of the cache key `key`."""
    dims = {}
    for letters, shape in zip(key[1], key[0], strict=True):
        dims.update(zip(letters, shape, strict=True))

    def size(letters):
        n = 1
        for letter in letters:
            n *= int(dims[letter])
        return n

    return size


def _peak_elements(expression, key):
    """The most elements held at once while `expression` (an opt_einsum expression over the shapes and
    indices of `key`) is evaluated one step after the other, each step waited for (`_STEPWISE`).

    Counted: every input (its holder keeps it to the end) and the intermediates not yet contracted;
    during a product its result, the copies XLA may make of both operands to lay them out for the
    matrix product, and the blocks the matrix-product kernel packs them into (`_packed`); then the
    transpose of the result into the order the step asks for. XLA frees a product's copies only a
    little after its result is ready, so they are counted again during the transpose and the next
    step. An einsum step is one XLA computation: its product, before the transpose into its result,
    is among its temporaries, and its operands are counted as packed whole."""
    size = _sizer(key)
    held = sum(size(letters) for letters in key[1])
    made = [0] * len(key[1])  # per operand: its elements when a step made it, 0 for an input
    operands = [size(letters) for letters in key[1]]
    peak, lingering = held, 0
    for inds, removed, einsum_str, _, blas in expression.contraction_list:
        taken = [(operands.pop(x), made.pop(x)) for x in inds]
        inputs, result = einsum_str.split("->")
        out = size(result)
        read = sum(n for n, _ in taken)
        now = held + sum(made) + sum(m for _, m in taken) + lingering
        if blas and "EINSUM" not in blas:
            # opt_einsum's tensordot, then a transpose when the step asks for another order
            left, right = inputs.split(",")
            k = size(removed)
            peak = max(peak, now + out + read + _packed(size(left) // k, k, size(right) // k))
            order = "".join(letter for letter in left + right if letter not in removed)
            if order != result:
                peak = max(peak, now - lingering + 2 * out + read)
            lingering = read
        else:
            peak = max(peak, now + 2 * out + 2 * read)
            lingering = read + out
        operands.append(out)
        made.append(out)
    return peak


def _reverse_peak(expression, key, varies, peak):
    """The most elements held at once while `expression` (over the shapes and indices of `key`) runs
    under reverse-mode differentiation, its inputs carrying a derivative where `varies` says so;
    `peak` is its forward's own (`_peak_elements`).

    The gradient keeps, from the forward to the end of its backward pass, every intermediate that a
    product reads beside an operand carrying a derivative (d(ab) = da b + a db reads b when a varies,
    a when b does); the inputs are counted once, as held. Counted beside all it keeps: the forward's
    own peak (`_peak_elements`), and per step of the backward pass, in reverse order, the cotangents
    not yet used up (one per intermediate the forward held past that step that carries a
    derivative), the cotangent of the step's result, those it makes of its operands, the copies of
    the operands of its products and the blocks the matrix-product kernel packs them into."""
    size = _sizer(key)
    held = sum(size(letters) for letters in key[1])
    operands = [(size(letters), bool(v), False) for letters, v in zip(key[1], varies, strict=True)]
    kept, backward = 0, 0
    for inds, removed, einsum_str, _, blas in expression.contraction_list:
        taken = [operands.pop(x) for x in inds]
        inputs, result = einsum_str.split("->")
        out = size(result)
        carries = [v for _, v, _ in taken]
        for i, (n, _, made) in enumerate(taken):
            if made and any(carries[:i] + carries[i + 1:]):
                kept += n
        if any(carries):
            pending = sum(n for n, v, made in operands if v and made)
            read = sum(n for n, _, _ in taken)
            work = out + sum(n for n, v, _ in taken if v) + 2 * (out + read)
            if blas and "EINSUM" not in blas and len(taken) == 2:
                left, right = inputs.split(",")
                k = size(removed)
                m, n = size(left) // k, size(right) // k
                # the cotangent of the left operand is (m x n)(n x k), that of the right (k x m)(m x n)
                work += (_packed(m, n, k) if carries[0] else 0) + (_packed(k, m, n) if carries[1] else 0)
            else:
                work += read + out
            backward = max(backward, pending + work)
        operands.append((out, any(carries), True))
    return kept + max(peak, held + backward)


def _admit(key, expr, tensors, optimize, what, nqubits, pending=0):
    """The compiled expression of `key` once the contraction is admitted, and whether it runs step by
    step: its largest intermediate within `memory_budget()` (else the budget's MemoryError), and the
    address space it holds at once, beyond the arrays that exist already, reservable now (else
    `_reserve`'s MemoryError); under a transformation both count what it makes (`_traced`).
    `pending`: bytes among the inputs that do not exist yet but will when it runs."""
    largest, _, path = _path_stats(key, expr, optimize)
    dtype = _result_dtype(tensors)
    batch, tangents, reverse, varies = _traced(tensors, what)
    _check_budget(what, nqubits, largest, dtype, batch)
    compiled = _EXPRESSIONS.get(key)
    if compiled is None or compiled[0] is not path:
        expression = opt_einsum.contract_expression(expr, *key[0], optimize=path)
        compiled = (path, expression, _peak_elements(expression, key))
        _EXPRESSIONS[key] = compiled
    peak = _reverse_peak(compiled[1], key, varies, compiled[2]) if reverse else compiled[2]
    need = peak * _copies(batch, tangents) * np.dtype(dtype).itemsize - _held_concrete(tensors) + pending
    steps = len(compiled[1].contraction_list) * (_REVERSE_STEP_COMPUTATIONS if reverse else 1)
    probed = _reserve(what, nqubits, need, largest * batch, dtype, batch, tensors, steps, _held_by(tangents, reverse))
    return compiled[1], probed and all(_array_of(t) is not None for t in tensors)


def _run(key, expr, tensors, optimize, what="contract", nqubits=None):
    expression, stepwise = _admit(key, expr, tensors, optimize, what, nqubits)
    # "jax.numpy": the plain array functions; opt_einsum's "jax" converts results to NumPy arrays
    return expression(*tensors, backend=_STEPWISE if stepwise else "jax.numpy")


def _plan(nodes, output_edge_order):
    """The cache key, the einsum expression and the tensors of contracting `nodes` with the open
    edges `output_edge_order` (None: a scalar)."""
    tensors = [n.tensor for n in nodes]
    inputs, letters = _index_strings(nodes)
    output = []
    for pos, edge in enumerate(output_edge_order or ()):
        letter = letters.get(id(edge))
        if letter is None:
            raise ValueError("output edge " + str(pos) + " belongs to none of the nodes being contracted")
        output.append(letter)
    output = "".join(output)
    expr = ",".join(inputs) + "->" + output
    key = (tuple(tuple(t.shape) for t in tensors), tuple(inputs), output)
    return key, expr, tensors


@typechecked
def _contract_opt_einsum(nodes: list, output_edge_order: list = None, optimize: str = "greedy",
                         what: str = "contract", nqubits: int = None):
    """Contracts the list of nodes exactly and returns a new node, its axes following
    `output_edge_order` (None: a scalar). The input nodes and their edges are left as they were.

    Every edge gets one index symbol (opt_einsum's symbol sequence, in node and axis order); the
    path is searched on the shapes alone with the strategy `optimize` the first time a structure is
    met and reused, whatever `optimize` says, for every later network of the same shapes and
    connectivity. A path whose largest intermediate exceeds `memory_budget()`, or that holds more at
    once than the process can still reserve of its address space (`_admit`), is refused with a
    MemoryError before anything is contracted (`what` and `nqubits` name the request in it).
    """
    require_exact(nodes, "nodes", list)
    if output_edge_order is not None:
        require_exact(output_edge_order, "output_edge_order", list)
    key, expr, tensors = _plan(nodes, output_edge_order)
    return _node(jnp.asarray(_run(key, expr, tensors, optimize, what, nqubits)))


# ---- Pauli words -------------------------------------------------------------------------------
_PAULI_MAT = {
    "I": np.eye(2, dtype=np.complex64),
    "X": np.array([[0, 1], [1, 0]], dtype=np.complex64),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=np.complex64),
    "Z": np.array([[1, 0], [0, -1]], dtype=np.complex64),
}


def _by_wire(x):
    return x[1]


def _parse_word(word):
    """The (letter, wire) pairs of a Pauli word, sorted by wire (stable). The word is read, and a bad
    one refused with its ValueError, by the parser the state-vector measurements use, so both roads
    take and refuse the same words (an empty word among the refused)."""
    from pytavlo.qnn.vqc.common.vantorel.utils import _parse_word as parse_checked

    wires, letters = parse_checked(word, None)
    return sorted(zip(letters, wires, strict=True), key=_by_wire)


def _check_coefficients(pauli_dict):
    """Refuses a coefficient of several values: each would scale one column of its word's matrix, an
    operator of no Pauli sum. A coefficient traced by JAX is judged by its shape, which a trace knows."""
    require_exact(pauli_dict, "pauli_dict", dict)
    for word, coef in pauli_dict.items():
        if np.size(coef) != 1:
            raise ValueError(f"the coefficient of Pauli word {word!r} must be one number, got {coef!r}")


def _pauli_dict_to_ops(pauli_dict: dict) -> List:
    """The terms (matrix, ascending wires) of a Pauli-sum dictionary, one per word in the dictionary's
    order (a blank word is refused with a ValueError): the coefficient times the Kronecker product of
    the letters' matrices, the lowest wire leftmost, in double precision (a circuit converts it to
    its own dtype, so the coefficients of a complex128 circuit are not rounded to single precision on
    the way)."""
    require_exact(pauli_dict, "pauli_dict", dict)
    ops = []
    for word, coef in pauli_dict.items():
        groups = _parse_word(word)
        mat = _PAULI_MAT[groups[0][0]]
        for letter, _ in groups[1:]:
            mat = np.kron(mat, _PAULI_MAT[letter])
        ops.append((np.asarray(mat, dtype=np.complex128) * coef, [w for _, w in groups]))
    return ops


# products of two Pauli letters: (letter, phase)
_PAULI_PRODUCT = {("I", b): (b, 1) for b in "IXYZ"}
_PAULI_PRODUCT.update({(a, "I"): (a, 1) for a in "XYZ"})
_PAULI_PRODUCT.update({(a, a): ("I", 1) for a in "XYZ"})
_PAULI_PRODUCT.update({("X", "Y"): ("Z", 1j), ("Y", "Z"): ("X", 1j), ("Z", "X"): ("Y", 1j),
                       ("Y", "X"): ("Z", -1j), ("Z", "Y"): ("X", -1j), ("X", "Z"): ("Y", -1j)})


def _word_letters(word):
    """wire -> letter of a Pauli word; the letters on one wire multiplied in written order."""
    letters, phase = {}, 1
    for letter, wire in _parse_word(word):
        letters[wire], p = _PAULI_PRODUCT[letters.get(wire, "I"), letter]
        phase *= p
    return letters, phase


def _pauli_square(pauli_dict):
    """The Pauli-sum dictionary of O·O for the Pauli sum O."""
    require_exact(pauli_dict, "pauli_dict", dict)
    terms = [(_word_letters(w), c) for w, c in pauli_dict.items()]
    square = {}
    for (a, pa), ca in terms:
        for (b, pb), cb in terms:
            phase = pa * pb * ca * cb
            word = []
            for wire in sorted(set(a) | set(b)):
                letter, p = _PAULI_PRODUCT[a.get(wire, "I"), b.get(wire, "I")]
                phase *= p
                if letter != "I":
                    word.append(letter + str(wire))
            key = " ".join(word) or "I0"
            square[key] = square.get(key, 0) + phase
    return square


# ---- wire lists --------------------------------------------------------------------------------
def _is_wire(w):
    return isinstance(w, (int, np.integer)) and not isinstance(w, (bool, np.bool_))


def _not_a_wire(what, w, nqubits):
    return ValueError(what + ": wire " + repr(w) + " is not a wire of this " + str(nqubits)
                      + "-qubit circuit (wires are the integers 0 to " + str(nqubits - 1) + ")")


def _wire_list(wires, nqubits, what):
    """`wires` (one wire or a sequence) as a list of distinct wires of the register, or ValueError."""
    if _is_wire(wires):
        wires = [wires]
    elif isinstance(wires, (str, bytes)) or not isinstance(wires, (Sequence, np.ndarray)):
        raise _not_a_wire(what, wires, nqubits)
    wires = list(wires)
    for w in wires:
        if not _is_wire(w) or not 0 <= w < nqubits:
            raise _not_a_wire(what, w, nqubits)
    wires = [int(w) for w in wires]
    if len(set(wires)) != len(wires):
        raise ValueError(what + ": wires " + str(wires) + " name a wire more than once")
    return wires


def _gate_method(name, builder, multi, angle):
    """A gate method of `JAXCircuit`: the matrix of `builder` in the circuit's dtype on one wire `w`
    or on the list of `wires` (the first the most significant bit); returns the circuit."""
    if multi and angle:
        def method(self, wires: Sequence[int], theta) -> 'JAXCircuit':
            self._attach(builder(theta, self.dtype), _wire_list(wires, self.nqubits, name), False, True, name)
            return self
    elif multi:
        def method(self, wires: Sequence[int]) -> 'JAXCircuit':
            self._attach(builder(self.dtype), _wire_list(wires, self.nqubits, name), False, True, name)
            return self
    elif angle:
        def method(self, w, theta) -> 'JAXCircuit':
            self._attach(builder(theta, self.dtype), w, False, True, name)
            return self
    else:
        def method(self, w) -> 'JAXCircuit':
            self._attach(builder(self.dtype), w, False, True, name)
            return self
    method.__name__ = name
    method.__qualname__ = "JAXCircuit." + name
    return method


class JAXCircuit:
    """A circuit of `nqubits` qubits held as a tensor network of JAX arrays, contracted exactly.

    :param nqubits: the number of qubits, wire 0 the most significant bit of every basis index.
    :param dtype: the complex dtype of the starting state, input states, operators and of the
        matrices the gate methods build (default complex64; complex128 for double precision). A
        real or integer dtype cannot hold amplitudes and is refused with a ValueError.
    :param inputs: None (start in the all-zero state) or a state vector of 2^nqubits amplitudes.

    Gate methods return the circuit, so calls chain; queries never change its graph.
    """

    @typechecked
    def __init__(self, nqubits: int, dtype=_complex64, inputs=None) -> None:
        if not JAX_AVAILABLE:
            raise _unavailable_error()
        _package.start_runtime("JAXCircuit")
        if nqubits < 1:
            raise ValueError("JAXCircuit: nqubits must be a positive number of qubits, got " + str(nqubits))
        try:
            kind, shown = np.dtype(dtype).kind, np.dtype(dtype).name
        except TypeError:
            kind, shown = None, repr(dtype)
        if kind != "c":
            raise ValueError("JAXCircuit: dtype must be a complex dtype (complex64 or complex128), got "
                             + shown + "; amplitudes in a real or integer dtype lose their phases")
        self.nqubits = nqubits
        self.dtype = dtype
        self._nodes = []
        self._front = []
        self._cached_state = None
        self._from_inputs = False
        if inputs is not None:
            self._init_from_inputs(inputs)
        else:
            self._init_state()

    # ---- starting states -------------------------------------------------------------------------
    def _init_state(self) -> None:
        del self._nodes[:]
        del self._front[:]
        self._cached_state = None
        self._from_inputs = False
        zero = jnp.array([1.0, 0.0], dtype=self.dtype)
        for q in range(self.nqubits):
            node = _start_node(zero, (q,))
            self._nodes.append(node)
            self._front.append(node[0])

    def _input_tensor(self, inputs):
        """`inputs` as the [2] * nqubits input tensor, or the size error (nothing changed yet)."""
        vec = jnp.asarray(inputs, dtype=self.dtype).reshape(-1)
        expected = 2 ** self.nqubits
        if vec.shape[0] != expected:
            raise ValueError("Input state has " + str(vec.shape[0]) + " elements, expected " + str(expected)
                             + " for " + str(self.nqubits) + " qubits")
        return vec.reshape([2] * self.nqubits)

    def _init_from_inputs(self, inputs) -> None:
        tensor = self._input_tensor(inputs)
        del self._nodes[:]
        self._cached_state = None
        node = _start_node(tensor, tuple(range(self.nqubits)))
        self._nodes.append(node)
        self._front = [node[q] for q in range(self.nqubits)]
        self._from_inputs = True

    def replace_inputs(self, inputs) -> None:
        """Puts a new input state under the gates applied so far (which stay wired and act on it)."""
        tensor = self._input_tensor(inputs)
        if not self._nodes:
            self._init_from_inputs(tensor)
        elif self._from_inputs:
            self._nodes[0].tensor = tensor
        else:
            self._rewire_start(tensor)
        self._cached_state = None

    def _rewire_start(self, tensor):
        """Replaces the per-qubit start nodes by one input node joined where they were joined."""
        n = self.nqubits
        starts, gates = self._nodes[:n], self._nodes[n:]
        node = _start_node(tensor, tuple(range(n)))
        for q, start in enumerate(starts):
            edge = start[0]
            if edge.is_dangling():
                self._front[q] = node[q]
                continue
            other, axis = (edge.node2, edge.axis2) if edge.node1 is start else (edge.node1, edge.axis1)
            edge.disconnect()
            tn.connect(node[q], other[axis])
        self._nodes[:] = [node] + gates
        self._from_inputs = True

    def reset(self) -> None:
        self._init_state()

    # ---- gates ---------------------------------------------------------------------------------
    @typechecked
    def apply_gate(self, gate_matrix, wires: Union[int, Sequence[int]], name: str = "",
                   param_source: tuple = None, use_dagger: bool = False) -> None:
        """Attaches the 2^k x 2^k matrix (used in the dtype it comes in) to the k listed wires, the
        first listed wire the most significant bit; `use_dagger` attaches its conjugate transpose.
        Wires and matrix size are checked before the network changes."""
        self._attach(gate_matrix, wires, use_dagger, None)

    def _attach(self, gate_matrix, wires, use_dagger, unitary, what="apply_gate"):
        """`apply_gate` without its argument-type checks; `unitary` True for the gate methods'
        matrices, None to have concrete matrices tested (what the light cone may drop); `what` names
        the method in errors."""
        wires = _wire_list(wires, self.nqubits, what)
        k = len(wires)
        if int(np.prod(np.shape(gate_matrix))) != 4 ** k:
            raise ValueError(what + ": a gate on " + str(k) + " wires needs a " + str(2 ** k) + "x"
                             + str(2 ** k) + " matrix, got shape " + str(tuple(np.shape(gate_matrix))))
        tensor = jnp.reshape(gate_matrix, [2] * (2 * k))
        if use_dagger:
            tensor = jnp.conj(jnp.transpose(tensor, list(range(k, 2 * k)) + list(range(k))))
        node = _node(tensor)
        node.wires, node.start = tuple(wires), False
        node.unitary = _known_unitary(gate_matrix, 2 ** k) if unitary is None else unitary
        for i, w in enumerate(wires):
            tn.connect(node[k + i], self._front[w])
            self._front[w] = node[i]
        self._nodes.append(node)
        self._cached_state = None

    h = _gate_method("h", h_matrix, False, False)
    x = _gate_method("x", x_matrix, False, False)
    y = _gate_method("y", y_matrix, False, False)
    z = _gate_method("z", z_matrix, False, False)
    s = _gate_method("s", s_matrix, False, False)
    t = _gate_method("t", t_matrix, False, False)
    rx = _gate_method("rx", rx_matrix, False, True)
    ry = _gate_method("ry", ry_matrix, False, True)
    rz = _gate_method("rz", rz_matrix, False, True)
    cnot = _gate_method("cnot", cnot_matrix, True, False)
    cz = _gate_method("cz", cz_matrix, True, False)
    cy = _gate_method("cy", cy_matrix, True, False)
    swap = _gate_method("swap", swap_matrix, True, False)
    toffoli = _gate_method("toffoli", toffoli_matrix, True, False)
    cswap = _gate_method("cswap", cswap_matrix, True, False)
    crx = _gate_method("crx", crx_matrix, True, True)
    cry = _gate_method("cry", cry_matrix, True, True)
    crz = _gate_method("crz", crz_matrix, True, True)

    def su4(self, wires: Sequence[int], theta) -> 'JAXCircuit':
        from pytavlo.qnn.vqc.tn.tn_core.jax_tn.wendral import su4_matrix

        wires = _wire_list(wires, self.nqubits, "su4")
        self._attach(su4_matrix(theta, self.dtype), wires, False, True, "su4")
        return self

    def u1(self, w, lamda) -> 'JAXCircuit':
        lam = jnp.asarray(lamda)
        self._attach(jnp.array([[1.0, 0.0], [0.0, jnp.exp(1j * lam)]], dtype=self.dtype), w, False, True, "u1")
        return self

    def u2(self, w, phi, lamda) -> 'JAXCircuit':
        phi, lam = jnp.asarray(phi), jnp.asarray(lamda)
        r = 1.0 / jnp.sqrt(2.0)
        e_phi, e_lam = jnp.exp(1j * phi), jnp.exp(1j * lam)  # e^{i(phi+lam)} as their product: keeps both angles' bits
        m = jnp.array([[r, (-r) * e_lam], [r * e_phi, r * (e_phi * e_lam)]], dtype=self.dtype)
        self._attach(m, w, False, True, "u2")
        return self

    def u3(self, w, theta, phi, lamda) -> 'JAXCircuit':
        theta, phi, lam = jnp.asarray(theta), jnp.asarray(phi), jnp.asarray(lamda)
        c, s = jnp.cos(theta / 2), jnp.sin(theta / 2)
        e_phi, e_lam = jnp.exp(1j * phi), jnp.exp(1j * lam)  # e^{i(phi+lam)} as their product: keeps both angles' bits
        m = jnp.array([[c, (-s) * e_lam], [s * e_phi, c * (e_phi * e_lam)]], dtype=self.dtype)
        self._attach(m, w, False, True, "u3")
        return self

    # ---- state and probabilities ---------------------------------------------------------------
    def state(self) -> 'jax.Array':
        """The state vector, 2^nqubits amplitudes, wire 0 the most significant bit. A state (or an
        intermediate of its contraction) larger than `memory_budget()` is refused with a MemoryError
        before anything is contracted; so are `probability`, `sample`, `measure` and
        `density_matrix`, which read it. So is any contraction, of these or of an expectation, that
        needs more address space at once than the process can still reserve (under an address-space
        limit, `ulimit -v`)."""
        return self._state("state").reshape(-1)

    def _state(self, what):
        return _contract_opt_einsum(self._nodes, list(self._front), "greedy", what, self.nqubits).tensor

    def _state_tensor(self, what="state"):
        return self._state(what).reshape([2] * self.nqubits)

    def probability(self, wires=None) -> 'jax.Array':
        """Probabilities of the basis states of all wires, or the marginal of the listed wires with
        the first listed wire as the most significant bit."""
        return self._probs(wires, "probability")

    def _probs(self, wires, what):
        if wires is not None:
            wires = _wire_list(wires, self.nqubits, what)
        psi = self._state(what).reshape(-1)
        probs = (psi * jnp.conj(psi)).real
        if wires is None:
            return probs
        probs = probs.reshape([2] * self.nqubits)
        traced = tuple(q for q in range(self.nqubits) if q not in wires)
        if traced:
            probs = jnp.sum(probs, axis=traced)
        kept = sorted(wires)
        probs = jnp.transpose(probs, [kept.index(w) for w in wires])
        return probs.reshape(-1)

    # ---- sampling and measurement --------------------------------------------------------------
    @staticmethod
    def _drawable(probs, what):
        """False when `probs` cannot be drawn from (a NaN or infinite entry, or no weight at all):
        refused with a ValueError when the values are concrete; traced values (under `jax.jit`) get
        the answer as a traced flag, for the caller to mark its result."""
        total = jnp.sum(probs)
        ok = jnp.all(jnp.isfinite(probs)) & (total > 0)
        if isinstance(ok, jax.core.Tracer):
            return ok
        if not bool(ok):
            raise ValueError(what + ": the probabilities hold " + ("NaN or infinite values" if not
                             bool(jnp.all(jnp.isfinite(probs))) else "no weight (a state of norm zero)")
                             + "; there is no outcome to draw")
        return None

    def sample(self, wires=None, shots=1, key=None) -> 'jax.Array':
        """`shots` draws of the listed wires (all by default): a (shots, m) int32 table whose column j
        is wire j of the list.

        Without `key` the draws use the fixed key `jax.random.PRNGKey(0)`, so repeated calls return
        the same table; pass a new key (`jax.random.split`) for new draws. A state whose
        probabilities are NaN, infinite or all zero is refused with a ValueError; under `jax.jit`,
        where the values are not known, such a state gives a table of -1 instead."""
        if isinstance(shots, bool) or not isinstance(shots, (int, np.integer)) or shots < 0:
            raise ValueError("sample: shots must be a non-negative integer, got " + repr(shots))
        m = self.nqubits if wires is None else len(_wire_list(wires, self.nqubits, "sample"))
        probs = self._probs(wires, "sample")
        ok = self._drawable(probs, "sample")
        if key is None:
            key = jax.random.PRNGKey(0)
        idx = jax.random.categorical(key, jnp.log(probs + 1e-30), shape=(int(shots),))
        table = jnp.zeros((int(shots), m), dtype=jnp.int32)
        for j in range(m):
            table = table.at[:, j].set(((idx >> (m - 1 - j)) & 1).astype(jnp.int32))
        if ok is not None:
            table = jnp.where(ok, table, -1)
        return table

    def measure(self, wires=None, key=None) -> Tuple['jax.Array', 'jax.Array']:
        """One projective measurement of the listed wires (all by default): the outcome (first listed
        wire the most significant bit) and the normalised state after it. The circuit itself is not
        collapsed.

        Without `key` the draw uses the fixed key `jax.random.PRNGKey(0)`, so repeated calls give the
        same outcome. A state whose probabilities are NaN, infinite or all zero is refused with a
        ValueError; under `jax.jit` it gives the outcome -1 and a state of NaN instead."""
        n = self.nqubits
        measured = list(range(n)) if wires is None else _wire_list(wires, n, "measure")
        if key is None:
            key = jax.random.PRNGKey(0)
        probs = self._probs(wires, "measure")
        ok = self._drawable(probs, "measure")
        o = jax.random.categorical(key, jnp.log(probs + 1e-30))
        psi = self._state("measure").reshape(-1)
        m = len(measured)
        basis = jnp.arange(2 ** n)
        keep = jnp.ones(2 ** n, dtype=bool)
        for j, q in enumerate(measured):
            keep = keep & (((basis >> (n - 1 - q)) & 1) == ((o >> (m - 1 - j)) & 1))
        collapsed = psi * keep.astype(self.dtype)
        norm = jnp.sqrt(jnp.real(jnp.vdot(collapsed, collapsed)))
        collapsed = collapsed / (norm + 1e-30)
        if ok is not None:
            o = jnp.where(ok, o, -1)
            collapsed = jnp.where(ok, collapsed, jnp.nan)
        return o, collapsed

    # ---- density matrices ----------------------------------------------------------------------
    def density_matrix(self, indices) -> 'jax.Array':
        """Reduced density matrix of the qubits `indices` (kept in ascending qubit order, the lowest
        the most significant bit), by contracting the state with its conjugate over the other axes."""
        kept = sorted(_wire_list(indices, self.nqubits, "density_matrix"))
        _check_budget("density_matrix", self.nqubits, 4 ** len(kept), self.dtype)
        psi = self._state_tensor("density_matrix")
        d, size = 2 ** len(kept), 2 ** self.nqubits
        # the conjugate, the product's copies of both halves and their packed blocks, the product and
        # its reshape
        self._reserve_beside(psi, "density_matrix", 3 * size + _packed(d, size // d, d) + 2 * d * d)
        traced = [q for q in range(self.nqubits) if q not in kept]
        rho = jnp.tensordot(psi, jnp.conj(psi), axes=(traced, traced))
        return rho.reshape(d, d)

    def _reserve_beside(self, psi, what, elements):
        """`_reserve` for eager operations on the contracted state `psi` that hold `elements` more
        elements at once; under reverse-mode differentiation as many again, which it keeps for its
        backward pass and which that pass makes."""
        batch, tangents, reverse, _ = _traced([psi], what)
        nbytes = elements * _copies(batch, tangents) * (2 if reverse else 1) * np.dtype(psi.dtype).itemsize
        _reserve(what, self.nqubits, nbytes, 2 ** self.nqubits * batch, psi.dtype, batch, [psi], 1,
                 _held_by(tangents, reverse))

    def purity(self, indices) -> 'jax.Array':
        rho = self.density_matrix(indices)
        return jnp.real(jnp.trace(rho @ rho))

    # ---- Pauli-sum expectations ----------------------------------------------------------------
    def expectation(self, obs: Union[Dict[str, float], List[Dict[str, float]]]) -> 'jax.Array':
        """Re <psi|O|psi> of a Pauli-sum dictionary (a 0-d array), or of each dictionary of a list (a
        1-D array)."""
        for o in obs if isinstance(obs, list) else [obs]:
            _check_coefficients(o)
        if isinstance(obs, list):
            return jnp.array([self._single_pauli_sum(o) for o in obs])
        return self._single_pauli_sum(obs)

    def variance(self, obs_dict) -> 'jax.Array':
        """<O^2> - <O>^2 of a Pauli-sum dictionary, or of each dictionary of a list."""
        if isinstance(obs_dict, list):
            return jnp.array([self.variance(o) for o in obs_dict])
        _check_coefficients(obs_dict)
        mean = self._single_pauli_sum(obs_dict)
        return self._single_pauli_sum(_pauli_square(obs_dict)) - mean * mean

    def _single_pauli_sum(self, pauli_dict: Dict[str, float]) -> 'jax.Array':
        require_exact(pauli_dict, "pauli_dict", dict)
        total = jnp.zeros((), dtype=self.dtype)
        for op, wires in _pauli_dict_to_ops(pauli_dict):
            total = total + self._build_expectation_tn(op, wires)
        return jnp.real(total)

    def _ensure_state_cached(self) -> 'tn.Node':
        if self._cached_state is None:
            self._cached_state = _contract_opt_einsum(self._nodes, list(self._front), "greedy", "expectation",
                                                      self.nqubits)
        return self._cached_state

    def _operator_node(self, op, k):
        return _node(jnp.asarray(op, dtype=self.dtype).reshape([2] * (2 * k)))

    def _build_expectation_tn(self, op, index: List[int]) -> 'jax.Array':
        """<psi| op |psi> with op on the wires `index` (first listed the most significant bit): the
        bra meets the operator's row index, the ket its column index.

        Three contractions give it, and the one whose path costs the fewest operations within the
        memory budget is taken (decided on the cached paths' figures, before anything is
        contracted): the whole state closed around the operator (never above
        `STATE_CACHE_MAX_QUBITS` qubits), the closed light-cone network, and the state of the light
        cone's wires alone closed around the operator."""
        require_exact(index, "index", list)
        index = _wire_list(index, self.nqubits, "expectation")
        road = self._cheapest_road(op, index)
        if road == "state":
            state = self._ensure_state_cached()
            front = state.edges
        elif road == "cone state":
            ket, front, wires = self._cone_half(index, False)
            state = _contract_opt_einsum(ket, [front[w] for w in wires], "greedy", "expectation", self.nqubits)
            front = [None] * self.nqubits
            for i, w in enumerate(wires):
                front[w] = state[i]
        else:
            return _contract_opt_einsum(self._lightcone_network(op, index), None, "greedy", "expectation",
                                        self.nqubits).tensor
        ket = state.copy()
        bra = state.copy()  # conjugated once the closing is admitted: the copy is as large as the state
        ket_front = [None if e is None else ket[e.axis1] for e in front]
        bra_front = [None if e is None else bra[e.axis1] for e in front]
        op_node = self._close(op, index, ket_front, bra_front)
        closing = [ket, bra, op_node]
        key, expr, tensors = _plan(closing, None)
        _admit(key, expr, tensors, "greedy", "expectation", self.nqubits, _held_concrete([state.tensor]))
        bra.set_tensor(jnp.conj(state.tensor))
        return _contract_opt_einsum(closing, None, "greedy", "expectation", self.nqubits).tensor

    def _cheapest_road(self, op, index):
        """"state", "cone" or "cone state": see `_build_expectation_tn`."""
        k = len(index)
        roads = []  # (cost, largest, preference on a tie, name): the state serves later terms too
        key, expr, tensors = _plan(self._lightcone_network(op, index), None)
        largest, cost, _ = _path_stats(key, expr)
        roads.append((cost, largest, 2, "cone"))
        budget = memory_budget() // max(np.dtype(_result_dtype(tensors)).itemsize, 1)

        def closing(size):
            # closing a state of `size` amplitudes around a k-wire operator: applied, then summed
            return 2 * size * (2 ** k + 1)

        ket, front, wires = self._cone_half(index, False)
        key, expr, _ = _plan(ket, [front[w] for w in wires])
        largest, cost, _ = _path_stats(key, expr)
        size = 2 ** len(wires)
        roads.append((cost + closing(size), max(largest, size), 1, "cone state"))
        if self.nqubits <= STATE_CACHE_MAX_QUBITS:
            size = 2 ** self.nqubits
            cost, largest = closing(size), size
            if self._cached_state is None:
                key, expr, _ = _plan(self._nodes, list(self._front))
                more, extra, _ = _path_stats(key, expr)
                cost, largest = cost + extra, max(largest, more)
            roads.append((cost, largest, 0, "state"))
        fitting = [r for r in roads if r[1] <= budget]
        return min(fitting or roads)[3]

    def _close(self, op, index, ket_front, bra_front):
        """The operator node joined between the ket's and the bra's open edges of the wires `index`
        (the bra meets its row index, the ket its column index); the two halves of every other wire
        joined to each other."""
        k = len(index)
        op_node = self._operator_node(op, k)
        for j, w in enumerate(index):
            tn.connect(bra_front[w], op_node[j])
            tn.connect(ket_front[w], op_node[k + j])
        for w in range(self.nqubits):
            if w not in index and ket_front[w] is not None:
                tn.connect(ket_front[w], bra_front[w])
        return op_node

    def _cone_half(self, index, conj):
        """The ket (or, with `conj`, the conjugated bra) half of the light cone of the wires `index`:
        the unitary gates outside the backward light cone are left out (each meets its own conjugate
        there and cancels), and so are the start states of the wires the cone never reaches (a
        |0> whose <0|0> is 1). Returns the new nodes, the open edge of every wire (None outside the
        cone) and the cone's wires in ascending order."""
        cone, kept = set(index), []
        for g in reversed([nd for nd in self._nodes if not nd.start]):
            if g.unitary and cone.isdisjoint(g.wires):
                continue
            cone.update(g.wires)
            kept.append(g)
        kept.reverse()
        starts = [nd for nd in self._nodes if nd.start and (len(nd.wires) > 1 or nd.wires[0] in cone)]
        for nd in starts:
            cone.update(nd.wires)
        nodes, front = [], [None] * self.nqubits
        for nd in starts + kept:
            node = _node(jnp.conj(nd.tensor) if conj else nd.tensor)
            k = 0 if nd.start else len(nd.wires)
            for i, q in enumerate(nd.wires):
                if k:
                    tn.connect(node[k + i], front[q])
                front[q] = node[i]
            nodes.append(node)
        return nodes, front, sorted(cone)

    def _lightcone_network(self, op, index):
        """The closed network <psi|op|psi> of the two halves of the light cone of the operator's
        wires (`_cone_half`): ket half, bra half (conjugated), operator last."""
        ket, ket_front, _ = self._cone_half(index, False)
        bra, bra_front, _ = self._cone_half(index, True)
        return ket + bra + [self._close(op, index, ket_front, bra_front)]

    def _sandwich(self, op, index):
        """The closed network <psi|op|psi> from a ket copy and a conjugated copy of the gate network:
        (operands ket nodes, bra nodes, operator; and the operator node)."""
        ket, ket_front = self._copy_state(False)
        bra, bra_front = self._copy_state(True)
        op_node = self._close(op, index, ket_front, bra_front)
        op_node.flag = "operator"
        op_node.is_dagger = False
        return ket + bra + [op_node], op_node

    @typechecked
    def _copy_state(self, conj: bool = False) -> Tuple[List[Any], List[Any]]:
        """A copy of the network (complex-conjugated with `conj`) and its open edges in wire order;
        the copies carry `is_dagger`, `flag` and the `id` of their source node."""
        node_map, edge_map = tn.copy(self._nodes, conjugate=conj)
        nodes = []
        for n in self._nodes:
            c = node_map[n]
            c.is_dagger = conj
            c.flag = str(getattr(n, "flag", "")) + ("_copy" if conj else "")
            c.id = getattr(n, "id", id(n))
            nodes.append(c)
        return nodes, [edge_map[e] for e in self._front]

    # ---- Hermitian matrices --------------------------------------------------------------------
    def _hermitian_wires(self, obs_dict):
        wires = obs_dict.get("wires", list(range(self.nqubits)))
        if not isinstance(wires, (list, tuple)):
            wires = [wires]
        return _wire_list(wires, self.nqubits, "hermitian_expectation")

    @staticmethod
    def _as_jax(h):
        if isinstance(h, jax.Array):
            return h
        if isinstance(h, np.ndarray):
            return jnp.array(h)
        from pytavlo import backends

        return backends.global_backend.convert_to_jax(getattr(h, "data", h))

    def hermitian_expectation(self, obs_dict) -> 'jax.Array':
        """Re <psi|H|psi> for the matrix obs_dict["observables"] on the wires obs_dict["wires"] (all
        wires by default; an int is one wire), the first listed wire the most significant bit of H."""
        wires = self._hermitian_wires(obs_dict)
        h = jnp.asarray(self._as_jax(obs_dict["observables"]), dtype=self.dtype)
        k = len(wires)
        if h.shape != (2 ** k, 2 ** k):
            raise ValueError("hermitian_expectation: a matrix on " + str(k) + " wires is " + str(2 ** k) + "x"
                             + str(2 ** k) + ", got shape " + str(tuple(h.shape)))
        psi = self._state_tensor("hermitian_expectation")
        # at most while the inner product runs: H psi with its axes moved back, the flat copies of
        # both vectors, and the conjugate and the copies the inner product makes of them
        self._reserve_beside(psi, "hermitian_expectation", 6 * 2 ** self.nqubits + 4 ** k)
        # H applied on its wires: its column axes meet the state's axes of the listed wires
        h_psi = jnp.tensordot(h.reshape([2] * (2 * k)), psi, axes=(list(range(k, 2 * k)), wires))
        h_psi = jnp.moveaxis(h_psi, list(range(k)), wires)
        return jnp.real(jnp.vdot(psi.reshape(-1), h_psi.reshape(-1)))

    def _embed_hermitian(self, H_raw, wires):
        """The 2^n x 2^n matrix of the k-wire matrix `H_raw` placed on `wires` (first listed wire the
        most significant bit of H) with identities elsewhere, in the register's bit order."""
        h = jnp.asarray(H_raw)
        wires = _wire_list(list(wires), self.nqubits, "_embed_hermitian")
        n, k = self.nqubits, len(wires)
        if k == n and wires == list(range(n)):
            return h
        rest = [q for q in range(n) if q not in wires]
        full = jnp.kron(h, jnp.eye(2 ** (n - k), dtype=h.dtype)).reshape([2] * (2 * n))
        # axes of `full`: rows (listed wires, then the others), then columns in the same order
        order = wires + rest
        perm = [order.index(q) for q in range(n)]
        full = jnp.transpose(full, perm + [n + p for p in perm])
        return full.reshape(2 ** n, 2 ** n)

    # ---- compiled contractions -----------------------------------------------------------------
    def compile(self, obs_list: List[Dict[str, float]]) -> Any:
        require_exact(obs_list, "obs_list", list)
        from pytavlo.qnn.vqc.sv.native.compile import CompiledCircuit

        return CompiledCircuit.compile(self, obs_list)

    def extract_topology(self, op, index: List[int]) -> Tuple[str, Any, list, list]:
        """The metadata of the expectation network <psi|op|psi> built from copies of the circuit:
        (einsum expression, contraction path, operand shapes, operand roles "ket"/"bra"/"op"). The
        path comes from, or goes into, the same cache as the circuit's own contractions."""
        require_exact(index, "index", list)
        index = _wire_list(index, self.nqubits, "extract_topology")
        nodes, _ = self._sandwich(op, index)
        tensors = [n.tensor for n in nodes]
        inputs, _ = _index_strings(nodes)
        expr = ",".join(inputs) + "->"
        shapes = tuple(tuple(t.shape) for t in tensors)
        path = _cached_path((shapes, tuple(inputs), ""), expr, shapes, "greedy")
        roles = ["op" if getattr(n, "flag", "") == "operator" else "bra" if getattr(n, "is_dagger", False)
                 else "ket" for n in nodes]
        return expr, path, [tuple(s) for s in shapes], roles


# argument-count errors name the method as a compiled one would: "rx() takes exactly 3 positional
# arguments (2 given)"
apply_call_boundary(globals(), JAXCircuit)
