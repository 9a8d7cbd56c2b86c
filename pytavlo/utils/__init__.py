"""Utilities of the package: parameter initializers, model storage and helpers."""
