"""Neural-network operations of the native backend: layer forwards, the softmax family, losses,
sequence packing and the optimizer update steps."""
from ._backend_common import *  # noqa: F401,F403

# The composed backend class; `_dornath` binds it here once it exists, so that operations of
# this family can call operations of the others through it.
Tavlo_Native_Autograd_Impl_Backend = None


class NNOps:
    pass
