"""Quantum neural networks: circuits, measurements and quantum models."""
