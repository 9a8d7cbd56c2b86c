"""Circuit templates, ansatzes, fixed circuit blocks and data encodings of the gate library.

Templates build their gate objects once, in the constructor, and apply them to the machine passed as
`q_machine`; circuit functions and encodings call the gate functions of the library at call time and
own no parameters. The names are re-exported by `pytavlo.qnn.vqc.common.brelvic`.
"""
import functools
import itertools
from collections.abc import Callable

import numpy as np

from pytavlo._typecheck import _incorrect, typechecked
from pytavlo.nn import Module, ModuleList
from pytavlo.qnn.utils.utils import _check_single_rot_gate_list
from pytavlo.qnn.vqc.common import brelvic as _b
from pytavlo.qnn.vqc.common.silbane import QModule, StateEncoder
from pytavlo.qnn.vqc.common.utils import array_angles, check_wires, check_wires_valid
from pytavlo.qnn.vqc.sv.native.corvane import Corvane  # noqa: F401  (named by annotations)
from pytavlo.tensor import QTensor, tensor, to_tensor
from pytavlo.types import _generic_wires_type  # noqa: F401  (named by annotations)

_ROTATIONS = ("rx", "ry", "rz")
_TUTORIAL = "https://pytavlo.readthedocs.io/en/latest/tutorials/qnn.html."


def _rotation_gate(name, initial, dtype, wire):
    cls = {"rx": _b.RX, "ry": _b.RY, "rz": _b.RZ}[name.lower()]
    return cls(has_params=True, trainable=True, init_params=initial, wires=[wire], dtype=dtype)


def _check_exact_list(name, value, allow_none=True):
    if value is None and allow_none:
        return
    if type(value) is not list:
        raise _incorrect(name, "list", value)  # which names a refused subclass itself


# ---- hardware-efficient ansatz ------------------------------------------------------------------------
class _single_rot(Module):
    def __init__(self, single_rot_gate_list, n_qubits, initial, dtype, name=""):
        Module.__init__(self, name)
        self.n_qubits = n_qubits
        self.single_rot_gate_list = single_rot_gate_list
        self.vqc = ModuleList(self._build_single_rot(single_rot_gate_list, initial, dtype))

    def _build_single_rot(self, single_rot_gate_list, initial, dtype):
        gates = []
        for i in range(self.n_qubits):
            for name in single_rot_gate_list:
                if name.lower() in _ROTATIONS:
                    gates.append(_rotation_gate(name, initial, dtype, i))
        return gates

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine):
        for k in range(self.n_qubits * len(self.single_rot_gate_list)):
            self.vqc[k](q_machine=q_machine)
        return q_machine.states


class _entangle(Module):
    def __init__(self, entangle_gate, entangle_rules, dtype, name=""):
        self.entangle_gate = entangle_gate
        self.entangle_rules = entangle_rules
        Module.__init__(self, name)
        self.vqc = ModuleList(self._build_entangle(entangle_gate, entangle_rules, dtype))

    def _build_entangle(self, entangle_gate, entangle_rules, dtype):
        gates = []
        for pair in entangle_rules:
            gate = entangle_gate.lower()
            if gate == "cnot":
                gates.append(_b.CNOT(wires=[pair[0], pair[1]], dtype=dtype))
            elif gate == "cz":
                gates.append(_b.CZ(wires=[pair[0], pair[1]], dtype=dtype))
            else:
                raise ValueError("Not valid entangle_gate")
        return gates

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine):
        for k in range(len(self.entangle_rules)):
            self.vqc[k](q_machine=q_machine)
        return q_machine.states


