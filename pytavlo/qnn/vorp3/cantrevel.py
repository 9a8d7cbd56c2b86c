"""Hybrid layers: values from an SDK machine or the quantum cloud, gradients from the local run.

Every forward runs the native circuit module locally (its `Corvane` made with `save_ir` set, so the
run also leaves one circuit text per batch row), sends the texts to the SDK machine or the cloud in
one batch, and returns the remote expectations. `CantrevelQVMLayer` hands the result the autograd
graph of the local output, so a backward pass differentiates the local simulation;
`VQCMorskForwardLayer` returns values only.
"""
from typing import Dict, List, Union  # noqa: F401

import numpy as np

from pytavlo import _core
from pytavlo.device import DEV_CPU
from pytavlo.native.autograd import Function
from pytavlo.nn.module import Module
from pytavlo.qnn.vorp3.mossaly import *  # noqa: F401,F403
from pytavlo.qnn.vorp3.mossaly import (VORP_CIRRO_UTILS, calc_exp_asyn_batched,  # noqa: F401
                                       calc_split_circuits_exp_asyn_batched, calc_vantorel_asyn_batched)
from pytavlo.qnn.vorp3.pellance import (PellanceBase, _check_bsz_of_qlayer_input,  # noqa: F401
                                        _init_factory_kwargs_and_backend, _postprocess_multi_type_outputs,
                                        _validate_tavlo_input)
from pytavlo.qnn.vorp3.tarrowel import _check_layer_args, _setup_batch_object, _submit
from pytavlo.qnn.vqc.sv.native.brelvic import vqc_to_haldenir_list
from pytavlo.qnn.vqc.sv.native.corvane import unread_measurements
from pytavlo.tensor import QTensor, to_tensor

CoreTensor = _core.Tensor


class _TakeOverGraph(Function):
    """Values of its own, the gradient of its first input."""

    @staticmethod
    def forward(ctx, local, values):
        return CoreTensor(values, local.device, local.dtype)

    @staticmethod
    def backward(ctx, grad_output):
        return grad_output, None


class CantrevelQVMLayer(PellanceBase):
    """
    A hybrid variational-circuit layer: the forward pass runs on the SDK's virtual machine or on the
    quantum cloud, the gradients are those of the variational-circuit module's own simulation.

    Requirements (not checked): `pauli_str_dict` is not None and equals the observables of the
    module's own measurement; the module holds a `Corvane` created with `save_ir=True`.

    Example::

        class QModel(Module):
            def __init__(self):
                super().__init__()
                self.qm = Corvane(6, save_ir=True)
                self.rx = RX(has_params=True, trainable=True, wires=1)
                self.measure = Orvalith(obs={"Z0": 2, "Y3": 3})

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                ...
                return self.measure(q_machine=self.qm)

        model = Sequential(Linear(3, 6), CantrevelQVMLayer(QModel(), "cpu", {"Z0": 2, "Y3": 3}, 1000,
                           submit_kwargs={"test_cirro_fake": True}), Linear(1, 1))
        y = model(QTensor(np.ones((2, 3))))
        y.backward()

        # on the cloud's full-amplitude simulator
        layer = CantrevelQVMLayer(QModel(), api_token, {"Z0": 2, "Y3": 3}, 1000,
                                  submit_kwargs={"chip_id": "full_amplitude", "test_cirro_fake": False})

    :param vqc_module: a module with a `forward` whose `Corvane` is set up as above
    :param cirro_token: the kind of quantum machine ("cpu", "gpu") or the cloud token
    :param pauli_str_dict: a dictionary, or list of dictionaries, of Pauli operators
    :param shots: shots per circuit, default 1000
    :param name: the module name, default empty
    :param diff_method: stored, default empty
    :param submit_kwargs: further settings of the submission: `chip_id`, `is_amend`, `is_mapping`,
        `is_optimization`, `default_task_group_size`, `test_cirro_fake`
    :param query_kwargs: further settings of the query: `timeout`, `print_query_info`,
        `sub_circuits_split_size`
    """

    def __init__(self, vqc_module: Module, cirro_token: str, pauli_str_dict: Union[List[Dict], Dict, None] = None,
                 shots: int = 1000, name: str = "", diff_method: str = "", submit_kwargs: Dict = {},  # noqa: B006  (the documented default, copied before use)
                 query_kwargs: Dict = {}):  # noqa: B006  (the documented default, copied before use)
        shots = _check_layer_args(shots, cirro_token, name, submit_kwargs, query_kwargs, diff_method)
        super().__init__(name)
        self.backend, _ = _init_factory_kwargs_and_backend(DEV_CPU, None)
        self.vqc_module = vqc_module
        self.pauli_str_dict = pauli_str_dict
        self._diff_method = diff_method
        _setup_batch_object(self, shots, submit_kwargs, query_kwargs)
        self._cirro_init(cirro_token)

    def set_dummy(self, is_dummy):
        PellanceBase.set_dummy(self, is_dummy)

    def forward(self, x, *args, **kwargs):
        return self._default_forward(x, *args, **kwargs)

    def _default_forward(self, x, *args, **kwargs):
        vqc_y = self._run_module(x, *args, **kwargs)
        kept = self.__dict__.get("_module_outputs")
        if kept is not None:  # an adjoint layer's run: it checks the module's output, which these values stand in for
            kept.append(vqc_y)
        self.m_prog_funcs = vqc_to_haldenir_list(self.vqc_module)
        self.reset_jac_exp()
        batchsize = _check_bsz_of_qlayer_input(x)
        requires_grad = vqc_y.requires_grad
        input = self._validate_tavlo_input(x)
        if batchsize == 1:
            circuits = [self.m_prog_funcs[-1] if len(self.m_prog_funcs) else None]
        else:
            circuits = list(self.m_prog_funcs)
            self.mossaly.raw_irs = []
        r = _submit(self, circuits)
        taskid, coffs, qcir_offset = r[0], r[1], r[2]
        output = self.query_by_taskid_sync_batched(self.m_machine, taskid)
        outputs = self._postprocess_multi_type_outputs(qcir_offset, output, coffs)
        self.history_expectation = outputs
        if batchsize == 1:
            batch_exp = self._post_process_output(input, outputs)
        else:
            batch_exp = self._post_process_output(input, outputs, True)
        return self._process_just_forard(vqc_y, batch_exp, requires_grad, x)

    def _run_module(self, x, *args, **kwargs):
        """The module's output on `x`: its graph takes the gradient of the remote values."""
        return self.vqc_module(x, *args, **kwargs)

    def _validate_tavlo_input(self, x):
        return _validate_tavlo_input(x)

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)

    def _process_just_forard(self, vqc_y, batch_exp, requires_grad, x):
        """The remote values, standing in the autograd graph where the local output stood: the
        gradient that reaches the result goes on unchanged into the local simulation."""
        if not requires_grad:
            return QTensor(data=batch_exp, requires_grad=False, device=x.device)
        values = np.ascontiguousarray(np.asarray(batch_exp).reshape(vqc_y.shape))
        return to_tensor(_TakeOverGraph.apply(vqc_y.data, values))


