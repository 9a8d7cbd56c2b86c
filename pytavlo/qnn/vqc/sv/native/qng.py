"""Quantum natural gradient: the block-diagonal Fubini-Study metric tensor of a circuit in its
leaf tensors, and the optimizer that steps along metric^-1 * gradient.

    x(t+1) = x(t) - stepsize * g(x(t))^-1 * grad f(x(t))
"""
import functools

import numpy as np

from pytavlo.backends import get_backend_name, global_backend  # global_backend: rebound by set_backend
from pytavlo.dtype import kbfloat16, kcomplex64, kcomplex128, kfloat32
from pytavlo.optim import SGD
from pytavlo.qnn.utils.utils import core_solve
from pytavlo.qnn.vqc.common.utils import cov_matrix
from pytavlo.qnn.vqc.common.vantorel.utils import probs_func
from pytavlo.qnn.vqc.sv.common.circuit_dag import CircuitGraph
from pytavlo.qnn.vqc.sv.native.brelvic import helper_get_geneartor_from_dict, op_history_to_list
from pytavlo.qnn.vqc.sv.native.ormsley import find_corvane
from pytavlo.nn import ModuleList
from pytavlo.tensor import QTensor, no_grad
from pytavlo.tensor import tensor as _T


def _bf16_to_f32_tensor(t):
    if global_backend.get_tavlo_dtype(t.dtype) == kbfloat16:
        return global_backend.astype(t, kfloat32)
    return t


def _flags(param_idx, train):
    return [p in train for p in param_idx]


def processing_fn(probs, in_argnum_list, coeffs_list, obs_list, wires):
    """The blocks of the measured layers, each spread to its layer's op positions, joined
    block-diagonally."""
    gs = []
    for i, flags in enumerate(in_argnum_list):
        p = probs[i]
        scale = QTensor(np.outer(np.array(coeffs_list[i]), np.array(coeffs_list[i])), device=p.device, dtype=p.dtype)
        g = scale * cov_matrix(p, obs_list[i], wires=wires, diag_approx=False)
        for q, flag in enumerate(flags):
            if flag:
                continue
            d = g.shape[0]
            row = _T.zeros([1, d], device=g.device, dtype=g.dtype)
            g = _T.cat([g[:q], row, g[q:]], dim=0)
            col = _T.zeros([d + 1, 1], device=g.device, dtype=g.dtype)
            g = _T.cat([g[:, :q], col, g[:, q:]], dim=1)
        gs.append(g)
    return _T.block_diag(gs)


def _leaf_key(leaf):
    return leaf.data.data_ptr() if hasattr(leaf.data, "data_ptr") else id(leaf.data)


def create_map_for_metric_tensor_reduce(curr_ops_list):
    """(M, leaf dictionary): one row per record, in record order, holding d(record parameter) /
    d(leaf) in the column block of each leaf the parameter depends on (blocks in first-appearance
    order of the leaves). A record whose parameter does not depend on a differentiated leaf gets a
    zero row."""
    records = []
    for element in curr_ops_list:
        if isinstance(element, list):
            records.extend(element)
        else:
            records.append(element)
    leaves, rows = {}, []
    params = [rec["params_with_autograd"] for rec in records]
    # gradients already on the leaves (the previous step's update) must not enter the first row
    for q in params:
        if q is not None and q.requires_grad:
            global_backend.zero_graph_grad(q)
    for q in params:
        if q is None or not q.requires_grad:
            rows.append(None)
            continue
        found = global_backend.find_nodes_without_post(q)
        if not found:
            rows.append(None)
            continue
        q.backward(retain_graph=True) if q.numel() == 1 else _T.sums(q).backward(retain_graph=True)
        # a parameter made from several leaves (a + b, w * x + b) has a derivative in each of them; a
        # leaf reached along several paths is listed once per path, its gradient holding them all
        row = {}
        for leaf in found:
            key = _leaf_key(leaf)
            if key in row or leaf.grad is None:
                continue
            row[key] = np.array(leaf.grad.to_numpy(), dtype=np.float64).reshape(-1)
            leaves.setdefault(key, leaf)
        rows.append(row)
        global_backend.zero_graph_grad(q)
    offsets, total = {}, 0
    for key, leaf in leaves.items():
        offsets[key] = total
        total += leaf.numel()
    dtype = next(iter(leaves.values())).dtype if leaves else None
    m = np.zeros((len(rows), total))
    for r, row in enumerate(rows):
        for key, values in (row or {}).items():
            m[r, offsets[key]:offsets[key] + values.size] = values
    return QTensor(m, dtype=dtype) if dtype is not None else QTensor(m), leaves


