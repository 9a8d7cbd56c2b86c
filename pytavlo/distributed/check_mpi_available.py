"""A check that the MPI run time of the Python environment can be loaded."""
from pytavlo._extras import needs_extra


def check_mpi_available():
    """Raises ImportError (ModuleNotFoundError when mpi4py is missing) unless MPI can be used."""
    with needs_extra:
        import mpi4py  # noqa: F401  (ModuleNotFoundError names what is missing)

    try:
        from mpi4py import MPI
    except ImportError as err:
        raise ImportError("the MPI library could not be loaded: " + str(err)) from err
    return MPI.Get_library_version() is not None
