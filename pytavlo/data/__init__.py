"""Data sets, their downloads and the mini-batch generator (`pytavlo.data.data`)."""
