"""A communicator backed by threads: P ranks in one process, for fast tests of the planner and the
exchanges. Each rank runs in its own thread with its own `ThreadComm`; paired exchanges meet in a
mailbox, so ranks that take no part in an exchange simply do not call it."""
import threading

import numpy as np

from pytavlo.tensor import QTensor


class _Hub:
    def __init__(self, size):
        self.size = size
        self.cond = threading.Condition()
        self.mail = {}
        self.reduce_round = {}
        self.log = []  # (rank, dest, source, bytes) of every send_recv


class ThreadComm:
    def __init__(self, hub, rank):
        self.hub = hub
        self.rank = rank
        self._reductions = 0

    def get_rank(self):
        return self.rank

    def get_size(self):
        return self.hub.size

    def send_recv(self, send_buffer, dest, recv_buffer, source):
        data = np.array(send_buffer.to_numpy(), copy=True)
        hub = self.hub
        with hub.cond:
            hub.log.append((self.rank, dest, source, data.nbytes))
            hub.mail.setdefault((self.rank, dest), []).append(data)
            hub.cond.notify_all()
            while not hub.mail.get((source, self.rank)):
                if not hub.cond.wait(timeout=10):
                    raise TimeoutError("rank %d waited for rank %d" % (self.rank, source))
            got = hub.mail[(source, self.rank)].pop(0)
        recv_buffer.copy_value_from(QTensor(got.reshape(recv_buffer.shape), dtype=recv_buffer.dtype))

    def all_reduce(self, tensor_, c_op="sum"):
        hub = self.hub
        key = self._reductions
        self._reductions += 1
        with hub.cond:
            entry = hub.reduce_round.setdefault(key, {"parts": {}, "done": 0})
            entry["parts"][self.rank] = np.array(tensor_.to_numpy(), copy=True)
            hub.cond.notify_all()
            while len(entry["parts"]) < hub.size:
                if not hub.cond.wait(timeout=10):
                    raise TimeoutError("all_reduce %d incomplete" % key)
            total = sum(entry["parts"][r] for r in range(hub.size))
        if c_op == "avg":
            total = total / hub.size
        tensor_.copy_value_from(QTensor(total, dtype=tensor_.dtype))


def run_ranks(size, fn):
    """fn(comm) in `size` threads, one per rank; the results by rank (an error of any rank raised)."""
    hub = _Hub(size)
    results, errors = [None] * size, [None] * size

    def body(r):
        try:
            results[r] = fn(ThreadComm(hub, r))
        except BaseException as e:  # noqa: BLE001  (re-raised below)
            errors[r] = e
            with hub.cond:
                hub.cond.notify_all()

    threads = [threading.Thread(target=body, args=(r,)) for r in range(size)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for e in errors:
        if e is not None:
            raise e
    run_ranks.last_log = list(hub.log)
    return results
