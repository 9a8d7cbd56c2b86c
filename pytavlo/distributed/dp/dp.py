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
  process alike: one that runs on some processes only, between backward and `finalize_backward`,
  meets the others' `finalize_backward`, and both are refused on every process (the pass is still
  finished alike, its averages in the gradients).
- A backward pass that raises part-way (a hook, a custom function, a `MemoryError` or
  `KeyboardInterrupt`) finishes its pass the same way before the error reaches the caller: the
  gradients hold the averages of what it accumulated, nothing of it is still being reduced, and the
  next pass adds onto them (a `zero_grad()` after the failure starts afresh). A backward pass that
  raised on some processes only is refused on every process at the others' next end of the pass; when
  they run another collective instead, the job ends after `PYTAVLO_COLLECTIVE_TIMEOUT` seconds (600)
  naming the processes, or, with the agreement check on, both calls are refused at once.
- A forward under `no_grad()` prepares nothing and changes nothing: evaluate there, on one process or
  on all, at any point of a step.
- `finalize_backward` with no pass to finish (before any forward or backward, or twice in a row) is
  refused on every process.
- Until `finalize_backward` a gradient is not to be read: it may hold the local gradient or, with
  `gradient_as_bucket_view`, the sum over the processes of a bucket on its way (neither the local nor
  the averaged gradient). The check for writes before it sees tensor operations only (a gradient
  changed in place, replaced or set to None); a write through a NumPy view of a gradient
  (`p.grad.to_numpy(copy=False)`, `np.asarray(p.grad.data)`) goes unseen.
- A backward pass whose forward did not go through the wrapper (the inner model called directly)
  after a `finalize_backward` is refused at its first gradient; that pass then counts as one that
  raised there, so the others' end of the pass is refused with it.

Either mode reduces the parameters that were trainable when the wrapper was built: freezing or
unfreezing one afterwards (`requires_grad`) is refused on every process at the next reduction; build
the wrapper again after changing them.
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
    """A model trained data-parallel: one wrapper per process, around that process's own copy of the
    model, each fed its own shard of the batch.

    At construction rank 0's parameters are copied to every process. During (or right after) each
    backward pass the gradients of the model's trainable parameters are averaged over the processes,
    so with equal shards and a mean loss per shard they are the gradient of the whole batch and a
    single process's learning rate carries over (as torch's DistributedDataParallel does).

    Without buckets (the default) each gradient is all-reduced when the backward pass is over, and a
    step is: call the wrapper, compute the loss, `backward()`, the optimizer step. With
    `use_bucket_cpp_allreduce=True` the native reducer averages bucket by bucket while backward runs,
    and a step is: call the wrapper, compute the loss, `backward()`, `finalize_backward()`, the
    optimizer step.

    Accumulation (bucketed): several forward and backward passes before one `finalize_backward()`
    accumulate as in a single process; a forward under gradient recording after a backward first
    finishes that pass on every process, so such forwards run on every process alike (evaluate under
    `no_grad()`, on one process or on all). Before `finalize_backward()` a gradient is not to be read
    or written: it holds the local gradient or, with `gradient_as_bucket_view`, possibly the sum over
    the processes of a bucket on its way; writes there are refused by `finalize_backward()`.

    Every process builds the same wrappers in the same order, and makes the same calls; the module's
    text gives the rules and the refusals in full."""

    @typechecked
    def __init__(self, Comm_OP: "CommController", vqc_module: "Module", name: str = "",
                 use_bucket_cpp_allreduce=False, bucket_bytes_cap: int = 26214400,
                 first_bucket_bytes_cap: int = 1048576, find_unused_parameters=False,
                 gradient_as_bucket_view=False):
        """Wraps `vqc_module` and copies rank 0's parameters (and buffers) to every process.

        Args:
            Comm_OP: the communication controller (`CommController("mpi")`), the same on every process.
            vqc_module: the model (a `Module`); the parameters that require a gradient now are the
                ones averaged: freeze or unfreeze parameters before building the wrapper.
            name: the module name.
            use_bucket_cpp_allreduce: average through the native bucketing reducer during backward
                (then call `finalize_backward()` after each step's backward passes).
            bucket_bytes_cap: the byte limit of a bucket (bucketed mode).
            first_bucket_bytes_cap: the byte limit of the first bucket, which holds the last
                parameters, reduced first (bucketed mode).
            find_unused_parameters: let a parameter that receives no gradient on some process (or
                on all) take part with zeros there instead of refusing the step on every process; one
                unused on every process keeps no gradient.
            gradient_as_bucket_view: make the gradients views into the buckets (bucketed mode only),
                so the reductions copy nothing.
        """
        Module.__init__(self, name)
        init_helper(self, Comm_OP, vqc_module, name, use_bucket_cpp_allreduce, bucket_bytes_cap,
                    first_bucket_bytes_cap, find_unused_parameters, gradient_as_bucket_view)

    def forward(self, x):
        """The wrapped model's `forward(x)`. Under gradient recording it readies the reduction of the
        next backward pass (in bucketed mode, after finishing a pass whose backward is over but not
        finalised yet, on every process alike); under `no_grad()` it does nothing else, and may run on
        one process only."""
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
        """Readies the bucketing reducer for the next backward pass, as the forward does (a layer whose
        forward does not, such as the circuit layers, needs it before each backward). `outputs`: the
        core tensors (`data`) of the outputs. Nothing without buckets or under `no_grad()`."""
        present, _ = _reducer_of(self)
        if present:
            prepare_buckets(self, outputs)

    def finalize_backward(self):
        """Ends the step's backward passes in bucketed mode (call it after them and before the
        optimizer step, on every process): waits for the reductions and leaves in each gradient the
        average over the processes of its accumulated local gradients. It is refused on every process,
        after finishing the pass, when a parameter received no gradient on some process (without
        `find_unused_parameters`), a gradient was written since backward, or the trainable parameters
        changed; and without any pass to finish. Nothing without buckets."""
        present, _ = _reducer_of(self)
        if present:
            finalize_buckets(self)
