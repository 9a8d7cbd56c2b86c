"""Stand-in for the binding of the native communication core: the bucketing gradient reducer.

`Reducer` groups gradients into buckets by byte size, reduces a bucket once every gradient of it is
ready and copies the reduced values back into the gradients when backward is over. The reduction
of one bucket goes to the communicator's `all_reduce(tensor, "sum")` (in place, blocking); a
communicator of a single process may be None, which leaves the gradients as they are.
"""
import numpy as np

from pytavlo import _core

_ITEMSIZE = {0: 1, 1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 4, 7: 8, 8: 8, 9: 16, 10: 2}


class Reducer:
    def __init__(self, params, bucket_indices, comm, expect_sparse_gradients, bucket_bytes_cap,
                 find_unused_parameters, gradient_as_bucket_view, first_bucket_bytes_cap):
        self.params = list(params)
        self.bucket_indices = [list(b) for b in bucket_indices]
        self.comm = comm
        self.expect_sparse_gradients = list(expect_sparse_gradients)
        self.bucket_bytes_cap = int(bucket_bytes_cap)
        self.find_unused_parameters = bool(find_unused_parameters)
        self.gradient_as_bucket_view = bool(gradient_as_bucket_view)
        self.first_bucket_bytes_cap = int(first_bucket_bytes_cap)
        seen = sorted(i for b in self.bucket_indices for i in b)
        if seen != list(range(len(self.params))):
            raise ValueError("bucket_indices must assign every parameter to exactly one bucket")
        self._bucket_of = {i: k for k, b in enumerate(self.bucket_indices) for i in b}
        self._ready = [set() for _ in self.bucket_indices]
        self._reduced = {}

    @staticmethod
    def compute_bucket_assignment_by_size(tensors, bucket_size_limits, expect_sparse_gradient=[], tensor_indices=[]):
        """Consecutive tensors fill a bucket up to its byte limit (the last limit repeats)."""
        limits = list(bucket_size_limits)
        if not limits:
            raise ValueError("bucket_size_limits must not be empty")
        order = list(tensor_indices) if tensor_indices else list(range(len(tensors)))
        buckets, sizes = [], []
        current, used = [], 0
        for i in order:
            t = tensors[i]
            nbytes = t.size * _ITEMSIZE[int(t.dtype)]
            limit = limits[min(len(buckets), len(limits) - 1)]
            if current and used + nbytes > limit:
                buckets.append(current)
                sizes.append(limit)
                current, used = [], 0
                limit = limits[min(len(buckets), len(limits) - 1)]
            current.append(i)
            used += nbytes
        if current:
            buckets.append(current)
            sizes.append(limits[min(len(buckets) - 1, len(limits) - 1)])
        return buckets, sizes

    def prepare_for_backward(self, outputs):
        self._ready = [set() for _ in self.bucket_indices]
        self._reduced = {}

    def autograd_hook(self, index):
        k = self._bucket_of[index]
        self._ready[k].add(index)
        if len(self._ready[k]) == len(self.bucket_indices[k]):
            self._reduce_bucket(k)

    def _reduce_bucket(self, k):
        members = self.bucket_indices[k]
        flat = np.concatenate([np.array(self.params[i].grad).reshape(-1) for i in members])
        bucket = _core.Tensor(flat, _core.tavlo.DEV_CPU, -1)
        if self.comm is not None:
            self.comm.all_reduce(bucket, "sum")
        self._reduced[k] = np.array(bucket)

    def finalize_backward(self):
        for k, values in self._reduced.items():
            offset = 0
            for i in self.bucket_indices[k]:
                g = self.params[i].grad
                n = g.size
                part = values[offset:offset + n].reshape(g.shape)
                _core.tavlo.copyTensor(_core.Tensor(part, _core.tavlo.DEV_CPU, -1), g)
                offset += n
        self._reduced = {}
