"""`SyncBatchNorm`: batch normalisation with the statistics of the whole global batch.

In training mode every forward call gathers each process's per-channel mean, inverse deviation and
element count (one all-gather of 2K + 1 values, K channels), combines them into the statistics of
the concatenated batch, normalises the local slice with them and moves the running statistics; the
backward sums the per-channel gradient sums over all processes (one all-reduce of 2K values). A
process whose local batch is empty still takes part in both collectives. In evaluation mode the
layer normalises with its running statistics, like `BatchNorm1d`, and communicates nothing. Every
process of the controller calls the layer the same number of times, in the same mode and order.
"""
import numpy as np

from pytavlo import _core
from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.native.autograd import Function
from pytavlo.nn import BatchNorm1d
from pytavlo.tensor import no_grad, to_tensor
from pytavlo.utils.initializer import ones, zeros

from ..hastrel import CommController

__all__ = ["SyncBatchNorm"]

CoreTensor = _core.Tensor
_ad = _core.tavlo.autograd


def _present(t):
    """Whether `t` holds a tensor (None and the core's absent-tensor marker do not)."""
    if t is None:
        return False
    core = t if isinstance(t, CoreTensor) else t.data
    return not core.is_undefined()


def _wrap(core):
    """A saved tensor as the user tensor, None for the absent-tensor marker."""
    return None if core.is_undefined() else to_tensor(core)


def _per_channel(t):
    return t.view((1, -1, 1))


class BN_SYNC:
    """The local gradient sums of one backward invocation, computed once and shared by the
    weight, bias and input gradients."""

    def __init__(self, comm_controller):
        self.comm_controller = comm_controller
        self.sum_dy_flag = False
        self.sum_dy = None
        self.sum_dy_xmu = None


def batch_norm_stats(input, eps):
    """Per-channel mean and 1 / sqrt(biased variance + eps) of an [N, K, L] input."""
    mean = to_tensor(_ad.mean(input.data, [0, 2]))
    var = to_tensor(_ad.var(input.data, [0, 2], False))
    invstd = to_tensor(_ad.rsqrt(_ad.add(var.data, eps)))
    return mean, invstd


def batch_norm_elemt(input, weight, bias, mean, invstd):
    """(input - mean) * invstd * weight + bias per channel; an absent weight or bias is left out."""
    normalized_input = (input - _per_channel(mean)) * _per_channel(invstd)
    if _present(weight):
        normalized_input = normalized_input * _per_channel(weight)
    if _present(bias):
        normalized_input = normalized_input + _per_channel(bias)
    return normalized_input


def batch_norm_backward_elemt_kernel_impl(input, grad_output, mean, invstd, weight, sum_dy, sum_dy_xmu, norm_fct):
    """The input gradient of batch normalisation from the global per-channel sums; an absent
    weight counts as ones."""
    m_c = _per_channel(mean)
    m_dy_c = _per_channel(sum_dy * norm_fct)
    factor_1_c = _per_channel(invstd * invstd * sum_dy_xmu * norm_fct)
    factor_2_c = _per_channel(weight * invstd if _present(weight) else invstd)
    return ((grad_output - m_dy_c) - (input - m_c) * factor_1_c) * factor_2_c


class SyncBatchNorm(BatchNorm1d):
    """Batch normalisation over the inputs [N, K, ...] of all processes of `comm` (axis 0 the
    batch, axis 1 the K channels). With `comm` None it normalises the local batch alone. It starts in
    training mode (the global batch statistics normalise); after `eval()` the running statistics do,
    locally."""

    @typechecked
    def __init__(self, comm: "CommController", channel_num: int, momentum: float = 0.1, epsilon: float = 1e-5,
                 affine: bool = True, beta_initializer=zeros, gamma_initializer=ones, dtype=None, name: str = ""):
        super().__init__(channel_num, momentum, epsilon, affine, beta_initializer, gamma_initializer, dtype, name)
        self.comm_controller = comm
        self.world_size = 1 if comm is None else comm.get_size()
        self.train()  # batch statistics from the start; eval() turns to the running ones

    def forward(self, x):
        return global_backend.plovet_forward(self, x)