class VQC_HardwareEfficientAnsatz(QModule):
    """Layers of single-qubit rotations alternating with CNOT or CZ entanglers, closed by one more
    rotation layer.

    The hardware-efficient ansatz of the published hardware-efficient variational quantum
    eigensolver for small molecules and quantum magnets.

    :param n_qubits: the number of qubits
    :param single_rot_gate_list: a list of one or more single-qubit rotation gates applied to every
        qubit ("RX", "RY" and "RZ" are supported)
    :param entangle_gate: the non-parametrised entangling gate, "CNOT" (default) or "CZ"
    :param entangle_rules: where it goes: "linear" (default) on every pair of neighbouring qubits
        (the lower qubit the control), "all" on any two qubits (likewise), or a list of qubit pairs
        given as (target, control): the pair (0, 2) applies the gate with control 2 on target 0
    :param depth: the depth of the ansatz, default 1
    :param initial: one value for all parameters; when None the parameters are initialised randomly
    :param dtype: the data type of the parameters

    The constructor yields the ansatz module. Called as `template(q_machine)` (or `forward(q_machine=...)`), it
    applies its gates to the machine in place and returns the machine's states, complex [batch, 2, ..., 2]. Each
    gate holds its own trainable angle, a `Parameter` of shape [1, 1], found by `parameters()`. Raises
    ValueError for a depth below 1, another entangling gate or other entangling rules.
    """

    def __init__(self, n_qubits, single_rot_gate_list, entangle_gate="CNOT", entangle_rules="linear", depth=1,
                 initial=None, dtype=None):
        QModule.__init__(self)
        _check_single_rot_gate_list(single_rot_gate_list)
        if type(depth) is not int or depth <= 0:
            raise ValueError("depth requires a positive int, but get " + str(depth))
        if not isinstance(entangle_gate, str) or entangle_gate.lower() not in ("cnot", "cz"):
            raise ValueError("_entangle gate supports cnot and cz gate, but get " + str(entangle_gate))
        self.n_qubits = n_qubits
        rules = self._get_entangle_rules(entangle_rules)
        self._depth = depth
        self._single_rot_gate_list = single_rot_gate_list
        self._entangle_rules = rules
        self._entangle_gate = entangle_gate
        self._p_num = len(self._single_rot_gate_list) * (self._depth + 1) * self.n_qubits
        self.qcir = ModuleList(self.create_ansatz(initial, dtype))
        self.dtype = dtype

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine):
        for block in self.qcir:
            block(q_machine=q_machine)
        return q_machine.states

    def create_ansatz(self, initial, dtype):
        blocks = []
        for _ in range(self._depth):
            blocks.append(_single_rot(self._single_rot_gate_list, self.n_qubits, initial, dtype))
            blocks.append(_entangle(self._entangle_gate, self._entangle_rules, dtype))
        blocks.append(_single_rot(self._single_rot_gate_list, self.n_qubits, initial, dtype))
        return blocks

    def _get_entangle_rules(self, entangle_rules):
        if isinstance(entangle_rules, str):
            if entangle_rules == "all":
                return list(itertools.combinations(range(self.n_qubits), 2))
            if entangle_rules == "linear":
                return [(i, i + 1) for i in range(self.n_qubits - 1)]
            raise ValueError("entangle_rules can only be 'all', 'linear', or a list of tuple of the qubits that "
                             "the entanglement gate act on.")
        if isinstance(entangle_rules, list):
            for rule in entangle_rules:
                if isinstance(rule, tuple):
                    if len(rule) != 2:
                        raise ValueError("entanglement only act on two qubits, but get " + str(rule))
                else:
                    raise TypeError("Element of entangle_rules need a tuple, but get " + str(type(rule)))
            return [(rule[1], rule[0]) for rule in entangle_rules]
        raise ValueError("entangle_rules can only be 'all' or 'linear'")


# ---- entangler templates ------------------------------------------------------------------------------
class _LayeredTemplate(QModule):
    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine):
        for i in range(self.n_layers):
            layer = self.vqc[i]
            for j in range(len(layer)):
                layer[j].forward(q_machine=q_machine)
        return q_machine.states


class VQC_BasicEntanglerTemplate(_LayeredTemplate):
    """Layers of one rotation kind on every qubit followed by a closed ring of CNOTs.

    Each layer applies a one-parameter single-qubit rotation to every qubit, then a closed chain
    (ring) of CNOT gates connecting every qubit with its neighbour, the last qubit counting as
    neighbour of the first.

    :param num_layers: the number of repeated layers, default 1
    :param num_qubits: the number of qubits, default 1
    :param rotation: the one-parameter single-qubit gate, "RX" (default), "RY" or "RZ"
    :param initial: one value for all parameters; default None, random initialisation
    :param dtype: the parameters' data type; default None, 32-bit float

    Called as `template(q_machine)` (or `forward(q_machine=...)`), it applies its gates to the machine in
    place and returns the machine's states, complex [batch, 2, ..., 2]. Each gate holds its own
    trainable angle, a `Parameter` of shape [1, 1], found by `parameters()`. Raises ValueError for another `rotation`.
    """

    @typechecked
    def __init__(self, num_layers: int = 1, num_qubits: int = 1, rotation: str = "RX", initial=None, dtype=None):
        if rotation.lower() not in _ROTATIONS:
            raise ValueError("rotation of VQC_BasicEntanglerTemplate should be 'rx', 'ry' or 'rz', but get "
                             + rotation)
        QModule.__init__(self)
        self.n_layers = num_layers
        self.num_qubits = num_qubits
        self.rotation = rotation
        self.vqc = ModuleList(self.create_circuit(initial, dtype))

    def Rot(self, gate, initial, dtype):
        gates = [_rotation_gate(gate, initial, dtype, q) for q in range(self.num_qubits)]
        if self.num_qubits == 2:
            gates.append(_b.CNOT(wires=[0, 1]))
        elif self.num_qubits > 2:
            gates.extend(_b.CNOT(wires=[i, (i + 1) % self.num_qubits], dtype=dtype) for i in range(self.num_qubits))
        return gates

    def create_circuit(self, initial, dtype):
        return [ModuleList(self.Rot(self.rotation, initial, dtype)) for _ in range(self.n_layers)]


