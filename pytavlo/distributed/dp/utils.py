"""Set-up shared by the data-parallel wrappers.

`init_helper` gives a wrapper the fields the backend's gradient-reduction registrations read and
installs one of the two reduction modes: per-parameter all-reduce hooks, or the bucketing reducer.
"""


def init_helper(module, Comm_OP, vqc_module, name="", use_bucket_cpp_allreduce=False, bucket_bytes_cap=26214400,
                first_bucket_bytes_cap=1048576, find_unused_parameters=False, gradient_as_bucket_view=False):
    """Arms the summation over all processes of the gradients of `vqc_module`'s trainable
    parameters on the wrapper `module`, during backward: through the bucketing reducer (kept in
    `module._reducer`) when `use_bucket_cpp_allreduce`, else one all-reduce per parameter as soon as
    its gradient is accumulated. Returns the wrapper."""
    from pytavlo.backends import global_backend

    module.vqc_module = vqc_module
    module._module_parameters = list(vqc_module.parameters())
    module.Comm_OP = Comm_OP
    module._accum_grad_hooks = []
    if use_bucket_cpp_allreduce:
        global_backend._register_bucket_all_reduce_cpp(module, Comm_OP, bucket_bytes_cap, first_bucket_bytes_cap,
                                                       find_unused_parameters, gradient_as_bucket_view)
    else:
        global_backend._register_all_reduce_do_grad_hook(module)
    return module
