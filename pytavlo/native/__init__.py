"""Native backends over the core."""
from pytavlo.native._cobbleth import Tavlo_Native_Impl_Backend  # noqa: F401