class VQC_StronglyEntanglingTemplate(_LayeredTemplate):
    """Layers of general rotations (RZ, RY, RZ) on every qubit followed by a CNOT ring of range r.

    Layers of single-qubit rotations and entanglers after the published circuit-centric classifier
    design: in layer l, qubit i controls a CNOT on qubit (i + r_l) mod M.

    :param num_layers: the number of layers, default 1
    :param num_qubits: the number of qubits M, default 1
    :param ranges: the sequence of the range hyperparameter r of each layer; default None, r = (l mod
        (M - 1)) + 1 for layer l (so never 0)
    :param initial: one value for all parameters; default None, random
    :param dtype: the parameters' data type; default None, 32-bit float

    Called as `template(q_machine)` (or `forward(q_machine=...)`), it applies its gates to the machine in place
    and returns the machine's states, complex [batch, 2, ..., 2]. Each gate holds its own trainable angle, a
    `Parameter` of shape [1, 1], found by `parameters()`. Raises ValueError for a `ranges` of another length
    than `num_layers`, or a range that is 0 or divisible by the number of qubits.
    """

    @typechecked
    def __init__(self, num_layers: int = 1, num_qubits: int = 1, ranges=None, initial=None, dtype=None):
        _check_exact_list("ranges", ranges)
        QModule.__init__(self)
        self.n_layers = num_layers
        self.num_qubits = num_qubits
        if ranges is None:
            if num_qubits > 1:
                ranges = [(layer % (num_qubits - 1)) + 1 for layer in range(num_layers)]
            else:
                ranges = [0] * max(num_layers, 0)
        else:
            if len(ranges) != num_layers:
                raise ValueError("Range sequence must be of length " + str(num_layers) + "; got " + str(len(ranges)))
            for r in ranges:
                if r % num_qubits == 0:
                    raise ValueError("Ranges must not be zero nor divisible by the number of qubits; got " + str(r))
        self.ranges = ranges
        self.imprimitive = _b.CNOT
        self.vqc = ModuleList(self.create_circuit(initial, dtype))
        self.dtype = dtype

    def Rot(self, layer, initial, dtype):
        gates = []
        for q in range(self.num_qubits):
            for name in ("rz", "ry", "rz"):
                gates.append(_rotation_gate(name, initial, dtype, q))
        if self.num_qubits > 1:
            for i in range(self.num_qubits):
                gates.append(self.imprimitive(wires=[i, (i + self.ranges[layer]) % self.num_qubits], dtype=dtype))
        return gates

    def create_circuit(self, initial, dtype):
        return [ModuleList(self.Rot(layer, initial, dtype=dtype)) for layer in range(self.n_layers)]


class VQC_QuantumEmbedding(QModule):
    """Trainable blocks of RZ-RY-RZ rotations and CNOT entanglers alternating with an RX encoding of
    the input features.

    A variational circuit of RZ, RY and RZ gates that encodes classical data into a quantum state,
    after the published work on quantum embeddings for machine learning, on
    num_repetitions_input * depth_input wires.

    :param num_repetitions_input: how often the input is encoded in one submodule
    :param depth_input: the input dimension
    :param num_unitary_layers: how often the variational gates repeat
    :param num_repetitions: how often the submodule repeats
    :param initial: a tensor of one element whose value all parameters take, default None (random)
    :param dtype: the parameters' data type; default None, 32-bit float
    :param name: the module's name

    The constructor yields the embedding module. Called as `embedding(x, q_machine)` with the input
    x of shape [batch, depth_input] (or [depth_input]), feature j driving an RX on wire
    i * depth_input + j of every repetition i; it applies the circuit to the machine in place and
    returns its states, complex [batch, 2, ..., 2].
    """

    @typechecked
    def __init__(self, num_repetitions_input: int, depth_input: int, num_unitary_layers: int, num_repetitions: int,
                 initial=None, dtype=None, name: str = ""):
        QModule.__init__(self, name)
        self._num_repetitions_input = num_repetitions_input
        self._depth_input = depth_input
        self._num_unitary_layers = num_unitary_layers
        self._num_repetitions = num_repetitions
        self.param_num = ((num_repetitions + 1) * num_unitary_layers * depth_input * num_repetitions_input * 3)
        self.dtype = dtype
        self.vqc = ModuleList(self.create_circuit(initial))

    def create_circuit(self, initial):
        blocks = []
        for b in range(self._num_repetitions):
            blocks.append(ModuleList(self._build_parametrized_unitary(b, initial)))
            blocks.append(ModuleList([]))
        blocks.append(ModuleList(self._build_parametrized_unitary(self._num_repetitions, initial)))
        return blocks

    def _build_parametrized_unitary(self, rep, w):
        r, d = self._num_repetitions_input, self._depth_input
        n = d * r
        strides = [(k % (n - 1)) + 1 for k in range(self._num_unitary_layers)] if n > 1 else []
        gates = []
        for k in range(self._num_unitary_layers):
            for i in range(r):
                for j in range(d):
                    for cls in (_b.RZ, _b.RY, _b.RZ):
                        gates.append(cls(has_params=True, trainable=True, wires=[i * d + j], init_params=w,
                                         dtype=self.dtype))
            if n > 1:
                def p(m):
                    return (m % r) * d + m // r
                for c in range(n):
                    t = (c + strides[k]) % n
                    gates.append(_b.CNOT(wires=[p(c), p(t)], dtype=self.dtype))
        return gates

    def _build_param_rotator(self, x, q_machine):
        assert len(x.shape) <= 2
        if x.ndim == 1:
            x = x.reshape([1, x.numel()])
        for i in range(self._num_repetitions_input):
            for j in range(self._depth_input):
                _b.rx(q_machine, wires=[i * self._depth_input + j], params=x[:, [j]])

    def __call__(self, x, *args, **kwargs):
        return self.forward(x, *args, **kwargs)

    def forward(self, x, q_machine):
        for k in range(len(self.vqc)):
            entry = self.vqc[k]
            if len(entry) == 0:
                self._build_param_rotator(x, q_machine=q_machine)
            else:
                for gate in entry:
                    gate.forward(q_machine=q_machine)
        return q_machine.states


