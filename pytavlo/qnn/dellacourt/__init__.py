"""Quantum k-means."""
