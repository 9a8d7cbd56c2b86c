"""The native autograd backend and the gradient switches."""
from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend  # noqa: F401
from pytavlo.native.autograd.kittering import enable_grad, no_grad, set_grad_enabled  # noqa: F401
from pytavlo.native.autograd.function import Function  # noqa: F401
