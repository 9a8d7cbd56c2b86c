"""Kraus noise channels and the noise model shared by v3 ``NoiseModel`` and v2 ``NoiseQVM``.

Channel conventions (p is the error probability):
bit flip {sqrt(1-p) I, sqrt(p) X}; phase flip {sqrt(1-p) I, sqrt(p) Z}; bit-phase flip
{sqrt(1-p) I, sqrt(p) Y}; depolarizing rho -> (1-p) rho + p I/2, i.e.
{sqrt(1-3p/4) I, sqrt(p/4) X, sqrt(p/4) Y, sqrt(p/4) Z}; amplitude damping
{[[1,0],[0,sqrt(1-p)]], [[0,sqrt(p)],[0,0]]}; phase damping {[[1,0],[0,sqrt(1-p)]],
[[0,0],[0,sqrt(p)]]}. A channel set on a gate acts after every matching gate, on each qubit the
gate touches (controls included), independently.
"""
import enum
import math

import numpy as np

from .ops import I2, MX, MY, MZ


class NoiseKind(enum.Enum):
    """The noise channels of a noisy machine, each a set of Kraus operators with one probability
    `p`: bit flip, phase flip, bit-phase flip, depolarising, amplitude damping and phase damping.
    """
    BITFLIP_KRAUS_OPERATOR = "BITFLIP_KRAUS_OPERATOR"
    PHASE_FLIP_KRAUS_OPERATOR = "PHASE_FLIP_KRAUS_OPERATOR"
    BIT_PHASE_FLIP_KRAUS_OPERATOR = "BIT_PHASE_FLIP_KRAUS_OPERATOR"
    DEPOLARIZING_KRAUS_OPERATOR = "DEPOLARIZING_KRAUS_OPERATOR"
    AMPLITUDE_DAMPING_KRAUS_OPERATOR = "AMPLITUDE_DAMPING_KRAUS_OPERATOR"
    PHASE_DAMPING_KRAUS_OPERATOR = "PHASE_DAMPING_KRAUS_OPERATOR"


def kraus_of(kind, p):
    if isinstance(kind, str):
        try:
            kind = NoiseKind[kind]
        except KeyError:
            raise ValueError(f"unknown noise kind: {kind} "
                             "(a general channel takes its list of Kraus matrices as the kind)") from None
    p = float(p)
    if not 0.0 <= p <= 1.0:
        raise ValueError(f"noise probability must lie in [0, 1], got {p}")
    s, r = math.sqrt(p), math.sqrt(1.0 - p)
    if kind is NoiseKind.BITFLIP_KRAUS_OPERATOR:
        return [r * I2, s * MX]
    if kind is NoiseKind.PHASE_FLIP_KRAUS_OPERATOR:
        return [r * I2, s * MZ]
    if kind is NoiseKind.BIT_PHASE_FLIP_KRAUS_OPERATOR:
        return [r * I2, s * MY]
    if kind is NoiseKind.DEPOLARIZING_KRAUS_OPERATOR:
        a = math.sqrt(1.0 - 0.75 * p)
        b = math.sqrt(0.25 * p)
        return [a * I2, b * MX, b * MY, b * MZ]
    if kind is NoiseKind.AMPLITUDE_DAMPING_KRAUS_OPERATOR:
        return [np.array([[1, 0], [0, r]], complex), np.array([[0, s], [0, 0]], complex)]
    if kind is NoiseKind.PHASE_DAMPING_KRAUS_OPERATOR:
        return [np.array([[1, 0], [0, r]], complex), np.array([[0, 0], [0, s]], complex)]
    raise ValueError(f"unknown noise kind: {kind}")


def check_kraus(ks):
    ks = [np.asarray(k, dtype=np.complex128) for k in ks]
    if not ks or any(k.shape != (2, 2) for k in ks):
        raise ValueError("Kraus operators must be a non-empty list of 2x2 matrices")
    tot = sum(k.conj().T @ k for k in ks)
    if not np.allclose(tot, np.eye(2), atol=1e-10):
        raise ValueError("Kraus operators are not trace preserving (sum K^dagger K != I)")
    return ks


class Noise:
    """Gate name -> list of (Kraus operators, qubit set or None for all)."""

    def __init__(self):
        self.rules = {}
        self.version = 0

    def add(self, kind, gate_names, p=None, qubits=None):
        if isinstance(kind, (list, tuple)):
            ks = check_kraus(kind)
        else:
            ks = kraus_of(kind, p)
        if isinstance(gate_names, str):
            gate_names = [gate_names]
        qs = None if qubits is None else frozenset(int(q.__index__()) for q in qubits)
        for g in gate_names:
            self.rules.setdefault(str(g).upper(), []).append((ks, qs))
        self.version += 1

    def is_ideal(self):
        return not self.rules

    def after(self, sim, op):
        rules = self.rules.get(op.name)
        if not rules:
            return
        for ks, qs in rules:
            for q in op.qubits + op.controls:
                if qs is None or q in qs:
                    sim.channel(ks, q)
