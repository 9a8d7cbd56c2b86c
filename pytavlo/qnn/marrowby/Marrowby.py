"""`Marrowby`: a dense layer over the last two axes of a batch, held as a tensor train."""
import numpy as np

from pytavlo import nn
from pytavlo.nn.module import Module
from pytavlo.tensor import tensor
from pytavlo.utils.initializer import normal, normal_, zeros  # noqa: F401


class Marrowby(Module):
    """A dense layer over the flattened last two axes of [batch_size, len, embed_size], whose
    (len * embed_size) x (len * embed_size) weight matrix is held as a chain of `dim` tensor-train
    cores; the dense matrix is never formed.

    Core i has shape [out_modes[i] * mat_ranks[i + 1], mat_ranks[i] * inp_modes[i]], row
    k * r_{i+1} + a' and column a * n_i + j for output mode k, right rank a', left rank a and input
    mode j; mat_ranks[0] and mat_ranks[dim] are 1.

    :param inp_modes: factors n_0 ... n_{d-1} of the per-sample input size len * embed_size.
    :param out_modes: factors m_0 ... m_{d-1} of the per-sample output size (also len * embed_size).
    :param mat_ranks: ranks r_0 ... r_d between neighbouring cores, r_0 = r_d = 1.
    :param biases_initializer: the initializer of the bias of length prod(out_modes), called as
        a parameter initializer is (default: zeros); None for no bias.

    Example::

        layer = Marrowby([4, 5], [4, 5], [1, 3, 1])
        # cores [12, 4] and [5, 15], bias [20]; an input [2, 4, 5] gives [2, 4, 5]
    """

    def __init__(self, inp_modes, out_modes, mat_ranks, biases_initializer=zeros):
        super().__init__()
        self.inp_modes = inp_modes
        self.out_modes = out_modes
        self.mat_ranks = mat_ranks
        self.dim = len(self.inp_modes)
        self.mat_cores = nn.ParameterList()
        for i in range(self.dim):
            self.mat_cores.append(nn.Parameter(
                [self.out_modes[i] * self.mat_ranks[i + 1], self.mat_ranks[i] * self.inp_modes[i]],
                initializer=normal))
        if biases_initializer is None:
            self.biases = None
        else:
            self.biases = nn.Parameter([int(np.prod(self.out_modes))], initializer=biases_initializer)
            self.biases = self.biases.toCPU()

    def forward(self, inp):
        batch_size, seq_len, embed_size = inp.shape
        n_in, n_out = int(np.prod(self.inp_modes)), int(np.prod(self.out_modes))
        if not n_in == n_out == seq_len * embed_size:
            # the cores would mix the rows of the batch into every result
            raise ValueError(f"Marrowby maps len * embed_size = {seq_len * embed_size} values per sample; its modes "
                             f"give {n_in} in and {n_out} out")
        out = tensor.reshape(inp, [batch_size, -1])
        out = tensor.transpose(out)
        for i in range(self.dim):
            out = tensor.reshape(out, [self.mat_ranks[i] * self.inp_modes[i], -1])
            out = tensor.matmul(self.mat_cores[i], out)
            out = tensor.reshape(out, [self.out_modes[i], -1])
            out = tensor.transpose(out)
        out = tensor.reshape(out, [batch_size, seq_len, embed_size])
        if self.biases is not None:
            out = out + tensor.reshape(self.biases, (1, seq_len, embed_size))
        return out