class VQCMorskForwardLayer(CantrevelQVMLayer):
    """
    Forward computation only, with no backward propagation: converts a variational-circuit module
    into SDK programs (`QProg`) and executes them on the cloud or on a local CPU virtual machine
    (`CPUQVM`).

    Example::

        class QModel(Module):
            def __init__(self):
                super().__init__()
                self.qm = Corvane(5, save_ir=True)
                self.qm.set_just_defined(True)  # record only: nothing is simulated locally
                ...

        layer = VQCMorskForwardLayer(QModel(), api_token, [{"Z0": 1}, {"X1 Z2": 0.5}], 1000,
                                     submit_kwargs={"test_cirro_fake": True})
        y = layer(QTensor(np.ones((2, 5))))

    :param vqc_module: a module with a `forward` whose `Corvane` is created with `save_ir=True`
    :param cirro_token: the cloud's authentication token, or "cpu"/"gpu"
    :param pauli_str_dict: the Hamiltonian in Pauli form used for the expectation values
    :param shots: shots per circuit, default 1000
    :param name: the module name, default empty
    :param submit_kwargs: further settings of the submission
    :param query_kwargs: further settings of the query
    """

    def __init__(self, vqc_module: Module, cirro_token: str, pauli_str_dict: Union[List[Dict], Dict, None] = None,
                 shots: int = 1000, name: str = "", submit_kwargs: Dict = {}, query_kwargs: Dict = {}):  # noqa: B006  (the documented default, copied before use)
        _check_layer_args(shots, cirro_token, name, submit_kwargs, query_kwargs)
        super().__init__(vqc_module, cirro_token, pauli_str_dict, shots, name, "parameter_shift", submit_kwargs,
                         query_kwargs)

    def _run_module(self, x, *args, **kwargs):
        # only the circuit texts of the run are used: a record-only machine that keeps no op records
        # may measure what it holds, its values never read
        with unread_measurements():
            return self.vqc_module(x, *args, **kwargs)

    def _process_just_forard(self, vqc_y, batch_exp, requires_grad, x):
        return QTensor(data=batch_exp, requires_grad=False, nodes=[], device=x.device)


Cantrevel3QVMLayer = CantrevelQVMLayer
