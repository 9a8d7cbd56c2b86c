"""Programs to ``haldenir`` circuit text and back (grammar in ``pymorsk3._engine.haldenir``)."""
from ._engine.program import program_of as _program_of, text_of as _text_of
from .core import QProg

__all__ = ["convert_qprog_to_haldenir", "convert_haldenir_string_to_qprog"]


def convert_qprog_to_haldenir(prog, machine=None):
    """The text of a program: "QINIT n", "CREG m", then one statement per line, each ending in
    a line feed; measurements as ``MEASURE q[i],c[j]``."""
    return _text_of(prog)


def convert_haldenir_string_to_qprog(text, machine=None):
    """The program of a text; ValueError naming the line for anything that is not the grammar."""
    return _program_of(text, QProg)
