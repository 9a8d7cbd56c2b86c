"""The native state-vector machine."""
