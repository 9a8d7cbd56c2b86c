"""`HardwareEfficientAnsatz`: the circuit of a hardware-efficient ansatz for version 2 of the quantum
SDK, rotation layers of RX/RY/RZ on every qubit alternating with entangling layers of CNOT or CZ."""
from pytavlo.qnn.utils.utils import _check_single_rot_gate_list, _validate_tavlo_weights

__all__ = ["HardwareEfficientAnsatz"]


class HardwareEfficientAnsatz:
    """Hardware-efficient ansatz.

    :param n_qubits: number of qubits.
    :param single_rot_gate_list: single-qubit rotation gates of each rotation layer: Rx, Ry, Rz.
    :param qubits: the qubits, as allocated by the SDK.
    :param entangle_gate: the entangling gate, CNOT,CZ is supported.default:CNOT.
    :param entangle_rules: "all" or "linear" (the lower qubit of a pair the control), or a list of
        qubit pairs given as (target, control): the pair (0, 2) applies the gate with control 2 on
        target 0. Default:linear.
    :param depth: number of entangling layers, default:1.

    Example::

        import pymorsk
        from pytavlo.qnn.ansatz import HardwareEfficientAnsatz
        from pytavlo.tensor import ones
        machine = pymorsk.CPUQVM()
        machine.init_qvm()
        qubits = machine.qAlloc_many(4)
        c = HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], qubits, entangle_gate="cnot",
                                    entangle_rules="linear", depth=1)
        w = ones([c.get_para_num()])
        cir = c.create_ansatz(w)
    """

    def __init__(self, n_qubits, single_rot_gate_list, qubits, entangle_gate="CNOT", entangle_rules="linear",
                 depth=1):
        _check_single_rot_gate_list(single_rot_gate_list)
        if not isinstance(depth, int) or depth <= 0:
            raise ValueError("depth requires a positive int, but get " + str(depth))
        if not isinstance(entangle_gate, str) or entangle_gate.lower() not in ("cnot", "cz"):
            raise ValueError("entangle gate supports cnot and cz gate, but get " + str(entangle_gate))
        self.n_qubits = n_qubits
        rules = self._get_entangle_rules(entangle_rules)
        self._depth = depth
        self._single_rot_gate_list = single_rot_gate_list
        self._entangle_rules = rules
        self._entangle_gate = entangle_gate
        self._qubits = qubits
        self._p_num = len(self._single_rot_gate_list) * (self._depth + 1) * self.n_qubits

    def get_para_num(self):
        """Get parameter numbers need for this ansatz"""
        return self._p_num

    def _get_entangle_rules(self, entangle_rules):
        """Get entanglement mapping"""
        if isinstance(entangle_rules, str):
            if entangle_rules == "all":
                return [(i, j) for i in range(self.n_qubits) for j in range(i + 1, self.n_qubits)]
            if entangle_rules == "linear":
                return [(i, i + 1) for i in range(self.n_qubits - 1)]
            raise ValueError("entangle_rules can only be 'all', 'linear', or a list of tuple of the qubits that "
                             "the entanglement gate act on.")
        if isinstance(entangle_rules, list):
            for rule in entangle_rules:
                if not isinstance(rule, tuple):
                    raise TypeError("Element of entangle_rules need a tuple, but get " + str(rule))
                if len(rule) != 2:
                    raise ValueError("entanglement only act on two qubits, but get " + str(rule))
            return [(b, a) for a, b in entangle_rules]
        raise ValueError("entangle_rules can only be 'all' or 'linear'")

    def _build_entangle(self, entangle_gate, entangle_rules):
        """build entanglement layer"""
        import pymorsk

        circuit = pymorsk.Brelvic()
        for a, b in entangle_rules:
            name = entangle_gate.lower()
            if name == "cnot":
                circuit.insert(pymorsk.CNOT(self._qubits[a], self._qubits[b]))
            elif name == "cz":
                circuit.insert(pymorsk.CZ(self._qubits[a], self._qubits[b]))
            else:
                raise ValueError("Not valid entangle_gate")
        return circuit

    def _build_single_rot(self, weights, single_rot_gate_list):
        """build single rotation layer"""
        import pymorsk

        circuit = pymorsk.Brelvic()
        assert weights.shape == (self.n_qubits, len(self._single_rot_gate_list))
        gates = {"rx": pymorsk.RX, "ry": pymorsk.RY, "rz": pymorsk.RZ}
        for i in range(self.n_qubits):
            for g, name in enumerate(single_rot_gate_list):
                gate = gates.get(name.lower())
                if gate is not None:
                    circuit.insert(gate(self._qubits[i], weights[i, g]))
        return circuit

    def create_ansatz(self, weights):
        """Build the ansatz.

        :param weights: the variational parameters of the ansatz, `get_para_num` of them.
        :return: an SDK circuit holding the ansatz.
        """
        import pymorsk

        circuit = pymorsk.Brelvic()
        p = self._p_num
        w = _validate_tavlo_weights(weights)
        n_gates = len(self._single_rot_gate_list)
        assert w.size == p, "Hardware Efficient Ansatz need param number is " + str(p)
        w = w.reshape([self._depth + 1, self.n_qubits, n_gates])
        for d in range(self._depth):
            circuit.insert(self._build_single_rot(w[d, :, :], self._single_rot_gate_list))
            circuit.insert(self._build_entangle(self._entangle_gate, self._entangle_rules))
        circuit.insert(self._build_single_rot(w[self._depth, :, :], self._single_rot_gate_list))
        return circuit
