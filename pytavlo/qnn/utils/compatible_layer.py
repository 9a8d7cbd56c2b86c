"""`Compatiblelayer`, the base of the layers that wrap circuits of other quantum libraries."""
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.utils.initializer import quantum_uniform


class Compatiblelayer(Module):
    """Keeps the user's circuit object as `_quantum_circuits` and `para_num` trainable weights as
    the flat vector `m_para`, drawn uniformly between 0 and 2*pi (None when `para_num` is 0).

    :param quantum_circuits: the user's circuit object
    :param para_num: number of trainable weights

    `m_para` has shape [para_num]; subclasses map an input [batch, n_features] to [batch,
    n_outputs].
    """

    def __init__(self, quantum_circuits, para_num):
        super().__init__()
        para_num = int(para_num)
        if para_num < 0:
            raise ValueError("para_num should be a non-negative number of weights, got " + str(para_num))
        self._quantum_circuits = quantum_circuits
        if para_num == 0:
            self.m_para = None
        else:
            self.m_para = Parameter((para_num,), initializer=quantum_uniform)