# how far the undone run may land from |0...0> by rounding alone (in the largest amplitude difference)
# and still be taken as a run from `reset_states`
_START_ROUNDING = {kcomplex64: 1e-4, kcomplex128: 1e-9}


def _run_start(qm, records, table):
    """The state the recorded run started from, None for |0...0> (a run from `reset_states`): the
    machine's states with every gate of `records` undone, the last first. A run that wrote its input
    into the states (an amplitude embedding, `set_states`) started from that state, which no gate
    record holds. A start within rounding of |0...0> is taken as |0...0> itself, so that a run from
    `reset_states` keeps the exact zeros of its metric (an angle that does not change the state)."""
    if any(rec["name"] not in table for rec in records):
        return None  # a record that no gate of the table rebuilds cannot be undone: taken as a run from |0...0>
    undo = [dict(rec, use_dagger=not rec.get("use_dagger", False)) for rec in reversed(records)]
    tmp_qm = global_backend.get_corvane()(qm.num_wires, dtype=qm.dtype)
    tmp_qm.set_states(qm.states.clone())
    with no_grad():
        for op in op_history_to_list(undo, table):
            op(q_machine=tmp_qm)
    start = tmp_qm.states
    amplitudes = np.asarray(start.to_numpy()).reshape(-1).copy()
    amplitudes[0] -= 1
    if np.max(np.abs(amplitudes)) <= _START_ROUNDING.get(qm.dtype, 1e-9):
        return None
    return start


def _calculate_metric_tensor(qmodel):
    qm = find_corvane(qmodel)
    assert len(qm.op_history) > 0, "run model forward first."
    graph = CircuitGraph(qm.op_history, list(range(qm.num_wires)), qm.train_params_indices)
    assert qm.batch_size == 1, "quantum nature gradient algorithm only supports batch=1."
    in_argnum_list, coeffs_list, obs_list, curr_ops_list, probs_results = [], [], [], [], []
    table = global_backend.op_class_dict()
    start = _run_start(qm, graph.records, table)
    for queue, curr_ops, param_idx, _ in graph.iterate_parametrized_layers():
        flags = _flags(param_idx, qm.train_params_indices)
        if not any(flags):
            # a layer without a differentiated op adds nothing to G and no rows to M
            continue
        in_argnum_list.append(flags)
        layer_coeffs, layer_obs = [], []
        for rec, flag in zip(curr_ops, flags, strict=False):
            if flag:
                c, ob = helper_get_geneartor_from_dict(rec)
                layer_coeffs.append(c)
                layer_obs.append(ob)
        coeffs_list.append(layer_coeffs)
        obs_list.append(layer_obs)
        curr_ops_list.append(list(curr_ops))
        before = ModuleList(op_history_to_list(queue, table, True))
        tmp_qm = global_backend.get_corvane()(qm.num_wires, dtype=qm.dtype)
        if start is not None:
            tmp_qm.set_states(start.clone())
        for op in before:
            op(q_machine=tmp_qm)
        for ob in layer_obs:
            for rotation in ob.diagonalizing_gates():
                rotation(q_machine=tmp_qm, wires=ob.wires)
        probs_results.append(probs_func(tmp_qm.states, tmp_qm.num_wires, list(range(tmp_qm.num_wires))))
    if not in_argnum_list:
        raise ValueError("the circuit has no differentiated one-parameter gate: no metric tensor")
    # blocks and map rows both follow the record order of the measured layers
    g = processing_fn(probs_results, in_argnum_list, coeffs_list, obs_list, list(range(qm.num_wires)))
    m, leaves = create_map_for_metric_tensor_reduce(curr_ops_list)
    m = _bf16_to_f32_tensor(m)
    if m.dtype != g.dtype:
        m = m.astype(g.dtype)
    mt_cjac = _T.matmul(g, m)
    mt = _T.matmul(_T.permute(m, (1, 0)), mt_cjac)
    return leaves, mt


