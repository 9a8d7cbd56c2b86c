"""State-vector simulation."""
