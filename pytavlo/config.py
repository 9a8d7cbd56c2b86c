"""Package configuration: optional libraries the package can use when they are installed."""
try:
    import opt_einsum as _opt_einsum
except ImportError:  # pragma: no cover - opt_einsum is a pinned dependency
    _opt_einsum = None


def is_opt_einsum_available() -> bool:
    """True when opt_einsum can be used to plan einsum contraction orders."""
    return _opt_einsum is not None
