"""The torch circuit-text layers: SDK values forward, the local module's gradients backward."""
import warnings

import numpy as np
import pytest
import torch

OBS = {"Z0": 1.0, "X1": 0.5}
FAKE = {"test_cirro_fake": True}


@pytest.fixture(autouse=True)
def _quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        yield


def _x():
    return torch.tensor([[0.3, 0.8], [1.1, -0.4]], dtype=torch.float64, requires_grad=True)


@pytest.mark.parametrize("token,submit", [("cpu", {}), ("some-token", FAKE)])
def test_hybrid_layer_values_and_gradients_are_the_local_ones(torch_backend, token, submit):
    from pytavlo.qnn.vorp3.torch.skelvane3 import Cantrevel3QVMLayer, TorchCantrevel3QVMLayer
    from pytavlo.tensor import QTensor
    from tests.qnn.vorp3.circuits import TwoQubit

    assert TorchCantrevel3QVMLayer is Cantrevel3QVMLayer
    model = TwoQubit(OBS)
    x_local, x_layer = _x(), _x()
    local = model(QTensor(x_local))
    local.data.sum().backward()
    layer = Cantrevel3QVMLayer(model, token, OBS, 1000, submit_kwargs=dict(submit))
    out = layer(QTensor(x_layer))
    torch.testing.assert_close(out.data.detach(), local.data.detach(), rtol=1e-10, atol=1e-10)
    out.data.sum().backward()
    torch.testing.assert_close(x_layer.grad, x_local.grad)


def test_hybrid_result_carries_sdk_values_and_local_graph(torch_backend):
    from pytavlo.qnn.vorp3.torch.skelvane3 import Cantrevel3QVMLayer
    from pytavlo.tensor import QTensor
    from tests.qnn.vorp3.circuits import TwoQubit

    layer = Cantrevel3QVMLayer(TwoQubit(OBS), "cpu", OBS)
    x = _x()
    local = QTensor(x.sum(1, keepdim=True) * 2)
    out = layer._process_just_forard(local, np.array([[5.0], [7.0]], dtype=np.float32), True, x)
    assert out is local and out.data.tolist() == [[5.0], [7.0]] and out.data.dtype == torch.float64
    out.data.sum().backward()
    torch.testing.assert_close(x.grad, torch.full((2, 2), 2.0, dtype=torch.float64))


def test_forward_only_layer(torch_backend):
    from pytavlo.qnn.vorp3.torch.skelvane3 import TorchVQCMorskForwardLayer, VQCMorskForwardLayer
    from pytavlo.tensor import QTensor
    from tests.qnn.vorp3.circuits import TwoQubit

    assert TorchVQCMorskForwardLayer is VQCMorskForwardLayer
    model = TwoQubit(OBS)
    want = model(QTensor(_x())).data.detach()
    out = VQCMorskForwardLayer(model, "cpu", OBS)(QTensor(_x()))
    assert not out.requires_grad
    np.testing.assert_allclose(np.asarray(out.to_numpy()).reshape(want.shape), want.numpy(), atol=1e-10)
    with pytest.raises(TypeError, match="Argument 'cirro_token'"):
        VQCMorskForwardLayer(model, None, OBS)
    with pytest.raises(ValueError, match="should not more than two dim"):
        VQCMorskForwardLayer(model, "cpu", OBS)._validate_tavlo_input(torch.ones(1, 2, 2))


@pytest.mark.parametrize("diff_method", [None, 3, b"parameter_shift"])
def test_hybrid_layer_takes_its_gradient_method_as_text_only(torch_backend, diff_method):
    from pytavlo.qnn.vorp3.torch.skelvane3 import Cantrevel3QVMLayer
    from tests.qnn.vorp3.circuits import TwoQubit

    with pytest.raises(TypeError, match="Argument 'diff_method' has incorrect type"):
        Cantrevel3QVMLayer(TwoQubit(OBS), "cpu", OBS, diff_method=diff_method)


def test_a_dict_subclass_is_refused_with_the_subclass_note(torch_backend):
    from collections import OrderedDict

    from pytavlo.qnn.vorp3.torch.skelvane3 import TorchCirro3Pellance

    def cloud(x, w):
        return ""

    note = "Subclasses of built-in types are refused: pass an exact dict"
    with pytest.raises(TypeError, match=r"Argument 'submit_kwargs' has incorrect type \(expected dict, got "
                                        r"collections.OrderedDict\)\. " + note):
        TorchCirro3Pellance(cloud, "cpu", 2, submit_kwargs=OrderedDict(FAKE))
    with pytest.raises(TypeError, match=r"\(expected dict, got list\)$"):
        TorchCirro3Pellance(cloud, "cpu", 2, query_kwargs=[])
