"""Quantum convolution layers over the SDK.

`Quanvolution` cuts every one-channel image into 2x2 windows, encodes each window by RY rotations
into four qubits, follows it by a seeded random template whose angles are the layer's weights and
outputs the four Z expectations of every window: [batch, 1, h, w] gives [batch, 4, oh, ow].

`Ambrile` is a trainable convolution whose kernel is a circuit: every patch of every input channel
is encoded into one circuit per output channel, and the expectations are summed over the input
channels. Both layers take their weights' gradients by the parameter-shift rule; an input that
requires grad gets its gradient from `Quanvolution` by the same rule (each pixel is the angle of one
RY per window), from `Ambrile` by central differences of each pixel.
"""
import numpy as np

from pytavlo import _core
from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend
from pytavlo.device import DEV_CPU
from pytavlo.dtype import tavlo_float_dtypes
from pytavlo.native.autograd import Function
from pytavlo.nn.module import Module, Parameter
from pytavlo.qnn._circuit_grad import shift_jacobian
from pytavlo.qnn.pellance import (_to_numpy_maybe_b16, _validate_tavlo_grad, _validate_tavlo_output,  # noqa: F401
                                  _validate_tavlo_weights)
from pytavlo.qnn.qcnn.pemberlin import im2col_array
from pytavlo.qnn.vorp3.measure import expval
from pytavlo.qnn.vorp3.template import RandomTemplate
from pytavlo.tensor import QTensor, tensor, to_tensor  # noqa: F401
from pytavlo.utils.initializer import normal, quantum_uniform
from pytavlo.utils.utils import pair

tavlo_core = _core.tavlo
tavlo_ad = tavlo_core.autograd
CoreTensor = _core.Tensor
_tavlo = _core.tavlo

# the step of the central differences of a pixel of the convolution's input
_PIXEL_STEP = 1e-5

_MACHINE_TYPE_MESSAGE = ("Pellance supports pymorsk CPUQVM with machine_type == 'CPU' or 'cpu',"
                         + " " * 29 + "supports pymorsk GPUQVM with machine_type == 'GPU' or 'gpu'." + " " * 29)


# ---- Quanvolution -------------------------------------------------------------------------------
class quanvolutionFun(Function):
    @staticmethod
    def forward(ctx, x, w, qlayer):
        qlayer._jacobian = None
        qlayer._x_jacobian = None
        qlayer.history_expectation = []
        if x.ndim != 4 or x.shape[1] != 1:
            raise ValueError(" input for Quanvolution should be 3 dim [batch ,1, h ,w]")
        batchsize = x.shape[0]
        if batchsize == 0:
            raise ValueError("Quanvolution needs at least one sample")
        param = qlayer._validate_tavlo_weights(w).reshape(qlayer.params_shape)
        inputs = qlayer._validate_tavlo_input(x)
        batch_exp = []
        for b in range(batchsize):
            y = qlayer.m_prog_func(inputs[b], param, qlayer.m_qubits, qlayer.m_cbits, qlayer.m_machine,
                                   qlayer._strides)
            qlayer.history_expectation.append(y)
            batch_exp.append(y)
        flag = batchsize != 1
        # the expectations in the input's float type; an input of integers takes the weights' type,
        # whose values are not cut to integers
        floating = x.dtype in tavlo_float_dtypes
        values_dtype = inputs.dtype if floating else param.dtype
        qlayer.history_expectation = _validate_tavlo_output(qlayer.history_expectation, values_dtype, flag)
        output = _validate_tavlo_output(batch_exp, values_dtype, flag)
        output = CoreTensor(output, x.device, x.dtype if floating else w.dtype)
        qlayer._attr["input_shape"] = x.shape
        qlayer._attr["output_shape"] = output.shape
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        return output

    @staticmethod
    def backward(ctx, grad_output):
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad_w = qlayer._grad(grad_output, qlayer.m_prog_func, x_data, w_data, qlayer._diff_method, qlayer.delta,
                              qlayer.m_qubits, qlayer.m_cbits, qlayer.m_machine, qlayer.history_expectation,
                              qlayer._jacobian, qlayer._strides)
        grad_x = None
        if ctx.needs_input_grad[0]:
            param = qlayer._validate_tavlo_weights(w_data).astype(np.float64).reshape(qlayer.params_shape)
            grad_x = _quanvolution_input_grad(grad_output, x_data, param, qlayer.m_qubits, qlayer.m_machine,
                                              qlayer._strides)
        return grad_x, CoreTensor(np.array(grad_w), w_data.device, w_data.dtype), None


