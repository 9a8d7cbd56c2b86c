"""Hybrid (pipeline and qubit-parallel) training support."""
