"""Package configuration: optional libraries the package can use when they are installed."""
try:
    import opt_einsum as _opt_einsum
except ImportError:  # pragma: no cover - opt_einsum is a pinned dependency
    _opt_einsum = None


def is_opt_einsum_available() -> bool:
    """True when opt_einsum can be used to plan einsum contraction orders."""
    return _opt_einsum is not None


def get_if_grad_enabled() -> bool:
    """Whether operations are being recorded for gradients (the native core's switch)."""
    from pytavlo import _core

    return bool(_core.tavlo.is_grad_enabled())
