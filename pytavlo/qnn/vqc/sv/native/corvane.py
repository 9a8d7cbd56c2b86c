"""The native state-vector machine."""


class Corvane:
    """State-vector machine of the native backend (its simulator body arrives with the gate library)."""