def _common_fw(self, input, weight, bias, running_mean, running_var, momentum, eps, num_channels, world_size):
    # the local packet: mean, inverse deviation and count; zeros from a process without data
    if input.numel() > 0:
        mean, invstd = batch_norm_stats(input, eps)
        count = to_tensor(CoreTensor.full([1], input.numel() // input.shape[1], mean.device, mean.dtype))
        combined = to_tensor(_ad.cat([mean.data, invstd.data, count.data], 0))
    else:
        combined = to_tensor(CoreTensor.zeros([2 * num_channels + 1], input.device, input.dtype))
    if self.comm_controller is not None:
        result = self.comm_controller.all_gather(combined)
        combined = result.reshape([world_size, -1])
    else:
        combined = to_tensor(_ad.tile(combined.data, [world_size, 1]))
    mean_all, invstd_all, count_all = (to_tensor(p) for p in
                                       _ad.split(combined.data, [num_channels, num_channels, 1], 1))
    # only the rows of processes that hold data; every process keeps the same rows
    keep = np.flatnonzero(count_all.to_numpy().reshape(-1) >= 1)
    rows = CoreTensor(keep.astype(np.int64))
    count_all, mean_all, invstd_all = (to_tensor(_ad.index_select(t.data, 0, rows))
                                       for t in (count_all, mean_all, invstd_all))
    counts = count_all.view([-1])
    # one value per channel in the whole batch has no variance (its unbiased estimate would pull the
    # running variance towards 0): refused on every process alike, before the running statistics move
    if int(round(float(counts.sum().item()))) == 1:
        raise ValueError("Expected more than 1 value per channel when training, got 1 value per channel over "
                         "all processes")
    if running_mean is not None and counts.dtype != running_mean.dtype:
        counts = counts.astype(running_mean.dtype)
    mean, invstd = _core.tavlo.batch_norm_gather_stats_with_counts(
        input.data, mean_all.data, invstd_all.data, running_mean.data, running_var.data, float(momentum), float(eps),
        counts.data)
    if input.numel() > 0:
        y = batch_norm_elemt(input, weight, bias, to_tensor(mean), to_tensor(invstd))
        if y.dtype != input.dtype:  # the output takes the input's type, as the batch norm of one process
            y = y.astype(input.dtype)
    else:
        y = to_tensor(CoreTensor.empty(list(input.shape), input.device, input.dtype))
    return y, count_all, mean, invstd


class plovetFun(Function):
    @staticmethod
    def forward(ctx, x, w, b, qlayer):
        y, count_all, mean_data, invstd_data = _common_fw(
            qlayer, to_tensor(x), None if w is None else to_tensor(w), None if b is None else to_tensor(b),
            qlayer.global_mean, qlayer.global_variance, qlayer.momentum, qlayer.epsilon, x.shape[1],
            qlayer.world_size)
        if w is None:
            w = CoreTensor()
        if b is None:
            b = CoreTensor()
        ctx.save_for_backward(x, w, b, mean_data, invstd_data, count_all.data)
        ctx.qlayer = qlayer
        return y.data

    @staticmethod
    def backward(ctx, grad_output):
        x_data, w_data, b_data, mean_data, invstd_data, count_all_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        sync_helper = BN_SYNC(qlayer.comm_controller)
        grad_w = grad_b = None

        def grad(index):
            return _backward(sync_helper, to_tensor(grad_output), to_tensor(x_data), to_tensor(mean_data),
                             to_tensor(invstd_data), _wrap(w_data), _wrap(b_data), to_tensor(count_all_data), index)

        if qlayer.affine:
            grad_w = grad(1)
            grad_b = grad(2)
        grad_x = grad(0)
        return grad_x, grad_w, grad_b, None


def _three_axes(x):
    """[N, K, ...] as [N, K, L], L the product of the further extents (1 for none); also for N = 0."""
    if x.ndim == 3:
        return x
    shape = list(x.shape)
    return x.reshape([shape[0], shape[1], int(np.prod(shape[2:], dtype=np.int64))])


def _preprocess(self, x):
    input_size = x.shape
    input = _three_axes(x)
    weight, bias = self.gamma, self.beta
    if weight is not None:
        weight = weight.contiguous()
    input = input.contiguous()
    size = int(input.numel() // input.shape[1])
    if size == 1 and self.world_size < 2:
        raise ValueError("Expected more than 1 value per channel when training, got input size " + str(size))
    return input, weight, bias, input_size


def _eval_fw(self, input, weight, bias):
    """Normalisation with the running statistics, local and differentiable like `BatchNorm1d`'s."""
    w = weight.data if weight is not None else CoreTensor()
    b = bias.data if bias is not None else CoreTensor()
    return to_tensor(_ad.thornwick(input.data, w, b, self.global_mean.data, self.global_variance.data, False,
                                   float(self.momentum), float(self.epsilon)))


def _plovet_fw_v2(self, x):
    if not self.train_mode:
        input_size = x.shape
        input = _three_axes(x)
        return _eval_fw(self, input, self.gamma, self.beta).reshape(input_size)
    input, weight, bias, input_size = _preprocess(self, x)
    x1, w1, b1 = plovetFun.preprocess(input, weight, bias)
    output = plovetFun.apply(x1, w1, b1, self)
    y = to_tensor(output)
    return y.reshape(input_size)


def _backward(sync_helper, grad_output, saved_input, mean, invstd, weight, bias, count_all, grad_index):
    comm_controller = sync_helper.comm_controller
    with no_grad():
        if saved_input.numel() > 0:
            if sync_helper.sum_dy_flag is False:
                sync_helper.sum_dy = to_tensor(_ad.sum(grad_output.data, [0, 2]))
                centred = saved_input - _per_channel(mean)
                sync_helper.sum_dy_xmu = to_tensor(_ad.sum((grad_output * centred).data, [0, 2]))
                sync_helper.sum_dy_flag = True
            if grad_index == 0:
                num_channels = sync_helper.sum_dy.shape[0]
                combined = to_tensor(_ad.cat([sync_helper.sum_dy.data, sync_helper.sum_dy_xmu.data], 0))
                if comm_controller is not None:
                    comm_controller.all_reduce(combined, "sum")
                result = _ad.split(combined.data, num_channels, 0)
                sum_dy, sum_dy_xmu = to_tensor(result[0]), to_tensor(result[1])
                if _present(weight) and weight.dtype != mean.dtype:
                    weight = weight.astype(mean.dtype)
                total = count_all.sum().item()
                norm_fct = 1.0 / total if total > 0 else 0.0
                grad_input = batch_norm_backward_elemt_kernel_impl(saved_input, grad_output, mean, invstd, weight,
                                                                   sum_dy, sum_dy_xmu, norm_fct)
                return grad_input.data
            if grad_index == 1:
                if not _present(weight):
                    return None
                return (sync_helper.sum_dy_xmu * invstd).data
            if grad_index == 2:
                if not _present(bias):
                    return None
                return sync_helper.sum_dy.data
            return None
        num_channels = saved_input.shape[1]
        if grad_index == 0:
            combined = to_tensor(CoreTensor.zeros([2 * num_channels], saved_input.device, saved_input.dtype))
            if comm_controller is not None:
                comm_controller.all_reduce(combined, "sum")
            return CoreTensor.zeros(list(saved_input.shape), saved_input.device, saved_input.dtype)
        if grad_index in (1, 2):
            t = weight if grad_index == 1 else bias
            if not _present(t):
                return None
            return CoreTensor.zeros(list(t.shape), t.device, t.dtype)
        return None
