"""The data re-uploading model over the quantum SDK."""
from .tavlo_model import vmodel

__all__ = ["vmodel"]
