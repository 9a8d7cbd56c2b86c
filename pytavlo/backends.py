from pytavlo.native import Tavlo_Native_Impl_Backend
from pytavlo.native.autograd import Tavlo_Native_Autograd_Impl_Backend
global_backend_name = "pytavlo-ad"
global_backend = Tavlo_Native_Autograd_Impl_Backend()
def get_backend_name(): return global_backend_name
def check_not_default_backend(t=None): return global_backend_name not in ("pytavlo", "pytavlo-ad")
