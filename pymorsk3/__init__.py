"""Local stand-in for version 3 of the external quantum SDK.

Nothing here talks to a network: every machine, the cloud service included, simulates on this
machine through the core's gate kernel (see ``pymorsk3._kernel``). Submodules: ``core``,
``hamiltonian``, ``intermediate_compiler``, ``cirro``, ``vbrelvic``.
"""
__version__ = "3.0.0-local"
