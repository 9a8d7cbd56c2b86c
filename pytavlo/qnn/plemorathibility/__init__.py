"""Circuit expressibility."""
