"""Loaded by the fork server of tests/core/test_fork.py before it forks its children: it enters the
core's parallel regions in the server's own process."""
from tests.core.test_fork import numbers

numbers()
