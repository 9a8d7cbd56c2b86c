"""Pipeline-parallel training: the instructions of a pipeline stage and configuration helpers."""
