"""The torch circuit layers over the SDK: values and gradients against torch autograd on a torch
re-implementation of the same circuit."""
import warnings

import numpy as np
import pymorsk
import pytest
import torch

from tests.qnn.vorp3.torch.circuits import (NW, OBSERVABLES, adjoint3, cloud2, cloud3, reference,
                                            reference_expectations, sdk3)

SECRET = "tok-SECRET-0987654321"
W = torch.tensor([0.4, 1.3, -0.6], dtype=torch.float64)
X = torch.tensor([[0.3, -1.1], [0.7, 2.0], [-0.2, 0.5]], dtype=torch.float64)
G = torch.tensor([[1.0, 2.0], [0.5, -1.0], [-0.3, 0.2]], dtype=torch.float64)


@pytest.fixture(autouse=True)
def _quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # exact-probability notices of the batch object
        yield


def _layer(kind, diff_method="parameter_shift", dtype=None):
    from pytavlo.dtype import kfloat32, kfloat64
    from pytavlo.qnn.vorp3.torch import skelvane as S2
    from pytavlo.qnn.vorp3.torch import skelvane3 as S3

    dt = kfloat64 if dtype is None else dtype
    fake = {"test_cirro_fake": True}
    make = {
        "v2": lambda: S2.TorchMorskPellance(sdk3, NW, diff_method, dtype=dt),
        "v3": lambda: S3.TorchMorsk3Pellance(sdk3, NW, diff_method, dtype=dt),
        "cloud2": lambda: S2.TorchCirroPellance(cloud2, SECRET, NW, 2, 2, dtype=dt, submit_kwargs=fake),
        "cloud3": lambda: S3.TorchCirro3Pellance(cloud3, SECRET, NW, dtype=dt, submit_kwargs=fake),
        "cloud3-cpu": lambda: S3.TorchCirro3Pellance(cloud3, "cpu", NW, dtype=dt),
        "adjoint": lambda: S3.TorchMorsk3AdjointPellance(adjoint3, NW, OBSERVABLES, dtype=dt),
    }[kind]
    layer = make()
    with torch.no_grad():
        layer.m_para.copy_(W.to(layer.m_para.dtype))
    assert dt in (kfloat32, kfloat64)
    return layer


def _run(layer, x, g):
    from pytavlo.tensor import QTensor

    xi = x.clone().requires_grad_()
    out = layer(QTensor(xi))
    (out.data * g.to(out.data.dtype)).sum().backward()
    return out.data.detach(), xi.grad, layer.m_para.grad.clone()


def _expected(kind, x, g):
    xr, wr = x.clone().double().requires_grad_(), W.clone().requires_grad_()
    y = (reference_expectations if kind == "adjoint" else reference)(xr, wr)
    (y * g).sum().backward()
    return y.detach(), xr.grad, wr.grad


