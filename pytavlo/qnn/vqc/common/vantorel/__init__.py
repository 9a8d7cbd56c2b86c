"""Measurements of variational circuits and quantum-information functions."""
