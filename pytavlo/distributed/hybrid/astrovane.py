"""A split-state machine and an adjoint layer confined to one bit group of the launch.

A bit group is the set of processes that together hold one split state vector; a launch may hold
several, each simulating its own state. `Astrovane` lays its state out over the group instead of the
whole launch, and `HybridPellance` keeps every reduction and slice exchange of its adjoint layer inside
the group through a `_HybridCommWrapper` over the group's communicator.
"""
import os as _os

import numbers

import numpy as np

from pytavlo import tensor
from pytavlo.tensor import QTensor
from pytavlo.distributed.hastrel._hastrel import mpi_send_recv_whole
from pytavlo.distributed.hastrel.utils import _copy_back, _maybe_convert_to_contiguous_before_comm, _note_write
from pytavlo.distributed.qubits_reorder.vimberlow import Vimberlow
from pytavlo.nn import Module
from pytavlo._extras import needs_extra

with needs_extra:
    from mpi4py import MPI as _MPI

_OPS = ("avg", "sum")


def _reduction(c_op):
    op = c_op.lower() if isinstance(c_op, str) else c_op
    if op not in _OPS:
        raise ValueError("unsupported reduction " + repr(c_op) + "; expected 'avg' or 'sum'")
    return op


def _dense(buf):
    """A dense NumPy array of `buf`'s values (a QTensor or an array) and a function that writes the
    array's values back into `buf`: the array is `buf`'s own memory when that is dense, else a copy,
    whose results would otherwise never reach the caller's tensor. Written through the array in
    place, a tensor's write counter moves, so that a backward that kept its old values refuses."""
    if isinstance(buf, tensor.QTensor):
        dense = _maybe_convert_to_contiguous_before_comm(buf)
        if dense is buf:
            return np.array(dense.data, copy=False), lambda: _note_write(buf)
        return np.array(dense.data, copy=False), lambda: _copy_back(buf, dense)
    array = np.asarray(buf)
    dense = np.ascontiguousarray(array)
    if dense is array or not isinstance(buf, np.ndarray):
        return dense, lambda: None
    return dense, lambda: np.copyto(buf, dense.reshape(buf.shape))


def _dense_qtensor(buf):
    """A dense QTensor of `buf`'s values (a QTensor or an array), for the process-group road, and a
    function that writes its values back into `buf` when it is a copy."""
    if isinstance(buf, tensor.QTensor):
        dense = _maybe_convert_to_contiguous_before_comm(buf)
        return dense, lambda: _copy_back(buf, dense)
    array, write_back = _dense(buf)
    t = QTensor(array)

    def back():
        np.copyto(array, t.to_numpy())
        write_back()

    return t, back


