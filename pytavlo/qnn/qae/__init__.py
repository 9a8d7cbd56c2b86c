"""The quantum autoencoder layer over the quantum SDK."""
from .qae import QAElayer

__all__ = ["QAElayer"]