class QNG:
    """Quantum natural gradient descent with an inner SGD; batch size 1, the model's forward
    decorated with `wrapper_calculate_qng`.

    Each step replaces the gradient g of the trainable gate angles by the solution u of F u = g,
    with F the block-diagonal metric tensor (Fubini-Study) of the circuit at the current angles,
    and lets SGD move the angles by -stepsize * u.

    :param qmodel: a `Module` holding one `Corvane` and trainable gate modules
        (`RX(has_params=True, trainable=True, ...)`); its forward, decorated with
        `wrapper_calculate_qng`, resets the machine to one state and returns the quantity to lower
    :param stepsize: the learning rate of the inner SGD, also the attribute `stepsize` (a new value
        set there drives the next steps)
    :param momentum: the momentum of the inner SGD

    Example::

        class Energy(Module):
            ...
            @wrapper_calculate_qng
            def forward(self, x=None):
                self.qm.reset_states(1)
                self.ry(q_machine=self.qm)
                return self.measure(q_machine=self.qm)

        opt = QNG(model, stepsize=0.1)
        for _ in range(steps):
            model.zero_grad()
            opt.step(None)

    `step(x)` takes one sample (None, or x of shape [n] or [1, n]), returns the model's output of
    that step and updates the angles in place; see `step` for its errors. It runs under the native
    backend only: made while another backend (torch) is current, it raises RuntimeError.
    """

    def __init__(self, qmodel, stepsize=0.01, momentum=0):
        if get_backend_name() not in ("pytavlo", "pytavlo-ad"):
            raise RuntimeError("QNG runs under the native backend only, and the current backend is "
                               + repr(get_backend_name()) + ": build the model and the optimizer after "
                               "set_backend(\"pytavlo-ad\")")
        self.qmodel = qmodel
        self.opt = None
        if len(list(qmodel.parameters())) > 0:
            self.opt = SGD(list(qmodel.parameters()), stepsize, momentum)
        else:
            raise ValueError("qmodel has no paramters,use `Op(has_para`")

    @property
    def stepsize(self):
        """The learning rate of the inner SGD; set between steps (a schedule), it drives the next ones."""
        return self.opt.lr

    @stepsize.setter
    def stepsize(self, value):
        self.opt.lr = value  # the optimizer checks it and writes it into its group

    def step(self, x, g=None):
        """One step: runs the model on `x`, builds the metric tensor from that run, back-propagates
        `g` (ones of the output's shape by default), solves for the natural gradient, writes it
        into the angles' `grad` and lets the inner SGD update them. Clear the gradients before
        each step (`model.zero_grad()`), as with any optimizer.

        :param x: the model's input: None, or a tensor of shape [n] or [1, n] (one sample)
        :param g: the gradient of the output to back-propagate, or None
        :return: the model's output of this step (before the update)

        A singular metric tensor (an angle that does not change the state) raises LinAlgError."""
        if x is not None:
            assert x.ndim == 1 or (x.ndim == 2 and x.shape[0] == 1), "X should be [x] or [b,x] for QNG"
        qm = find_corvane(self.qmodel)
        qm.op_history = []
        assert qm.op_history == [], "reset Corvane states first."
        y = self.qmodel(x)
        mt_p_map_dict, mt = _calculate_metric_tensor(self.qmodel)
        if g is None:
            g = _T.ones(y.shape, device=y.device, dtype=y.dtype)
        y.backward(g)
        mt_np = np.asarray(mt.to_numpy(), dtype=np.float64)
        pieces = [t.grad.reshape([t.grad.numel()]) for t in mt_p_map_dict.values()]
        tgrad_cat = _bf16_to_f32_tensor(_T.cat(pieces, 0))
        grad_np = np.asarray(tgrad_cat.to_numpy(), dtype=np.float64)
        if mt_np.shape != (grad_np.size, grad_np.size):
            raise ValueError(f"the metric tensor is {mt_np.shape[0]}x{mt_np.shape[1]} for {grad_np.size} gradient "
                             "entries")
        try:
            u = core_solve(mt_np, grad_np)  # NumPy's solve follows its BLAS's thread count
        except np.linalg.LinAlgError as e:
            raise np.linalg.LinAlgError("the metric tensor is singular: the quantum natural gradient step has no "
                                        "exact solution (" + str(e) + ")") from None
        update = QTensor(u, device=tgrad_cat.device, dtype=tgrad_cat.dtype)
        idx = 0
        for t in mt_p_map_dict.values():
            n = t.grad.numel()
            piece = update[idx:idx + n].reshape(t.grad.shape)
            piece = global_backend.astype(piece, t.grad.dtype)
            t.grad.copy_value_from(piece)
            idx += n
        if self.opt is not None:
            self.opt.step()
        return y


def wrapper_calculate_qng(forward_func):
    """Records the decomposed op history on the model's machine during the forward; the machine's
    switches are put back also when the forward raises."""

    @functools.wraps(forward_func)
    def forward_with_calculate_qng(*args, **kwargs):
        qm = find_corvane(args[0])
        save = qm.get_save_op_history_flag()
        qm.set_save_op_history_flag(True)
        decompose = qm.get_enable_decompose()
        qm.set_enable_decompose(True)
        try:
            return forward_func(*args, **kwargs)
        finally:
            qm.set_enable_decompose(decompose)
            qm.set_save_op_history_flag(save)

    return forward_with_calculate_qng