# ---- fixed circuit blocks -----------------------------------------------------------------------------
def _check_rot_params(params):
    if params.ndim > 1:
        raise ValueError(" dim of paramters in Rot should be 1")
    if params.shape[0] != 3:
        raise ValueError(" numbers of paramters in Rot should be 3")


def vqc_rotcircuit(q_machine, wire, params):
    """Applies RZ(params[2]), RY(params[1]) and RZ(params[0]) to one wire, in that order (the matrix
    RZ(params[0]) RY(params[1]) RZ(params[2])).

    :param q_machine: the `Corvane` to act on
    :param wire: the wire
    :param params: the three angles, a tensor of shape [3]

    Raises ValueError when `params` is not one-dimensional of three values. Also offered as
    `VQC_RotCircuit`.
    """
    _check_rot_params(params)
    _b.rz(q_machine=q_machine, wires=wire, params=params[2])
    _b.ry(q_machine=q_machine, wires=wire, params=params[1])
    _b.rz(q_machine=q_machine, wires=wire, params=params[0])


@typechecked
def vqc_crot_circuit(para, control_wire: int, rot_wire: int, q_machine):
    """Applies a controlled general rotation Rot(phi, theta, omega) = RZ(omega) RY(theta) RZ(phi)
    on `rot_wire`, controlled by `control_wire`.

    :param para: the three angles [phi, theta, omega], a tensor of shape [3]
    :param control_wire: the control wire
    :param rot_wire: the target wire
    :param q_machine: the `Corvane` to act on

    Raises ValueError when `para` is not one-dimensional of three values. Also offered as
    `VQC_CRotCircuit`.
    """
    _check_rot_params(para)
    _b.CRot_wrapper(q_machine, [control_wire, rot_wire], params=para)


def vqc_controlled_hadamard(wires, q_machine):
    """Applies a controlled Hadamard as RY(-pi/4), CZ, RY(pi/4) on the target.

    :param wires: [control, target]
    :param q_machine: the `Corvane` to act on

    Raises ValueError unless `wires` has two entries. Also offered as `VQC_Controlled_Hadamard`.
    """
    if len(wires) != 2:
        raise ValueError("Length of qubits for Controlled_Hadamard should be 2.")
    _b.ry(q_machine=q_machine, wires=wires[1], params=-np.pi / 4)
    _b.cz(q_machine=q_machine, wires=wires)
    _b.ry(q_machine=q_machine, wires=wires[1], params=np.pi / 4)


def vqc_ccz(wires, q_machine):
    """Applies the doubly controlled Z gate to `wires` (a phase -1 on |111>), recorded as "CCZ".

    :param wires: three wires
    :param q_machine: the `Corvane` to act on

    Raises ValueError unless `wires` has three entries. Also offered as `VQC_CCZ`.
    """
    if len(wires) != 3:
        raise ValueError("Length of qubits for CCZ should be 3.")
    _b.vqc_ccz_wrapper(q_machine, wires)


def vqc_cswapcircuit(wires, q_machine):
    """Applies the controlled SWAP (Fredkin) gate: swaps wires[1] and wires[2] where wires[0] is 1.

    :param wires: [control, target 1, target 2]
    :param q_machine: the `Corvane` to act on

    Also offered as `VQC_CSWAPcircuit`.
    """
    _b.cswap(q_machine, wires)


