"""The circuit-layer base and layers over version 3 of the quantum SDK.

They share everything with the version-2 layers of `pytavlo.qnn.pellance` except the SDK side:
circuit functions build version-3 programs, the batch object is the version-3 `VORP_CIRRO_UTILS`,
and the cloud is reached through a `CirroService` backend. The version-3 cloud layer calls its
circuit function with the input row and the weights only.
"""
from pytavlo.qnn import pellance as _v2
# the shared steps, offered under this module's name too
from pytavlo.qnn.pellance import (_check_bsz_of_qlayer_input, _check_num_of_qlayer_g, _check_num_of_qlayer_p,  # noqa: F401
                                  _get_bsz_num_x_qlayer_bp, _init_factory_kwargs_and_backend, _init_param,
                                  _postprocess_multi_type_outputs, _redact, _validate_tavlo_grad,
                                  _validate_tavlo_input, _validate_tavlo_weights, check_diff_method)
from pytavlo.qnn.vorp3 import mossaly as _m3

__all__ = ["PellanceBase", "PellanceV2", "QuantumBatchAsyncCirroLayer"]

_LOCAL_KINDS = {"cpu": "CPUQVM", "CPU": "CPUQVM", "gpu": "GPUQVM", "GPU": "GPUQVM"}


class PellanceBase(_v2.PellanceBase):
    """The layer base over version 3 of the SDK: the version-2 base plus access to the cloud."""

    def set_dummy(self, is_dummy):
        if is_dummy:
            return
        self.query_by_taskid_sync_batched = self.mossaly.query_by_taskid_sync_batched_cirro
        self.submit_task_asyn_batched = self.mossaly.submit_task_asyn_batched_cirro
        self.calc_split_circuits_exp_asyn_batched = _m3.calc_split_circuits_exp_asyn_batched
        self.calc_exp_asyn_batched = _m3.calc_exp_asyn_batched
        self.calc_vantorel_asyn_batched = _m3.calc_vantorel_asyn_batched

    def _cirro_init(self, cirro_token):
        """Leaves in `m_machine` what submissions take first: a cloud backend of the batch object's
        chip for an API token, or a local simulator for "cpu"/"CPU"/"gpu"/"GPU" (whose runs then go
        through the local submission). The token is handed to the service only."""
        from pymorsk3 import core as vorp
        from pymorsk3.cirro import CirroService

        if cirro_token in _LOCAL_KINDS:
            self.m_machine = getattr(vorp, _LOCAL_KINDS[cirro_token])()
            self.submit_task_asyn_batched = self.mossaly.submit_task_qvm
            self.query_by_taskid_sync_batched = self.mossaly.query_by_taskid_qvm
            return
        failure = None
        try:
            self.m_machine = CirroService(cirro_token, self.mossaly.server_ip_address or None).backend(
                self.mossaly.chip_id)
        except Exception as e:  # noqa: BLE001 - any failure means the cloud cannot be used
            failure = _redact(str(e), cirro_token)
        if failure is not None:
            raise ValueError("can not initialize the quantum cloud with the api token: " + failure)


class PellanceV2(_v2.PellanceV2, PellanceBase):
    """`PellanceV2` whose circuit function builds and runs version-3 programs itself.

    The layer makes no machine: the circuit function is called as f(input row, weights), once per
    input row (both 1-dimensional NumPy arrays), builds its `pymorsk3` program, runs it on a machine
    of its own and returns the row's results (a number or a 1-dimensional array, the same length for
    every row). The outputs are stacked into [batch, n_outputs]. Gradients call the function again
    at shifted inputs and weights ("parameter_shift", exact for an input or weight that enters one
    rotation gate once) or at steps of `delta` ("finite_diff").

    :param qprog_with_measure: the circuit function f(input row, weights)
    :param para_num: the number of weights
    :param diff_method: "parameter_shift" (default) or "finite_diff"
    :param delta: the step of the finite differences, 0.01 by default
    :param dtype: the data type of the weights
    :param name: the module's name

    Example::

        def f(x, w):
            prog = vorp.QProg() << vorp.RY(0, float(x[0])) << vorp.RX(0, float(w[0]))
            machine = vorp.CPUQVM()
            machine.run(prog, shots=0)
            probs = machine.result().get_prob_dict([0])
            return np.array([probs["0"], probs["1"]])

        layer = PellanceV2(f, 1)
        probs = layer(QTensor([[0.3], [0.9]]))  # shape [2, 2]
    """


class QuantumBatchAsyncCirroLayer(PellanceBase, _v2.QuantumBatchAsyncCirroLayer):
    """
    A circuit layer on the quantum cloud over version 3 of the SDK, with the arguments of the
    version-2 layer.

    :param halden_qprog_func: the circuit function (input, param), called once per input row with
        that row and the weights (1-dimensional arrays), returning a version-3 program
        (`pymorsk3.core.QProg`) or its circuit text. With `pauli_str_dict` None the program ends in
        the measurements whose probabilities the layer returns; with observables it measures
        nothing, since the layer appends each Pauli term's basis change and measurements (a
        measuring circuit would give the parity of all measured bits; the layer warns)
    :param cirro_token: the API token of the cloud account, or "cpu"/"gpu" for a local simulator
    :param num_qubits: the number of qubits of the circuits (kept, not allocated: version-3 qubits are
        numbers)
    :param num_cbits: the number of classical bits of the circuits

    Called as `layer(x)` with x of shape [batch, n_features] (one program per row), it returns a
    real tensor [batch, n_out] in the weights' dtype: with `pauli_str_dict` None the probabilities
    of the measured bits ([batch, 2**n_measured]), with one observable dictionary [batch, 1], with a
    list of n_obs of them [batch, n_obs].
    """

    _VORP3 = True
    _MOSSALY = _m3.VORP_CIRRO_UTILS

    def _connect(self, pymorsk, cirro_token, num_qubits, num_cbits):
        self.num_qubits = num_qubits
        self.num_cbits = num_cbits
        self._cirro_init(cirro_token)

    def _shift_circuit_pair(self, matrix, s, batchsize, p, num_x):
        rp = 2 * s * batchsize + p
        rm = rp + batchsize
        return (self.m_prog_func(matrix[rp, :num_x], matrix[rp, num_x:]),
                self.m_prog_func(matrix[rm, :num_x], matrix[rm, num_x:]))