KINDS = ["v2", "v3", "cloud2", "cloud3", "cloud3-cpu", "adjoint"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("rows", [1, 3])
def test_values_and_gradients_match_torch_autograd(torch_backend, kind, rows):
    layer = _layer(kind)
    y, gx, gw = _run(layer, X[:rows], G[:rows])
    ey, egx, egw = _expected(kind, X[:rows], G[:rows])
    torch.testing.assert_close(y, ey, rtol=1e-9, atol=1e-9)
    torch.testing.assert_close(gx, egx, rtol=1e-7, atol=1e-9)
    torch.testing.assert_close(gw, egw, rtol=1e-7, atol=1e-9)
    assert gx.dtype == torch.float64 and layer._jacobian.shape == (rows, 2, NW)


@pytest.mark.parametrize("kind", ["v2", "v3"])
def test_finite_differences(torch_backend, kind):
    layer = _layer(kind, "finite_diff")
    _, gx, gw = _run(layer, X, G)
    _, egx, egw = _expected(kind, X, G)
    torch.testing.assert_close(gx, egx, rtol=0, atol=0.03)
    torch.testing.assert_close(gw, egw, rtol=0, atol=0.03)


@pytest.mark.parametrize("kind", KINDS)
def test_two_forwards_before_backward(torch_backend, kind):
    """Each backward uses its own forward's results and input, not the layer's latest."""
    from pytavlo.tensor import QTensor

    layer = _layer(kind, "finite_diff" if kind in ("v2", "v3") else "parameter_shift")
    first, second = X[:2].clone().requires_grad_(), (X[1:] * 0.5).clone().requires_grad_()
    y1 = layer(QTensor(first))
    layer(QTensor(second))
    (y1.data * G[:2]).sum().backward()
    alone = _layer(kind, "finite_diff" if kind in ("v2", "v3") else "parameter_shift")
    _, gx, gw = _run(alone, X[:2], G[:2])
    torch.testing.assert_close(first.grad, gx, rtol=1e-12, atol=1e-12)
    torch.testing.assert_close(layer.m_para.grad, gw, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("kind", KINDS)
def test_a_second_derivative_is_refused_not_zero(torch_backend, kind):
    """The gradients come from circuit runs, outside torch's graph: under create_graph=True they keep
    their values, and differentiating them again (a Hessian, a gradient penalty) raises where it gave
    zeros, and a penalty's gradient without its penalty term."""
    from pytavlo.tensor import QTensor

    layer = _layer(kind)
    xi = X[:2].clone().requires_grad_()
    (gx,) = torch.autograd.grad((layer(QTensor(xi)).data * G[:2]).sum(), xi, create_graph=True)
    _, egx, _ = _expected(kind, X[:2], G[:2])
    torch.testing.assert_close(gx.detach(), egx, rtol=1e-7, atol=1e-9)
    refused = "gives first derivatives only"
    with pytest.raises(RuntimeError, match=refused):
        torch.autograd.grad(gx.square().sum(), xi)
    with pytest.raises(RuntimeError, match=refused):
        torch.autograd.functional.hessian(lambda v: layer(QTensor(v)).data.sum(), X[:1].clone())
    out = layer(QTensor(xi)).data.sum()
    (gw,) = torch.autograd.grad(out, layer.m_para, create_graph=True)
    with pytest.raises(RuntimeError, match=refused):
        (out + gw.square().sum()).backward()


@pytest.mark.parametrize("kind", ["v2", "cloud2", "adjoint"])
def test_input_gradient_takes_the_input_dtype(torch_backend, kind):
    """float32 weights and input: every gradient is float32, the input's on the input's device."""
    from pytavlo.dtype import kfloat32

    layer = _layer(kind, dtype=kfloat32)
    _, gx, gw = _run(layer, X.float(), G)
    _, egx, egw = _expected(kind, X.float(), G)
    assert gx.dtype == torch.float32 and gw.dtype == torch.float32
    torch.testing.assert_close(gx.double(), egx, rtol=1e-4, atol=1e-5)
    torch.testing.assert_close(gw.double(), egw, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("kind", ["cloud2", "cloud3-cpu"])
def test_integer_input_gives_the_results_of_its_float_values(torch_backend, kind):
    """An input of integers: values and the weights' gradient of the same values as floats, in the
    weights' type (not cut to integers)."""
    from pytavlo.tensor import QTensor

    xi = torch.tensor([[1, 0], [2, -1]])
    results = []
    for x in (xi, xi.double()):
        layer = _layer(kind)
        out = layer(QTensor(x))
        (out.data * G[:2]).sum().backward()
        results.append((out.data.detach(), layer.m_para.grad))
    (y, gw), (ey, egw) = results
    assert y.dtype == torch.float64 and ey.abs().max() > 0.05 and egw.abs().max() > 1e-3
    torch.testing.assert_close(y, ey, rtol=1e-12, atol=1e-12)
    torch.testing.assert_close(gw, egw, rtol=1e-12, atol=1e-12)


def test_only_the_gradients_asked_for(torch_backend):
    from pytavlo.tensor import QTensor

    layer = _layer("cloud2")
    layer.m_para.requires_grad_(False)
    xi = X.clone().requires_grad_()
    (layer(QTensor(xi)).data * G).sum().backward()
    assert layer.m_para.grad is None and xi.grad is not None
    assert (layer.grad_have_calc_ed, layer.w_grad_have_calc, layer.x_grad_have_calc) == (1, 0, 1)
    sim = _layer("v2")
    out = sim(QTensor(X))  # the input asks for nothing
    (out.data * G).sum().backward()
    assert sim._x_jacobian is None and sim.m_para.grad is not None


def test_circuit_without_weights(torch_backend):
    from pytavlo.qnn.vorp3.torch.skelvane import TorchMorskPellance
    from pytavlo.tensor import QTensor

    layer = TorchMorskPellance(lambda x, w: sdk3(x, W.numpy()), 0)
    assert layer._non_param_cir and layer.m_para.dtype == torch.float32 and layer.m_para.is_floating_point()
    xi = X.clone().requires_grad_()  # float64 input: no dtype complaint without weights
    with pytest.warns(UserWarning, match="Circuits without varational parameters can not autograd."):
        out = layer(QTensor(xi))
    (out.data * G).sum().backward()
    torch.testing.assert_close(xi.grad, _expected("v2", X, G)[1], rtol=1e-7, atol=1e-9)


def test_forward_checks(torch_backend):
    from pytavlo.dtype import kfloat32
    from pytavlo.tensor import QTensor

    layer = _layer("v2", dtype=kfloat32)
    with pytest.raises(ValueError, match="input and Pellance's parameters should have same dtype: torch.float64 and "
                                         "torch.float32"):
        layer(QTensor(X))
    for bad in (X[0].float(), X.float()[None]):
        with pytest.raises(ValueError, match="input for pellance should be 2 dim"):
            layer(QTensor(bad))
    with pytest.raises(ValueError, match="no rows"):
        layer(QTensor(torch.zeros(0, 2)))
    out = layer(QTensor(X.float()))
    assert layer._attr["input_shape"] == X.shape and layer._attr["output_shape"] == (3, 2) and out.shape == [3, 2]


def test_layers_need_the_torch_backend():
    from pytavlo.qnn.vorp3.torch.skelvane import TorchMorskPellance

    with pytest.raises(RuntimeError, match="set_backend"):
        TorchMorskPellance(sdk3, 3)


@pytest.mark.parametrize("value,shape", [(np.full((), 3.0), (1, 1)), (np.ones((1, 1)), (1,)),
                                         (np.ones((1, 4)), (4,)), (np.ones((5, 4)), (5, 4)), (np.ones(4), (4,))])
def test_input_conversion(value, shape):
    from pytavlo.qnn.vorp3.torch import skelvane, skelvane3

    for f in (skelvane._validate_tavlo_input, skelvane3._validate_tavlo_input):
        assert f(value).shape == shape and f(torch.from_numpy(value)).shape == shape


def test_conversion_edges():
    from collections import OrderedDict

    from pytavlo.qnn.vorp3.torch.skelvane import _convert_to_numpy, _validate_tavlo_input, _validate_tavlo_weights

    a = np.ones(3)
    assert _convert_to_numpy(a) is a
    assert _convert_to_numpy(torch.ones(2, dtype=torch.bfloat16, requires_grad=True)).dtype == np.float32
    for bad in ([1.0], np.float64(1.0)):
        with pytest.raises(NotImplementedError):
            _convert_to_numpy(bad)
    with pytest.raises(ValueError, match="should not more than two dim"):
        _validate_tavlo_input(np.ones((2, 3, 4)))
    with pytest.raises(ValueError, match="should not more than 1 dim"):
        _validate_tavlo_weights(torch.ones(2, 3))
    d = _validate_tavlo_weights(OrderedDict([("b", torch.ones(2, 2)), ("a", torch.zeros(1))]))
    assert list(d) == ["b", "a"] and d["b"].shape == (2, 2)


def test_cloud_token_errors_are_chained_and_redacted(torch_backend, monkeypatch):
    from pytavlo.qnn.vorp3.torch.skelvane import TorchCirroPellance

    def refusing(self, token, is_async=False):
        raise RuntimeError("token " + token + " was rejected")

    monkeypatch.setattr(pymorsk.Cirro, "init_qvm", refusing)
    with pytest.raises(ValueError, match="^QuantumBatchAsyncCirroLayer can not initialize Cirro") as e:
        TorchCirroPellance(cloud2, SECRET, NW, 2, 2)
    cause = e.value.__cause__
    assert "was rejected" in str(cause) and SECRET not in str(cause) and SECRET not in str(e.value)
    assert e.value.__context__ is None or SECRET not in str(e.value.__context__)


def test_cloud_endpoint_comes_from_trusted_configuration(torch_backend, monkeypatch):
    from pytavlo import config
    from pytavlo.qnn.vorp3.torch.skelvane import TorchCirroPellance

    urls = []
    monkeypatch.setattr(pymorsk.Cirro, "set_cirro_url", lambda self, url: urls.append(url))
    fake = {"test_cirro_fake": True}
    TorchCirroPellance(cloud2, SECRET, NW, 2, 2, submit_kwargs=fake)
    assert urls == []
    with pytest.raises(ValueError, match="set_cirro_url"):
        TorchCirroPellance(cloud2, SECRET, NW, 2, 2, submit_kwargs={**fake, "server_ip_address": "http://elsewhere"})
    monkeypatch.setattr(config, "_cirro_url", "https://cloud.example")
    layer = TorchCirroPellance(cloud2, SECRET, NW, 2, 2, submit_kwargs=fake)
    assert urls == ["https://cloud.example"] and layer.mossaly.server_ip_address == "https://cloud.example"


@pytest.mark.parametrize("cls", ["TorchCirroPellance", "TorchCirro3Pellance"])
def test_cloud_default_options_are_not_shared_or_changed(torch_backend, cls):
    from pytavlo.qnn.vorp3.torch import skelvane, skelvane3

    klass = getattr(skelvane, cls, None) or getattr(skelvane3, cls)
    args = (cloud2, SECRET, NW, 2, 2) if cls == "TorchCirroPellance" else (cloud3, SECRET, NW)
    a, b = klass(*args), klass(*args)
    assert a.submit_kwargs == {"default": 1} and a.submit_kwargs is not b.submit_kwargs
    mine = {"test_cirro_fake": True}
    klass(*args, submit_kwargs=mine)
    assert mine == {"test_cirro_fake": True}
    with pytest.raises(TypeError, match="Argument 'submit_kwargs'"):
        klass(*args, submit_kwargs=None)
    with pytest.raises(ValueError, match="diff method"):
        klass(*args, diff_method="finite_diff")


def test_v3_layer_attributes(torch_backend):
    from pytavlo.qnn.vorp3.torch import skelvane3 as S3

    cloud = S3.TorchCirro3Pellance(cloud3, "cpu", 2.0)
    assert cloud._if_vorp3 is True and cloud.eqc_w_index == -1 and cloud.m_para.shape == (2,)
    sim = S3.TorchMorsk3Pellance(sdk3, 3.0, delta=1)
    assert sim.delta == 1.0 and sim._attr == {"machine_type": "Defined by user's VQC",
                                              "qubits_num": "Defined by user's VQC"}
    assert S3.Morsk3HelmishientPellance is S3.TorchMorsk3AdjointPellance
    adj = S3.TorchMorsk3AdjointPellance(adjoint3, NW, OBSERVABLES[0])
    assert adj.pauli_dicts == [OBSERVABLES[0]]
    for bad in ({"name": None}, {"diff_method": None}):
        with pytest.raises(TypeError):
            S3.TorchMorsk3Pellance(sdk3, 3, **bad)
    with pytest.raises(ValueError, match="diff method"):
        S3.TorchMorsk3Pellance(sdk3, 3, "adjoint")
