"""Tensor-network simulation cores."""
