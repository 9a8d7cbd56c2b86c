"""Kernel methods on the SDK: the swap-test kernel and its data preparation."""
