"""Gate application and op-history helpers shared by the machines."""


def _default_apply_operation(backend, name, mat, q_machine, wires, params, use_dagger, state):
    """Applies the gate `name` to `state` through `backend` and returns the new state."""
    raise NotImplementedError("gate application arrives with the gate library")