@typechecked
def vqc_complexentangledcircuit(para, wires, depth: int, q_machine):
    """`depth` layers of a U3 rotation on every wire followed by a CNOT ring
    (wires[k] -> wires[(k + 1) % n]).

    :param para: the angles, a tensor of depth * len(wires) * 3 values (read as [depth, n, 3]: the
        theta, phi, lambda of wire k in layer d)
    :param wires: the wires, n of them
    :param depth: the number of layers
    :param q_machine: the `Corvane` to act on

    Also offered as `VQC_ComplexEntangledCircuit`.
    """
    n = len(wires)
    assert para.numel() == depth * n * 3
    p = para.reshape([depth, n, 3])
    for d in range(depth):
        for k in range(n):
            _b.u3(q_machine=q_machine, wires=wires[k], params=p[d, k])
        for k in range(n):
            _b.cnot(q_machine=q_machine, wires=[wires[k], wires[(k + 1) % n]])


def vqc_quantumpooling_circuit(ignored_wires: "_generic_wires_type", sinks_wires: "_generic_wires_type", params,
                               q_machine: "Corvane"):
    """The pooling layer of a convolutional circuit: for each pair (ignored_wires[i],
    sinks_wires[i]) a two-wire block of three parameterised rotations and two CNOTs moves the
    information onto the sink.

    :param ignored_wires: the wires pooled away
    :param sinks_wires: the wires kept, one per ignored wire
    :param params: a one-dimensional tensor of 3 angles per pair, shape [(len(ignored_wires) +
        len(sinks_wires)) // 2 * 3]
    :param q_machine: the `Corvane` to act on

    Raises ValueError for `params` of more than one axis. Also offered as
    `VQC_QuantumPoolingCircuit`.
    """
    if params.ndim > 1:
        raise ValueError("data for VQC_QuantumPoolingCircuit should reshape as one dim")

    def pool_circuit(params, wires):
        s, t = wires
        _b.rz(q_machine=q_machine, wires=t, params=[-np.pi / 2])
        _b.cnot(q_machine=q_machine, wires=[t, s])
        _b.rz(q_machine=q_machine, wires=s, params=params[0])
        _b.ry(q_machine=q_machine, wires=t, params=params[1])
        _b.cnot(q_machine=q_machine, wires=[s, t])
        _b.ry(q_machine=q_machine, wires=t, params=params[2])

    num_qubits = len(ignored_wires) + len(sinks_wires)
    index = 0
    assert params.shape[0] == num_qubits // 2 * 3, "params.shape[0] == num_qubits // 2 * 3 "
    for source, sink in zip(ignored_wires, sinks_wires, strict=False):
        pool_circuit(params[index:index + 3], [source, sink])
        index += 3


# ---- encodings ----------------------------------------------------------------------------------------
def vqc_basis_embedding(basis_state, q_machine, wires=None):
    """Prepares a computational basis state: X on every wire whose bit is 1 (I on the others).

    :param basis_state: the bits, one per wire: a list, array or tensor of shape [len(wires)] or
        [1, len(wires)] holding only 0 and 1 (the same state for every batch row), or an int (Python's
        or NumPy's) whose binary digits are the bits, the first wire the most significant (5 on three
        wires is 1, 0, 1)
    :param q_machine: the `Corvane` to act on, after `reset_states`; it should still be in |0...0>
    :param wires: the wires to set, every wire of the machine by default

    Example::

        qm = Corvane(3)
        qm.reset_states(2)
        vqc_basis_embedding([1, 0, 1], qm)  # |101> in both batch rows
    """
    if wires is None:
        wires = range(q_machine.num_wires)
    assert not isinstance(basis_state, (float, complex, bool))
    if isinstance(basis_state, (int, np.integer)):  # a NumPy integer too: as an array it has no axis
        m = len(wires)
        powers = 2 ** np.arange(m)[::-1]
        basis_state = np.where((basis_state & powers) > 0, 1, 0)
    if not isinstance(basis_state, QTensor):
        basis_state = to_tensor(np.asarray(basis_state))
    VQC_BasisState(basis_state, wires, q_machine)


def vqc_basisstate(basis_state, wires, q_machine):
    """Prepares the computational basis state `basis_state`: an X on each wire whose bit is 1.

    :param basis_state: a tensor of 0s and 1s, shape [len(wires)] or [1, len(wires)]; bit i goes to
        wire `wires[i]`
    :param wires: the wires, one per bit
    :param q_machine: the `Corvane` to act on (start from its reset state)

    Raises ValueError for a tensor of another shape, a bit other than 0 and 1, or a wire off the
    machine or given twice (before any gate), and AssertionError for a number of bits other than the
    number of wires. Also offered as `VQC_BasisState`.
    """
    if basis_state.ndim == 2 and basis_state.shape[0] == 1:
        basis_state = basis_state.reshape([basis_state.numel()])
    if basis_state.ndim != 1:
        raise ValueError("valid input of VQC_BasisEmbedding should be 1-dim tensor or 2-dim tensor of "
                         "[1, len(wires)].")
    if len(wires) != basis_state.numel():
        raise AssertionError(f"VQC_BasisEmbedding takes one bit per wire: got {basis_state.numel()} bit(s) for "
                             f"{len(wires)} wire(s) {list(wires)}")
    bits = basis_state.to_numpy().tolist()
    # every bit checked before the first gate, so a refused pattern leaves the machine as it was
    for k, bit in enumerate(bits):
        if bit != 1 and bit != 0:
            raise ValueError(f"basis state embedding input should only contains 1 and 0. Got {bit!r} at position "
                             f"{k} of {bits}.")
    # a wire given twice would take two bits (two X gates undo each other), one off the machine would
    # fail after the gates before it
    listed = [int(w) for w in wires]
    check_wires(listed, q_machine.num_wires)
    check_wires_valid(len(listed), listed, "VQC_BasisEmbedding")
    for wire, bit in zip(wires, bits, strict=True):
        if bit == 1:
            _b.x(q_machine=q_machine, wires=wire)
        else:
            _b.i(q_machine=q_machine, wires=wire)