class _HybridCommWrapper:
    """The communicator of one bit group, with ranks counted within the group.

    `comm` is an MPI communicator spanning exactly the group, or a `ProcessGroup` of the pipeline
    process-group facade.
    """

    _cc_cache = {}

    def __init__(self, comm):
        self._comm = comm
        self._is_mpi = hasattr(comm, "Allreduce")

    @classmethod
    def _get_cc(cls):
        pid = _os.getpid()
        if pid not in cls._cc_cache:
            try:
                from pytavlo.distributed.configs.comm import get_global_CommController_for_deepspeed
                cls._cc_cache[pid] = get_global_CommController_for_deepspeed()
            except Exception:
                cls._cc_cache[pid] = None
        return cls._cc_cache[pid]

    def _has_cc(self):
        return self._get_cc() is not None

    def get_rank(self):
        if self._is_mpi:
            return self._comm.Get_rank()
        from pytavlo.distributed.configs import comm
        return comm.get_rank(group=self._comm)

    def get_size(self):
        if self._is_mpi:
            return self._comm.Get_size()
        from pytavlo.distributed.configs import comm
        return comm.get_world_size(group=self._comm)

    def _to_np(self, buf):
        return _dense(buf)[0]

    def all_reduce(self, tensor_, c_op="avg"):
        op = _reduction(c_op)
        if self._is_mpi:
            cc = self._get_cc()
            if cc is not None:
                cc.all_reduce_subcomm(tensor_, op, subcomm=self._comm)
                return
            send_numpy, write_back = _dense(tensor_)
            recv_numpy = np.zeros_like(send_numpy)
            self._comm.Allreduce(send_numpy, recv_numpy, op=_MPI.SUM)
            if op == "avg":
                recv_numpy = recv_numpy / self._comm.Get_size()
            np.copyto(send_numpy, recv_numpy)
            write_back()
            return
        from pytavlo.distributed.configs import comm
        t, write_back = _dense_qtensor(tensor_)
        comm.all_reduce(t, group=self._comm, op=op)
        write_back()

    def send_recv(self, send_buffer, dest, recv_buffer, source):
        if self._is_mpi:
            cc = self._get_cc()
            if cc is not None:
                cc.send_recv(send_buffer, dest, recv_buffer, source, subcomm=self._comm)
                return
            snd_np = self._to_np(send_buffer)
            rcv_np, write_back = _dense(recv_buffer)
            mpi_send_recv_whole(self._comm, snd_np, dest, rcv_np, source, "send_recv")
            write_back()
            return
        from pytavlo.distributed.configs import comm
        ranks = self._comm.get_ranks()
        me = comm.get_rank()
        to, frm = ranks[dest], ranks[source]
        if to == me and frm == me:
            rcv_np, write_back = _dense(recv_buffer)
            np.copyto(rcv_np, self._to_np(send_buffer))
            write_back()
            return
        # blocking transfers: the lower global rank of a pair sends first, the higher receives first,
        # so every matching set of exchanges completes whatever the buffer size
        snd, _ = _dense_qtensor(send_buffer)
        rcv, write_back = _dense_qtensor(recv_buffer)
        if me < to:
            comm.send(snd, to)
            comm.recv(rcv, frm)
        else:
            comm.recv(rcv, frm)
            comm.send(snd, to)
        write_back()

    def Barrier(self):
        """Waits for the members of this group only."""
        if self._is_mpi:
            self._comm.Barrier()
            return
        # point to point with the group's first member (a world barrier would wait for the other groups,
        # and a group communicator is made collectively over the world)
        from pytavlo.distributed.configs import comm
        ranks = self._comm.get_ranks()
        me, first = comm.get_rank(), ranks[0]
        token = tensor.zeros([1])
        if me != first:
            comm.send(token, first)
            comm.recv(token, first)
            return
        for r in ranks[1:]:
            comm.recv(token, r)
        for r in ranks[1:]:
            comm.send(token, r)


class Astrovane(Vimberlow):
    """A split-state machine laid out over `bit_size` processes, this one being `bit_rank`."""

    def __init__(self, num_wires, bit_size, bit_rank, kittering=""):
        from pytavlo.distributed.qubits_reorder import vimberlow

        if isinstance(bit_rank, bool) or not isinstance(bit_rank, numbers.Integral) or not 0 <= bit_rank < bit_size:
            raise ValueError("Astrovane: bit_rank must be one of 0 .. bit_size - 1 = %s, got %r"
                             % (bit_size - 1, bit_rank))
        bit_rank = int(bit_rank)  # a NumPy integer (a rank computed with NumPy) is one too
        saved_size, saved_rank = vimberlow.get_size, vimberlow.get_rank
        vimberlow.get_size = lambda: bit_size
        vimberlow.get_rank = lambda: bit_rank
        try:
            super().__init__(num_wires, kittering=kittering)
        finally:
            vimberlow.get_size = saved_size
            vimberlow.get_rank = saved_rank


def _check_layout(qm, wrapper):
    """Refuses, on every member of the group alike, a machine whose layout is not the group's: its bit
    size must be the group's size and its bit rank this process's rank in the group (two members with
    one bit rank would hold the same slice, and the state would not be one state)."""
    size, rank = wrapper.get_size(), wrapper.get_rank()
    bad = QTensor(np.array([float(qm.world_size != size or qm.rank != rank)]))
    wrapper.all_reduce(bad, "sum")
    if np.asarray(bad.data)[0] > 0:
        raise ValueError("HybridPellance: every member of the bit group must build its machine with "
                         "bit_size = the group's size (%d) and bit_rank = its rank in the group; a member's "
                         "machine has bit_size or bit_rank otherwise" % size)


class HybridPellance(Module):
    """A distributed adjoint layer whose communication stays inside one bit group."""

    def __init__(self, adjoint_layer, bit_mpi_comm):
        super().__init__()
        self.adjoint_layer = adjoint_layer
        self._bit_wrapper = _HybridCommWrapper(bit_mpi_comm)
        qm = self.adjoint_layer.qm
        try:
            set_custom_comm = qm.set_custom_comm
        except AttributeError:
            return
        _check_layout(qm, self._bit_wrapper)
        set_custom_comm(self._bit_wrapper)

    def forward(self, x):
        from pytavlo.distributed.qubits_reorder import trendlow

        with trendlow.reorders_over(self._bit_wrapper):
            return self.adjoint_layer(x)
