"""Tensor-parallel linear layers: y = x W^T + b with W [output features, input features] split over
the processes of the run, one block per world rank.

`ColumnParallelLinear` splits the input features: process r multiplies its columns of the input by
its weight block, the partial products are summed over all processes, and the (replicated) bias is
added once. `RowParallelLinear` splits the output features: every process computes its block of
the output from the whole input, and the blocks are gathered batch first. Both give every process
the gradient of the whole input. Every process builds the same layer with a controller that spans
all processes and calls it in the same order: the layers communicate in forward and in backward.
"""
import math
from typing import Callable, Union

import pytavlo
from pytavlo import _core
from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.nn.parameter import Parameter
from pytavlo.utils.initializer import _calculate_fan_in_and_fan_out
from pytavlo.utils.initializer import he_uniform_for_linear as he_uniform
from pytavlo.utils.initializer import zeros

from ...tensor import QTensor, no_grad, to_tensor
from pytavlo.distributed import CommController, get_rank, get_world_size
from pytavlo.native.autograd import Function

from .utils import check_same_batch, divide

CoreTensor = _core.Tensor
_tavlo = _core.tavlo
_ad = _tavlo.autograd


def _check_input(layer, x, what):
    if len(x.shape) != 2 or x.shape[1] != layer.input_size:
        raise ValueError(what + " expects an input [batch, " + str(layer.input_size) + "], got shape "
                         + str(list(x.shape)))


def _make_parameters(layer, shape, weight_initializer, bias_initializer, dtype):
    """The weight block of `shape` and, when the layer has one, the bias of its rows: the given
    initializers, or he_uniform and a uniform fill within +-1/sqrt(fan in)."""
    layer.weights = Parameter(shape=shape, initializer=weight_initializer if weight_initializer is not None
                              else he_uniform, device=layer.backend, dtype=dtype)
    if not layer.use_bias:
        return
    if bias_initializer is not None:
        layer.bias = Parameter(shape=shape[:1], initializer=bias_initializer, device=layer.backend, dtype=dtype)
        return
    layer.bias = Parameter(shape=shape[:1], initializer=zeros, device=layer.backend, dtype=dtype)
    fan_in, _ = _calculate_fan_in_and_fan_out(layer.weights.shape)
    bound = 1 / math.sqrt(fan_in)
    with no_grad():
        layer.bias.fill_rand_uniform_with_bound_(-bound, bound)


class RowParallelLinear(pytavlo.nn.Module):
    """A linear layer whose output features are split over the processes: process r holds the
    weight rows and bias entries of output features r*k .. (r+1)*k - 1 (k = output_size / world
    size), computes that block of the output from the whole input [batch, input_size], and the
    blocks are gathered so that every process returns the whole output [batch, output_size]."""

    @typechecked
    def __init__(self, input_size, output_size, weight_initializer: "Union[Callable, None]" = None,
                 bias_initializer: "Union[Callable, None]" = None, use_bias: bool = True, dtype=None,
                 name: str = "", tp_comm: "CommController" = None):
        super().__init__()
        self.input_size = input_size
        self.output_size = output_size
        self.weight_initializer = weight_initializer
        self.use_bias = bool(use_bias)
        if tp_comm is None:
            raise ValueError("CommController for RowParallelLinear needs to be initialised! ")
        self.tp_comm = tp_comm
        self.gather_output = get_world_size() > 1
        self.output_size_per_partition = divide(output_size, get_world_size())
        _make_parameters(self, [self.output_size_per_partition, self.input_size], weight_initializer,
                         bias_initializer, dtype)
        if not self.use_bias:
            self.register_parameter("bias", None)
        self._linear = _tavlo._Linear(self.output_size_per_partition, self.use_bias, name)

    def forward(self, input: "pytavlo.tensor.QTensor"):
        return global_backend.row_paralled_forward(self, input)


def _save(ctx, qlayer, x, w, b):
    ctx.save_for_backward(*((x, w) if b is None else (x, w, b)))
    ctx.qlayer = qlayer


def _parallel_backward(ctx, cgrad_output, linear_backward):
    """The gradients of a tensor-parallel function: (None for the layer, input, weight, bias), the
    bias first and the input, the one that communicates, last."""
    qlayer = ctx.qlayer
    if qlayer.use_bias:
        x, w, b = ctx.saved_tensors
        grad_b = linear_backward(qlayer, w, b, x, cgrad_output, 2)
    else:
        x, w = ctx.saved_tensors
        b = grad_b = None
    grad_w = linear_backward(qlayer, w, b, x, cgrad_output, 1)
    grad_x = linear_backward(qlayer, w, b, x, cgrad_output, 0)
    return None, grad_x, grad_w, grad_b


def _common_linear_fw(self, input_data, weight_data, bias_data):
    return global_backend._common_linear_fw(self, input_data, weight_data, bias_data)


class rplFun(Function):
    @staticmethod
    def forward(ctx, qlayer, *tensors):
        x, w, b = tensors[0], tensors[1], tensors[2]
        ctx.input_shape = list(x.shape)
        if len(x.shape) == 1:  # one sample: a row, so the gather and the backward see [1, features]
            x = _ad.reshape(x, [1, -1])
        y = _common_linear_fw(qlayer, x, w, b)
        ctx.gathered = bool(qlayer.gather_output)
        if ctx.gathered:
            y = qlayer.tp_comm.all_gather_batch_first(y).data
        _save(ctx, qlayer, x, w, b)
        return y

    @staticmethod
    def backward(ctx, cgrad_output):
        def grad(qlayer, w, b, x, g, dim):
            return rpl_linear_backward(qlayer, w, b, x, g, dim, ctx.gathered)

        _, grad_x, grad_w, grad_b = _parallel_backward(ctx, cgrad_output, grad)
        return None, _ad.reshape(grad_x, ctx.input_shape), grad_w, grad_b


