"""Gate library and simulator glue shared by the machines."""