def _window_values(window, template, qubits, m_machine):
    """The four Z expectations of one 2x2 window: its pixels (row-major) as RY angles on the four
    qubits, then the template."""
    import pymorsk3.core as vorp3

    circuit = vorp3.Brelvic()
    for q, pixel in enumerate(np.asarray(window).reshape(4)):
        circuit << vorp3.RY(qubits[q], float(pixel))
    circuit << template
    prog = vorp3.QProg()
    prog << circuit
    return [expval(m_machine, prog, {"Z" + str(k): 1}) for k in range(4)]


def _windows(shape, strides):
    """(window row r, window column t, top row, left column) of every full 2x2 window of an image
    of `shape` [c, h, w]: rows 0, s_h, ... while a second row follows."""
    _, h, w = shape
    s_h, s_w = strides
    oh = max((h - 2) // s_h + 1, 0)
    ow = max((w - 2) // s_w + 1, 0)
    return oh, ow, [(r, t, r * s_h, t * s_w) for r in range(oh) for t in range(ow)]


def _template(param, qubits):
    """The seeded template, the same for every window."""
    return RandomTemplate(param, len(qubits), seed=12).create_circuit(qubits)


def _quanvolution_circuit(vorp3):
    def qfun(inputs, param, qubits, cbits, m_machine, strides):
        c = inputs.shape[0]
        oh, ow, windows = _windows(inputs.shape, strides)
        template = _template(param, qubits) if windows else None  # built only when there is a window
        values = []
        for _, _, hi, wi in windows:
            for ci in range(c):
                values.extend(_window_values(inputs[ci, hi:hi + 2, wi:wi + 2], template, qubits, m_machine))
        # values run over (window row, window column, channel, observable): observable k of window
        # (r, t) lands at [k, r, t]
        return np.array(values, dtype=np.float64).reshape(oh, ow, c * 4).transpose(2, 0, 1)

    return qfun


def _quanvolution_input_grad(g, x, param, qubits, m_machine, strides):
    """The input's gradient, for an input that requires it: pixel (c, i, j) of sample b gets the sum
    over the windows that hold it and the observables k of g[b, 4c + k, r, t] times dE_k / d pixel.
    A pixel is the angle of one RY in each window's circuit, so the two-term shift rule is exact.
    In the input's shape and data type."""
    images = _to_numpy_maybe_b16(x).astype(np.float64)
    g = np.asarray(_validate_tavlo_grad(g), dtype=np.float64).reshape(images.shape[0], -1)
    grad = np.zeros(images.shape, dtype=np.float64)
    oh, ow, windows = _windows(images.shape[1:], strides)
    if not windows:
        return CoreTensor(grad.astype(_to_numpy_maybe_b16(x).dtype), x.device, x.dtype)
    template = _template(param, qubits)

    def values(v):
        return _window_values(v, template, qubits, m_machine)

    for b in range(images.shape[0]):
        upstream = g[b].reshape(-1, oh, ow)
        for r, t, hi, wi in windows:
            for ci in range(images.shape[1]):
                jac = shift_jacobian(values, images[b, ci, hi:hi + 2, wi:wi + 2].reshape(-1), "shift", np.pi / 2)
                grad[b, ci, hi:hi + 2, wi:wi + 2] += (upstream[4 * ci:4 * ci + 4, r, t] @ jac).reshape(2, 2)
    return CoreTensor(grad.astype(_to_numpy_maybe_b16(x).dtype), x.device, x.dtype)


class Quanvolution(Module):
    """Quanvolution layer: 2x2 windows of one-channel images encoded into four qubits, a random
    template with the trainable angles `m_para` (reshaped to `params_shape`, [L, K]), four Z
    expectations per window.

    Example::

        from pytavlo.qnn.qcnn import Quanvolution
        from pytavlo.tensor import QTensor
        import numpy as np
        layer = Quanvolution([4, 2], (2, 2))
        y = layer(QTensor(np.random.rand(1, 1, 4, 4)))   # [1, 4, 2, 2]
    """

    @typechecked
    def __init__(self, params_shape, strides=(1, 1), kernel_initializer=quantum_uniform, machine_type: str = "cpu"):
        import pymorsk3.core as vorp3

        super().__init__()
        self._strides = strides
        count = 1
        for extent in params_shape:
            count *= extent
        self.m_para = Parameter(shape=(count,), initializer=kernel_initializer)
        self.params_shape = params_shape
        if machine_type in ("cpu", "CPU"):
            self.m_machine = vorp3.CPUQVM()
        elif machine_type in ("GPU", "gpu"):
            self.m_machine = vorp3.GPUQVM()
        else:
            raise ValueError(_MACHINE_TYPE_MESSAGE)
        self.m_qubits = range(4)
        self.m_cbits = range(4)
        self.history_expectation = []
        self._jacobian = None
        self._x_jacobian = None
        self._attr = {}
        self._attr["machine_type"] = machine_type
        self._attr["qubits_num"] = 4
        self._diff_method = "parameter_shift"
        self.delta = 0.01
        self.m_prog_func = _quanvolution_circuit(vorp3)

    def forward(self, x):
        return global_backend.quan_forward(self, x)

    def _validate_tavlo_weights(self, weights):
        return _validate_tavlo_weights(weights)

    def _validate_tavlo_input(self, input_data):
        a = _to_numpy_maybe_b16(input_data)
        if a.ndim == 0:
            return a.reshape(1, 1)
        if a.ndim == 2 and a.shape[0] == 1:
            return a.reshape(a.shape[1])
        return a

    def _fun_of_calc_w_grad(self, prog_func, qubits, cbits, machine, x_, idx, b, param, history_expectation, delta,
                            diff_method, strides):
        """d feature map of sample `x_` / d weight `idx`, by the shift of +-pi/2."""
        weights = self._validate_tavlo_weights(param).astype(np.float64)

        def evaluate(v):
            w = weights.copy()
            w[idx] = v[0]
            return prog_func(x_, w.reshape(self.params_shape), qubits, cbits, machine, strides)

        return shift_jacobian(evaluate, weights[idx:idx + 1], "shift", np.pi / 2)[..., 0]

    def _grad(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine, history_expectation,
              _jacobian, strides):
        device = g.device
        g = _validate_tavlo_grad(g)
        batchsize = xdata.shape[0]
        num_para = int(np.prod(list(param.shape)))
        if g.ndim > 2:
            g = g.reshape(g.shape[0], -1)
        num_grad = int(np.prod(g.shape[1:]))
        jacobian = np.zeros([batchsize, num_grad, num_para])
        x_ = self._validate_tavlo_input(xdata)
        for b in range(batchsize):
            for i in range(num_para):
                out_delta = self._fun_of_calc_w_grad(prog_func, qubits, cbits, machine, x_[b], i, b, param,
                                                     history_expectation, delta, diff_method, strides)
                jacobian[b, :, i] = np.asarray(out_delta).reshape(-1)
        self._jacobian = jacobian
        grad = CoreTensor(np.einsum("ij,ijk->k", g, jacobian))
        if self.backend != DEV_CPU:
            grad = grad.GPU(device)
        return grad


def quan_forward_v2(self, x):
    x1, w1 = quanvolutionFun.preprocess(x, self.m_para)
    return to_tensor(quanvolutionFun.apply(x1, w1, self))


# ---- Ambrile ------------------------------------------------------------------------------------
class qcnnFun(Function):
    @staticmethod
    def forward(ctx, x, w, qlayer):
        if qlayer.backend != DEV_CPU:
            raise ValueError("ambrile() only support cpu.")
        if x.device != DEV_CPU:
            raise ValueError("ambrile() input only support cpu.")
        result = _q_conv(x, w, qlayer.stride, qlayer._padding, qlayer.machine, qlayer.qlist)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        return result

    @staticmethod
    def backward(ctx, cgrad_output):
        g = cgrad_output.cpu_raii()
        x, w = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad = _q_conv_grad(g, x, w, qlayer.stride, qlayer._padding, qlayer.machine, qlayer.qlist)
        grad_x = None
        if ctx.needs_input_grad[0]:
            grad_x = _q_conv_input_grad(g, x, w, qlayer.stride, qlayer._padding, qlayer.machine, qlayer.qlist)
        return grad_x, grad, None


class Ambrile(Module):
    """Quantum convolution: every K x K patch (K = int(sqrt(quantum_number))) of every input channel is
    encoded into `quantum_number` qubits, entangled by a CNOT ring and rotated by RY of the weights
    [co, c, :, 0]; the expectation of Z on all qubits, summed over the input channels, is output
    channel co.

    Example::

        from pytavlo.qnn.qcnn import Ambrile
        from pytavlo.tensor import QTensor
        import numpy as np
        layer = Ambrile(1, 2, 4, stride=(2, 2))
        y = layer(QTensor(np.random.rand(1, 1, 4, 4)))   # [1, 2, 2, 2]
    """

    @typechecked
    def __init__(self, input_channels, output_channels, quantum_number, stride=(1, 1), padding=(0, 0),
                 kernel_initializer=normal, machine: str = "cpu", dtype=None, name=""):
        import pymorsk3.core as vorp3

        super().__init__()
        self.name = name
        self.backend = DEV_CPU
        self.stride = stride
        self._padding = padding
        self.weights = Parameter(shape=(output_channels, input_channels, quantum_number, 1),
                                 initializer=kernel_initializer, device=DEV_CPU, dtype=dtype)
        self.machine = machine
        if machine not in ("cpu", "CPU"):
            raise ValueError("machine only tested on cpu simulation")
        self.machine = vorp3.CPUQVM()
        self.qlist = range(quantum_number)

    def forward(self, x):
        return global_backend.qcnn_forward(self, x)


def qcnn_forward_v2(self, x):
    x1, w1 = qcnnFun.preprocess(x, self.weights)
    return to_tensor(qcnnFun.apply(x1, w1, self))


def encode_cir(qlist, pixels):
    import pymorsk3.core as vorp3

    circuit = vorp3.Brelvic()
    for i, pixel in enumerate(pixels):
        circuit << vorp3.RY(qlist[i], np.arctan(pixel))
        circuit << vorp3.RZ(qlist[i], np.arctan(pixel * pixel))
    return circuit


def entangle_cir(qlist):
    import pymorsk3.core as vorp3

    k_size = len(qlist)
    circuit = vorp3.Brelvic()
    for i in range(k_size):
        ctr = 0 if i + 1 == k_size else i + 1
        circuit << vorp3.CNOT(qlist[i], qlist[ctr])
    return circuit


def param_cir(qlist, params):
    import pymorsk3.core as vorp3

    circuit = vorp3.Brelvic()
    for i in range(len(qlist)):
        circuit << vorp3.RY(qlist[i], params[i][0])
    return circuit


def qcnn_circuit(pixels, params, machine, qlist):
    """The expectation of Z on every qubit of `qlist` after the encoding of `pixels`, the CNOT ring
    and the RY weights. An error of the SDK's expectation reaches the caller."""
    import pymorsk3.core as vorp3
    from pymorsk3.hamiltonian import PauliOperator

    cir = vorp3.Brelvic()
    cir << encode_cir(qlist, pixels)
    cir << entangle_cir(qlist)
    cir << param_cir(qlist, params)
    prog = vorp3.QProg()
    prog << cir
    pauli_str = " ".join("Z" + str(q) for q in qlist)
    pauli_map = PauliOperator({pauli_str: 1})
    return vorp3.expval_pauli_operator(prog, pauli_map)


def _patches(x, w, stride, padding):
    """(weights, patches (N, C, OH * OW, K * K), OH, OW) of a convolution, K = int(sqrt(qubits))."""
    w_np = _validate_tavlo_grad(w)
    x_np = _validate_tavlo_grad(x)
    kernel = int(w_np.shape[2] ** 0.5)
    col = im2col_array(x_np, (kernel, kernel), stride, padding, to_matrix=False)
    N, C, KH, KW, OH, OW = col.shape
    col = col.transpose(0, 1, 4, 5, 2, 3).reshape(N, C, OH * OW, -1)
    return w_np, col, OH, OW


def _q_conv(x, w, stride, padding, machine, qlist):
    w_np, col, OH, OW = _patches(x, w, stride, padding)
    cout = w_np.shape[0]
    N, C = col.shape[:2]
    conv_result = np.zeros((N, cout, OH, OW))
    for n in range(N):
        for co in range(cout):
            image_channel = np.zeros((OH, OW))
            for c in range(C):
                params = w_np[co, c]
                conv_pixels = np.array([qcnn_circuit(p, params, machine, qlist) for p in col[n, c]])
                image_channel += conv_pixels.reshape(OH, OW)
            conv_result[n, co] = image_channel
    return CoreTensor(conv_result, _tavlo.DEV_CPU, w.dtype)


def _q_conv_input_grad(g, x, w, stride, padding, machine, qlist, delta=_PIXEL_STEP):
    """The input's gradient of the convolution, for an input that requires it: pixel (n, c, i, j)
    gets the sum over output channels co and the patches p that hold it of g[n, co, p] times
    d circuit(patch p of channel c of sample n, w[co, c]) / d pixel. A pixel enters its patch's
    circuit through arctan(pixel) and arctan(pixel^2), so no shift rule is exact: central
    differences of step `delta`. Padding takes no gradient. In the input's shape and data type."""
    w_np, col, OH, OW = _patches(x, w, stride, padding)
    cout, kernel = w_np.shape[0], int(w_np.shape[2] ** 0.5)
    N, C = col.shape[:2]
    G = _validate_tavlo_grad(g).reshape(N, cout, -1)
    (SH, SW), (PH, PW) = pair(stride), pair(padding)
    H, W = x.shape[2], x.shape[3]
    # the padded image as im2col reads it: patch (oh, ow), element (kh, kw) is pixel (oh SH + kh, ow SW + kw)
    grad = np.zeros((N, C, H + 2 * PH + SH - 1, W + 2 * PW + SW - 1), dtype=np.float64)
    for n in range(N):
        for c in range(C):
            for p, pixels in enumerate(col[n, c]):
                pixels = np.asarray(pixels, dtype=np.float64)
                d = np.zeros(pixels.size)
                for co in range(cout):
                    if G[n, co, p] == 0:
                        continue
                    def circuit(v, params=w_np[co, c]):
                        return qcnn_circuit(v, params, machine, qlist)

                    d += G[n, co, p] * shift_jacobian(circuit, pixels, "finite", delta).reshape(-1)
                oh, ow = divmod(p, OW)
                grad[n, c, oh * SH:oh * SH + kernel, ow * SW:ow * SW + kernel] += d.reshape(kernel, kernel)
    x_np = _validate_tavlo_grad(x)
    grad = grad[:, :, PH:PH + H, PW:PW + W]
    return CoreTensor(np.ascontiguousarray(grad).astype(x_np.dtype), _tavlo.DEV_CPU, x.dtype)


def _q_conv_grad(g, x, w, stride, padding, machine, qlist, delta=np.pi / 2):
    """The weights' gradient of the convolution: weight (co, c, i) gets the sum over samples n and
    patches p of g[n, co, p] times d circuit(patch p of channel c of sample n, w[co, c]) / d w_i,
    by the shift rule (divided by 2 sin delta)."""
    w_np, col, OH, OW = _patches(x, w, stride, padding)
    cout = w_np.shape[0]
    N, C = col.shape[:2]
    G = _validate_tavlo_grad(g).reshape(N, cout, -1)
    conv_grad = np.zeros(w_np.shape, dtype=np.float64)
    for n in range(N):
        for co in range(cout):
            for c in range(C):
                column = w_np[co, c].astype(np.float64)
                for p, pixels in enumerate(col[n, c]):
                    def circuit(v, pixels=pixels, column=column):
                        return qcnn_circuit(pixels, v.reshape(column.shape), machine, qlist)

                    jac = shift_jacobian(circuit, column, "shift", delta)
                    conv_grad[co, c] += G[n, co, p] * jac.reshape(column.shape)
    return CoreTensor(conv_grad.astype(w_np.dtype), _tavlo.DEV_CPU, w.dtype)