def rpl_fw_v2(self, x):
    """The forward of `RowParallelLinear` on every process: the whole output [batch, output_size] (or
    [output_size] for an input [input_size]) from the whole input [batch, input_size].

    Raises ValueError for an input of another shape.
    """
    if len(x.shape) not in (1, 2) or x.shape[-1] != self.input_size:
        raise ValueError("RowParallelLinear expects an input [batch, " + str(self.input_size) + "], got shape "
                         + str(list(x.shape)))
    check_same_batch("RowParallelLinear", x.shape[0] if len(x.shape) == 2 else 1)
    if self.use_bias:
        x, w, b = rplFun.preprocess(x, self.weights, self.bias)
    else:
        x, w = rplFun.preprocess(x, self.weights)
        b = None
    return to_tensor(rplFun.apply(self, x, w, b))


def rpl_linear_backward(self, weight, bias, data, g, dim, gathered=True):
    """One gradient of this process's block; the output gradient's columns of the block are taken
    when the output was gathered. The input gradient is summed over all processes."""
    if gathered:
        start = get_rank() * self.output_size_per_partition
        end = (get_rank() + 1) * self.output_size_per_partition
        g = _ad.contiguous(QTensor(g, device=self.backend)[:, start:end].data)
    result = self._linear._backward(weight, bias, data, g, dim)
    if dim == 0:
        self.tp_comm.all_reduce(result, c_op="sum")
    return result


class ColumnParallelLinear(pytavlo.nn.Module):
    """A linear layer whose input features are split over the processes: process r holds the
    weight columns of input features r*k .. (r+1)*k - 1 (k = input_size / world size), multiplies
    its columns of the input [batch, input_size] by them, and the partial products are summed over
    all processes. The bias [output_size] is replicated: it is made equal on every process at
    construction (broadcast from rank 0) and added once to the sum."""

    @typechecked
    def __init__(self, input_size, output_size, weight_initializer: "Union[Callable, None]" = None,
                 bias_initializer: "Union[Callable, None]" = None, use_bias: bool = True, dtype=None,
                 name: str = "", tp_comm: "CommController" = None):
        super().__init__()
        self.input_size = input_size
        self.output_size = output_size
        self.gather_output = get_world_size() > 1
        self.use_bias = bool(use_bias)
        if tp_comm is None:
            raise ValueError("ColumnParallelLinear hastrel  needs to be initialised! ")
        self.tp_comm = tp_comm
        self.input_size_per_partition = divide(input_size, get_world_size())
        _make_parameters(self, [self.output_size, self.input_size_per_partition], weight_initializer,
                         bias_initializer, dtype)
        if self.use_bias:
            if self.gather_output:
                with no_grad():
                    self.tp_comm.broadcast(self.bias, 0)
        self._linear = _tavlo._Linear(self.output_size, self.use_bias, name)

    def forward(self, input: "pytavlo.tensor.QTensor"):
        return global_backend.col_paralled_forward(self, input)


class cplFun(Function):
    @staticmethod
    def forward(ctx, qlayer, *tensors):
        x, w, b = tensors[0], tensors[1], tensors[2]
        r, k = get_rank(), qlayer.input_size_per_partition
        x_parallel = _ad.contiguous(_ad.narrow(x, 1, r * k, k))
        if qlayer.gather_output:
            # the partial products are summed first; the bias, one for the whole layer, comes after
            y = _common_linear_fw(qlayer, x_parallel, w, CoreTensor())
            qlayer.tp_comm.all_reduce(y, c_op="sum")
            if b is not None:
                y = _ad.add(y, b)
        else:
            y = _common_linear_fw(qlayer, x_parallel, w, b)
        _save(ctx, qlayer, x_parallel, w, b)
        return y

    @staticmethod
    def backward(ctx, cgrad_output):
        return _parallel_backward(ctx, cgrad_output, cpl_linear_backward)


def cpl_fw_v2(self, x):
    """The forward of `ColumnParallelLinear` on every process: the output [batch, output_size] from the
    whole input [batch, input_size], each process multiplying its slice of the input columns.

    Raises ValueError for an input that is not [batch, input_size].
    """
    _check_input(self, x, "ColumnParallelLinear")
    check_same_batch("ColumnParallelLinear", x.shape[0])
    if self.use_bias:
        x, w, b = cplFun.preprocess(x, self.weights, self.bias)
    else:
        x, w = cplFun.preprocess(x, self.weights)
        b = None
    return to_tensor(cplFun.apply(self, x, w, b))


def cpl_linear_backward(self, weights, bias, input_parallel, g, dim):
    """One gradient of this process's block. The input gradient of every process's slice is
    gathered, so each process returns the gradient of the whole input [batch, input_size]."""
    result = self._linear._backward(weights, bias, input_parallel, g, dim)
    if dim == 0:
        result = self.tp_comm.all_gather_batch_first(result).data
    return result