@typechecked
def vqc_angle_embedding(input_feat, wires, q_machine, rotation: str = "X"):
    """Writes features as rotation angles: feature i of each row drives one RX (or RY, RZ) on wire
    `wires[i]`.

    :param input_feat: the features, a tensor of shape [batch, n_features] (row b goes to state b) or
        [n_features] (one row); at most len(wires) features. The angles are differentiated through,
        so gradients reach the features (and whatever computed them)
    :param wires: the wires, one per feature in order; wires beyond the last feature get no gate
    :param q_machine: the `Corvane` to act on
    :param rotation: "X" (default), "Y" or "Z" (lower case also), the axis of the rotations

    Batch rule: an input of more than one row calls `q_machine.reset_states(batch)` first, which
    discards gates applied before; so embed first, then apply the rest of the circuit.

    Example::

        qm = Corvane(2)
        qm.reset_states(x.shape[0])
        vqc_angle_embedding(x[:, :2], [0, 1], qm, "Y")  # RY(x[b, 0]) on wire 0, RY(x[b, 1]) on wire 1

    Raises ValueError for an input of more than two axes, more features than wires, or another
    rotation.
    """
    if input_feat.ndim == 1:
        input_feat = input_feat.reshape([1, input_feat.numel()])
    if input_feat.ndim != 2:
        raise ValueError("valid input of VQC_AngleEmbedding should be 1-dim or 2-dim.")
    features = input_feat.shape[1]
    if features > len(wires):
        raise ValueError("input len should be smaller than qubits num")
    if input_feat.shape[0] > 1:
        q_machine.reset_states(input_feat.shape[0])
    if rotation in ("X", "x"):
        gate = _b.rx
    elif rotation in ("Y", "y"):
        gate = _b.ry
    elif rotation in ("Z", "z"):
        gate = _b.rz
    else:
        raise ValueError("angle embed gate should be 'X' 'Y' 'Z'")
    # a built-in gate function's direct road (`_direct_gate`), tried first: it takes the call the
    # function would hand it, with the function's own result, and does nothing when it does not
    # apply, where the function's full call follows (with its argument checks and errors)
    road = getattr(gate, "direct_road", None)
    for i, wire in enumerate(wires):
        if i < features:
            angles = input_feat[:, i:i + 1]
            if road is None or not road(q_machine, wire, angles, False):
                gate(q_machine=q_machine, wires=wire, params=angles)


def vqc_amplitude_embedding(input_feature, q_machine):
    """Loads each input row, normalised to length 1, as the amplitudes of the machine's state
    (padded with zeros up to 2**num_wires amplitudes).

    :param input_feature: a real tensor [batch, m] or [m] with m <= 2**num_wires, of the machine's
        precision (kfloat32 for a kcomplex64 machine, kfloat64 for kcomplex128)
    :param q_machine: the `Corvane` to act on; its states are replaced, keeping the machine's batch:
        give it `reset_states(batch)` first for an input of `batch` rows, while one row ([m] or
        [1, m]) goes into every state of the batch. Its states stay [batch, 2, ..., 2]

    Raises ValueError for a row of zeros, which has no direction, for a row holding an infinite or NaN
    value, for more than 2**num_wires values
    in a row, and for input rows that do not match the machine's batch; the input's dtype and device
    must match the machine's (AssertionError otherwise). Also offered as `VQC_AmplitudeEmbedding`.
    """
    StateEncoder()(input_feature, q_machine=q_machine)


@typechecked
def vqc_iqp_embedding(input_feat, q_machine, rep: int = 1):
    """Instantaneous-quantum-polynomial embedding, repeated `rep` times: H and RZ(x_i) on every wire
    i, then for every pair i < j an RZ(x_i * x_j) on wire i between two CNOTs from wire j.

    :param input_feat: the features, [batch, num_wires] or [num_wires] (one row); a batch of more
        than one row resets the machine to that batch first (so embed first)
    :param q_machine: the `Corvane` to act on
    :param rep: the number of repetitions, default 1

    Raises ValueError for an input of more than two axes. Also offered as `VQC_IQPEmbedding`.
    """
    if input_feat.ndim == 1:
        input_feat = input_feat.reshape([1, input_feat.numel()])
    if input_feat.ndim != 2:
        raise ValueError("valid input of IQP embedding should be 1-dim or 2-dim.")
    if input_feat.shape[0] > 1:
        q_machine.reset_states(input_feat.shape[0])
    n = q_machine.num_wires
    assert n == input_feat.shape[1]
    for _ in range(rep):
        for i in range(n):
            _b.hadamard(q_machine=q_machine, wires=i)
            _b.rz(q_machine=q_machine, wires=i, params=input_feat[:, [i]])
        for i, j in itertools.combinations(range(n), 2):
            angle = input_feat[:, [i]] * input_feat[:, [j]]
            _b.cnot(q_machine=q_machine, wires=(j, i))
            _b.rz(q_machine=q_machine, wires=i, params=angle)
            _b.cnot(q_machine=q_machine, wires=(j, i))


