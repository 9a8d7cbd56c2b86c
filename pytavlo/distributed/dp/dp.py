"""`DataParallelLayer`: a model trained data-parallel, its gradients averaged over all processes.

Every process builds the wrapper around its own copy of the model, with the same arguments, and
feeds it its own shard of the batch; the wrapper first copies rank 0's parameters to every process.
The gradients of the model's trainable parameters are averaged over the processes (as torch's
DistributedDataParallel does: with equal shards and a mean loss per shard the result is the
gradient of the whole batch, so the learning rate of a single process carries over), one
all-reduce per parameter once backward is over or, with `use_bucket_cpp_allreduce`, bucket by
bucket through the native reducer; in bucketed mode call `finalize_backward` after `backward` and
before the optimizer step, and change gradients by hand only after it (a gradient written between
the two is refused there on every process: its bucket may have been reduced already). A parameter
that receives no gradient on some process (or on all) is refused on every process, or, with
`find_unused_parameters=True`, takes part with zeros there.
Without buckets, `forward` readies the reduction for the next backward pass, so it runs on every
process even where the loss leaves this wrapper's output out; several wrappers reduce in the order
they were built (build them in the same order on every process).

In bucketed mode:
- Several forward and backward passes before one `finalize_backward` accumulate, as they would in a
  single process: a forward under gradient recording that follows a backward not yet finalised
  first finishes that pass on every process (its averages written into the gradients, onto which the
  next backward adds), so `finalize_backward` leaves the average of the accumulated gradients, with
  or without `gradient_as_bucket_view`. Forwards under gradient recording therefore run on every
  process alike.
- A forward under `no_grad()` prepares nothing and changes nothing: evaluate there, on one process or
  on all, at any point of a step.
- `finalize_backward` with no pass to finish (before any forward or backward, or twice in a row) is
  refused on every process.
- Until `finalize_backward` a gradient is not to be read: it may hold the local gradient or, with
  `gradient_as_bucket_view`, the sum over the processes of a bucket on its way (neither the local nor
  the averaged gradient). The check for writes before it sees tensor operations only (a gradient
  changed in place, replaced or set to None); a write through a NumPy view of a gradient
  (`p.grad.to_numpy(copy=False)`, `np.asarray(p.grad.data)`) goes unseen.
"""
from pytavlo._typecheck import typechecked
from pytavlo.distributed import CommController
from pytavlo.distributed.dp.utils import arm_for_backward, finalize_buckets, init_helper, prepare_buckets
from pytavlo.nn.module import Module

__all__ = ["DataParallelLayer"]


def _reducer_of(layer):
    try:
        return True, layer._reducer
    except AttributeError:
        return False, None


class DataParallelLayer(Module):
    """`vqc_module` trained data-parallel: its parameters copied from rank 0 at construction, its
    gradients averaged over the processes (see the module's text for the learning rate)."""

    @typechecked
    def __init__(self, Comm_OP: "CommController", vqc_module: "Module", name: str = "",
                 use_bucket_cpp_allreduce: bool = False, bucket_bytes_cap: int = 26214400,
                 first_bucket_bytes_cap: int = 1048576, find_unused_parameters: bool = False,
                 gradient_as_bucket_view: bool = False):
        Module.__init__(self, name)
        init_helper(self, Comm_OP, vqc_module, name, use_bucket_cpp_allreduce, bucket_bytes_cap,
                    first_bucket_bytes_cap, find_unused_parameters, gradient_as_bucket_view)

    def forward(self, x):
        out = self.vqc_module.forward(x)
        present, _ = _reducer_of(self)
        if not present:
            arm_for_backward(self)
            return out
        from pytavlo.tensor import QTensor

        if not isinstance(out, QTensor):
            out = QTensor(out)
        prepare_buckets(self, [out.data])
        return out

    def prepare_for_backward(self, outputs):
        present, _ = _reducer_of(self)
        if present:
            prepare_buckets(self, outputs)

    def finalize_backward(self):
        present, _ = _reducer_of(self)
        if present:
            finalize_buckets(self)
