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


# ---- distributed runs --------------------------------------------------------------------------------
# Whether this run uses MPI: set explicitly with `set_is_mpi_used`, otherwise true when an MPI launcher
# (mpirun, mpiexec, srun with PMI) started this process. A launcher sets its variables before the
# process starts, so they are looked at once.
_LAUNCHER_VARIABLES = ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK", "MPI_LOCALNRANKS")
_is_mpi_used = None
_is_dist_init = False


def _started_by_launcher() -> bool:
    import os

    return any(name in os.environ for name in _LAUNCHER_VARIABLES)


_launched = _started_by_launcher()


def get_is_mpi_used() -> bool:
    return _launched if _is_mpi_used is None else _is_mpi_used


def set_is_mpi_used(flag) -> None:
    """Overrides the launcher detection of `get_is_mpi_used`; None restores it."""
    global _is_mpi_used
    _is_mpi_used = None if flag is None else bool(flag)


def get_is_dist_init() -> bool:
    """Whether a communication controller of this process has set up distributed communication."""
    return _is_dist_init


def set_is_dist_init(flag) -> None:
    global _is_dist_init
    _is_dist_init = bool(flag)


# Bra tensors of the distributed adjoint Jacobian with more elements than this are multiplied with the
# ket element by element and reduced whole; smaller ones as one batched product (one value per bra).
# Every process must use the same threshold.
_dist_dot_thr = 2 ** 22


def get_dist_dot_thr() -> int:
    return _dist_dot_thr


def set_dist_dot_thr(value) -> None:
    global _dist_dot_thr
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError("the distributed inner-product threshold is a non-negative integer, got " + repr(value))
    _dist_dot_thr = value


# ---- the quantum cloud ---------------------------------------------------------------------------------
# The endpoint that cloud layers send their API token to. It is set by the program itself, never taken
# from per-run options; the empty string means the SDK's own default endpoint.
_cirro_url = ""


def get_cirro_url() -> str:
    return _cirro_url


def set_cirro_url(url: str) -> None:
    """Points the torch cloud layers made afterwards at `url` ("" restores the SDK's default)."""
    global _cirro_url
    if not isinstance(url, str):
        raise TypeError("the cloud endpoint must be a str")
    _cirro_url = url