def _feature_map_inputs(input_feat, q_machine, data_map_func, rep, name, probes):
    """The shared input rules of the Z and ZZ maps: (features [B, n], the data map or None). An array
    becomes the tensor the gate functions make of it, as in the angle embedding."""
    if isinstance(input_feat, np.ndarray):
        input_feat = array_angles(input_feat, name)
    if input_feat.ndim == 1:
        input_feat = input_feat.reshape([1, input_feat.numel()])
    if input_feat.ndim != 2:
        raise ValueError(f"valid input of {name} embedding should be 1-dim or 2-dim.")
    if input_feat.shape[0] > 1 and input_feat.shape[0] != q_machine.batch_size:
        raise ValueError("The batch size of q_machine should be the same as input_feat, and reset_states should "
                         "be done for the q_machine.")
    if rep < 0:
        raise ValueError("The value of reps should be larger than or equal to 0")
    if data_map_func is not None:
        if not isinstance(data_map_func, Callable):
            raise TypeError(str(type(data_map_func)) + " is not callable.")
        for probe in probes:
            if data_map_func(QTensor(probe)).shape[-1] != 1:
                raise ValueError("The output size of the data_map_func should be [1], the design way in the "
                                 + _TUTORIAL)
    num_qubits = q_machine.num_wires
    assert num_qubits == input_feat.shape[1]
    return input_feat, num_qubits


@typechecked
def vqc_zfeaturemap(input_feat, q_machine, data_map_func=None, rep: int = 2):
    """The first-order Pauli-Z feature map, repeated `rep` times: H then U1(2 * phi(x_i)) on every
    wire i, with phi = `data_map_func` (the identity when None).

    :param input_feat: the features (a tensor or a NumPy array), [batch, num_wires] or [num_wires]; a
        batch of more than one row must match the machine's batch (call `reset_states(batch)` first)
    :param q_machine: the `Corvane` to act on
    :param data_map_func: a callable, or None; it is probed once with a [1] tensor (its result's last
        dimension must be 1) and then called with each feature as a 0-d tensor, element by element
    :param rep: the number of repetitions, default 2

    Raises ValueError for an input of more than two axes, a batch that differs from the machine's, a
    negative `rep` or a map whose output is not of size [1]; TypeError for a map that is not callable.
    Also offered as `VQC_ZFeatureMap`.
    """
    input_feat, num_qubits = _feature_map_inputs(input_feat, q_machine, data_map_func, rep, "ZFeatureMap", ([0],))
    # the mapped values go into a new tensor: the caller's input is only read
    mapped = tensor.zeros(input_feat.shape, dtype=input_feat.dtype, device=input_feat.device)
    for bs in range(input_feat.shape[0]):
        for i in range(num_qubits):
            value = input_feat[bs, i]
            mapped[bs, i] = value if data_map_func is None else data_map_func(value)
    for _ in range(rep):
        for i in range(num_qubits):
            _b.hadamard(q_machine=q_machine, wires=i)
            _b.u1(q_machine=q_machine, wires=i, params=mapped[:, [i]].reshape([-1, 1]) * 2)


def data_map(x):
    """The default data map of `vqc_zzfeaturemap`: x[0] for one value, (pi - x[0]) * (pi - x[1]) for
    two.

    :param x: a tensor of shape [1] or [2] (one feature, or a pair of features)
    :return: a tensor of shape [1]
    """
    if x.shape[-1] == 1:
        return x
    return functools.reduce(lambda a, b: (np.pi - a) * (np.pi - b), x)


_ENTANGLEMENTS = ("full", "linear")


