"""Communication facade of pipeline-parallel training."""
