"""Layers over user-supplied Qiskit and Cirq circuits."""
