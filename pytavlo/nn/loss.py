"""Loss modules. Every loss is called with the target first and the model's output second, and
returns a loss tensor to differentiate with `backward`.

The numeric work goes to the current backend (`mse_forward`, `bce_forward`, `cce_forward`,
`sce_forward`, `nll_loss_forward`) or is composed from the tensor module's functions.
"""
from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.nn.module import Module, _refuse_torch_inputs
from pytavlo.tensor import QTensor, tensor

__all__ = ["Loss", "MeanSquaredError", "MSELoss", "CategoricalCrossEntropy", "SoftmaxCrossEntropy",
           "BinaryCrossEntropy", "NLL_Loss", "CrossEntropyLoss", "fidelityLoss", "qgrnnLoss"]

_CLASS_SCORES = ("CCE", "SCE")


class Loss(Module):
    """Base of the loss modules: the call `loss(target, output)`, the shared validation of the
    inputs, and the inputs of the last call in `target` and `output`.

    A loss module is called as `loss(target, output)` and returns the loss, differentiable in the
    output: a 0-D tensor unless its own docstring says otherwise, as it does for the shapes it takes.
    A loss that averages over the samples or elements gives NaN for a batch of none.
    """

    @typechecked
    def __init__(self, name: str = ""):
        super().__init__(name)
        self.loss_type = None
        self.output = None
        self.target = None

    def __call__(self, target, output):
        try:
            return self.forward(target, output)
        except TypeError:
            _refuse_torch_inputs(target, (output,), {})
            raise

    def _validate_and_store(self, target, output):
        """Converts both inputs to tensors, checks them, gives a one-sample classification pair
        its batch axis and stores them; returns (target, output)."""
        target = tensor.to_tensor(target)
        output = tensor.to_tensor(output)
        if self.loss_type in _CLASS_SCORES and len(output.shape) > 2:
            raise RuntimeError("not support multi-dimension input,use CrossEntropyLoss or NLL_loss instead.")
        if not isinstance(target, QTensor) or not isinstance(output, QTensor):
            raise ValueError("target and output should be QTensor.")
        if output.ndim == 1 and self.loss_type in ("CCE", "SCE", "NLL_Loss"):
            output = tensor.unsqueeze(output, 0)
            if self.loss_type in _CLASS_SCORES:
                target = tensor.unsqueeze(target, 0)
        self.output = output
        self.target = target
        return target, output

    def forward(self, target, output):
        raise NotImplementedError(type(self).__name__ + " must implement forward(target, output)")


class MeanSquaredError(Loss):
    """Mean squared error: the mean over all n elements of (output - target)^2.

    Target and output have the same shape, any number of axes (e.g. [batch, n_outputs]) and a
    floating dtype; the result is a 0-D tensor, differentiable in the output. Shapes that differ
    raise ValueError.

    Example:

    >>> import numpy as np
    >>> from pytavlo.nn.loss import MeanSquaredError
    >>> from pytavlo.tensor import QTensor
    >>> target = QTensor(np.array([[1.0, 2.0]]))
    >>> output = QTensor(np.array([[1.0, 4.0]]))
    >>> MeanSquaredError()(target, output)
    QTensor(2., dtype=QTensorDtype.kfloat64, device=0)
    """

    def __init__(self, name=""):
        super().__init__(name)
        self.loss_type = "MSE"

    def forward(self, target, output):
        target, output = self._validate_and_store(target, output)
        return global_backend.mse_forward(self, target, output)


MSELoss = MeanSquaredError


class CategoricalCrossEntropy(Loss):
    """Cross entropy of raw scores against a one-hot target: per sample
    -x[c] + log(sum_j exp(x[j])), averaged over the samples.

    Output of raw scores [N, C] (or [C], one sample) and a one-hot target of the same shape.
    """

    def __init__(self, name=""):
        super().__init__(name)
        self.loss_type = "CCE"

    def forward(self, target, output):
        target, output = self._validate_and_store(target, output)
        return global_backend.cce_forward(self, target, output)