@typechecked
def vqc_zzfeaturemap(input_feat, q_machine, data_map_func=None, entanglement="full", rep: int = 2):
    """The second-order Pauli-Z feature map, repeated `rep` times, on n wires with the features in
    reverse order (wire i reads feature n-1-i): H and U1(2 * phi(x_{n-1-i})) on every wire i, then for
    each entangled pair (i, j) a U1(2 * phi(x_{n-1-i}, x_{n-2-i})) on wire j between two CNOTs (i -> j),
    with phi = `data_map_func` (`data_map` when None). The pair's angle is that of wire i and its
    neighbour i + 1 whatever j is: with "linear" the features of the two wires, with "full" the pairs
    (i, j > i + 1) repeat the angle of (i, i + 1).

    :param input_feat: the features (a tensor or a NumPy array), [batch, num_wires] or [num_wires]; a
        batch of more than one row must match the machine's batch (call `reset_states(batch)` first)
    :param q_machine: the `Corvane` to act on, of at least 2 wires
    :param data_map_func: a callable from a [1] or [2] tensor to a [1] tensor, or None
    :param entanglement: "full" (every pair, the default) or "linear" (neighbours)
    :param rep: the number of repetitions, default 2

    Raises ValueError for fewer than 2 wires, another `entanglement`, and the input errors of
    `vqc_zfeaturemap`. Also offered as `VQC_ZZFeatureMap`.
    """
    if q_machine.num_wires < 2:
        raise ValueError("The ZZFeatureMap contains 2-local interactions and cannot be defined for less than 2 "
                         "qubits. You provided " + str(q_machine.num_wires) + ".")
    if not isinstance(entanglement, str) or entanglement not in _ENTANGLEMENTS:
        raise ValueError("entanglement of ZZFeatureMap should be 'full' or 'linear', but get " + str(entanglement))
    input_feat, num_qubits = _feature_map_inputs(input_feat, q_machine, data_map_func, rep, "ZZFeatureMap",
                                                 ([0], [0, 1]))
    phi = data_map if data_map_func is None else data_map_func
    batch = input_feat.shape[0]
    map_data_1 = tensor.zeros([batch, num_qubits], dtype=input_feat.dtype, device=q_machine.backend)
    map_data_2 = tensor.zeros([batch, input_feat.shape[1] - 1], dtype=input_feat.dtype, device=q_machine.backend)
    for bs in range(batch):
        for q in range(num_qubits):
            map_data_1[bs, q] = phi(input_feat[bs, [num_qubits - q - 1]])
    for bs in range(batch):
        for q in range(num_qubits - 1):
            map_data_2[bs, q] = phi(input_feat[bs, [num_qubits - q - 1, num_qubits - q - 2]])
    for _ in range(rep):
        for i in range(num_qubits):
            _b.hadamard(q_machine=q_machine, wires=i)
            _b.u1(q_machine=q_machine, wires=i, params=map_data_1[:, [i]].reshape([-1, 1]) * 2)
        if entanglement == "full":
            pairs = itertools.combinations(range(num_qubits), 2)
        else:
            pairs = [(i, i + 1) for i in range(num_qubits - 1)]
        for i, j in pairs:
            _b.cnot(q_machine=q_machine, wires=[i, j])
            _b.u1(q_machine=q_machine, wires=j, params=map_data_2[:, i].reshape([-1, 1]) * 2)
            _b.cnot(q_machine=q_machine, wires=[i, j])


VQC_RotCircuit = vqc_rotcircuit
VQC_CRotCircuit = vqc_crot_circuit
VQC_Controlled_Hadamard = vqc_controlled_hadamard
VQC_CCZ = vqc_ccz
VQC_CSWAPcircuit = vqc_cswapcircuit
VQC_ComplexEntangledCircuit = vqc_complexentangledcircuit
VQC_QuantumPoolingCircuit = vqc_quantumpooling_circuit
VQC_BasisEmbedding = vqc_basis_embedding
VQC_BasisState = vqc_basisstate
VQC_AngleEmbedding = vqc_angle_embedding
VQC_AmplitudeEmbedding = vqc_amplitude_embedding
VQC_IQPEmbedding = vqc_iqp_embedding
VQC_ZFeatureMap = vqc_zfeaturemap
VQC_ZZFeatureMap = vqc_zzfeaturemap

__all__ = [
    "_single_rot", "_entangle", "VQC_HardwareEfficientAnsatz", "VQC_BasicEntanglerTemplate",
    "VQC_StronglyEntanglingTemplate", "VQC_QuantumEmbedding", "vqc_rotcircuit", "vqc_crot_circuit",
    "vqc_controlled_hadamard", "vqc_ccz", "vqc_cswapcircuit", "vqc_complexentangledcircuit",
    "vqc_quantumpooling_circuit", "vqc_basis_embedding", "vqc_basisstate", "vqc_angle_embedding",
    "vqc_amplitude_embedding", "vqc_iqp_embedding", "vqc_zfeaturemap", "vqc_zzfeaturemap", "data_map",
    "VQC_RotCircuit", "VQC_CRotCircuit", "VQC_Controlled_Hadamard", "VQC_CCZ", "VQC_CSWAPcircuit",
    "VQC_ComplexEntangledCircuit", "VQC_QuantumPoolingCircuit", "VQC_BasisEmbedding", "VQC_BasisState",
    "VQC_AngleEmbedding", "VQC_AmplitudeEmbedding", "VQC_IQPEmbedding", "VQC_ZFeatureMap", "VQC_ZZFeatureMap",
]
