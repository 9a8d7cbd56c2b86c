"""Circuits and layers over the external quantum SDK, version 3.

This package body stays light on purpose: importing it must not start the SDK's engine, since the
data module binds circuit names from here. The submodules are imported by their own users.
"""