class SoftmaxCrossEntropy(Loss):
    """Softmax cross entropy of raw scores against a one-hot target, with optional label smoothing
    (`smoothing` in [0, 1]; 0 gives the plain cross entropy).

    Output of raw scores [N, C] (or [C], one sample) and a one-hot target of the same shape.
    """

    @typechecked
    def __init__(self, name: str = "", smoothing: float = 0.0):
        super().__init__(name)
        self.loss_type = "SCE"
        self.smoothing = smoothing

    def forward(self, target, output):
        target, output = self._validate_and_store(target, output)
        return global_backend.sce_forward(self, target, output, self.smoothing)


class BinaryCrossEntropy(Loss):
    """Binary cross entropy: the mean over all elements of -(t log o + (1 - t) log(1 - o)).

    Output of probabilities and a target of the same shape, any number of axes.
    """

    def __init__(self, name=""):
        super().__init__(name)
        self.loss_type = "BCE"

    def forward(self, target, output):
        target, output = self._validate_and_store(target, output)
        return global_backend.bce_forward(self, target, output)


class NLL_Loss(Loss):
    """Negative log-likelihood: -(1/N) sum_n output[n, target[n]].

    Output of log-probabilities [N, C] or [N, C, d1, ..., dK] (or [C], one sample); target of class
    indices in 0..C-1 of shape [N] or [N, d1, ..., dK].
    """

    def __init__(self, name=""):
        super().__init__(name)
        self.loss_type = "NLL_Loss"

    def forward(self, target, output):
        target, output = self._validate_and_store(target, output)
        return global_backend.nll_loss_forward(self, target, output)


class CrossEntropyLoss(Loss):
    """Cross entropy of raw scores against class indices: the negative log-likelihood of the
    log-softmax of the output over axis 1.

    Output of raw scores [C], [N, C] or [N, C, d1, ..., dK]; target as for `NLL_Loss`.

    The target holds int64 class indices ([N] for an output [N, C]); the result is a 0-D tensor. A
    target that is not an integer tensor raises TypeError, one of another shape ValueError, and a
    class index outside 0..C-1 IndexError.
    """

    def __init__(self, name=""):
        super().__init__(name)
        self.loss_type = "NLL_Loss"

    def forward(self, target, output):
        target, output = self._validate_and_store(target, output)
        logp = tensor.log_softmax(output, dim=1)
        return global_backend.nll_loss_forward(self, target, logp)


def _store_output_only(loss, target, output):
    """The one-argument form (`loss(output)`) of the losses whose value ignores the target: stores
    the converted output and the target as given, and returns the output."""
    if output is None:
        target, output = None, target
    output = tensor.to_tensor(output)
    loss.output = output
    loss.target = target
    return output


class fidelityLoss(Loss):
    """Fidelity loss: the mean over axis 0 of 1 / output, axis 0 kept with length 1.

    Called with the output alone (or a target, which is ignored, and the output).

    The output is a real tensor [batch, ...] of fidelities (nonzero); the result has shape [1, ...].
    """

    def __init__(self, name=""):
        super().__init__(name)
        self.loss_type = "fidelityLoss"

    def __call__(self, target, output=None):
        return self.forward(target, output)

    def forward(self, target, output=None):
        output = _store_output_only(self, target, output)
        return tensor.mean(1 / output, 0, True)


class qgrnnLoss(Loss):
    """Loss of the quantum graph recurrent network: the negated sum of all output elements.

    Called with the output alone (or a target, which is ignored, and the output).
    """

    def __init__(self, name=""):
        super().__init__(name)
        self.loss_type = "qgrnnLoss"

    def __call__(self, target, output=None):
        return self.forward(target, output)

    def forward(self, target, output=None):
        output = _store_output_only(self, target, output)
        return -1 * tensor.sums(output)
