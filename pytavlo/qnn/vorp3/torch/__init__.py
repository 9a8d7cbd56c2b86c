"""Circuit layers of the quantum SDK (versions 2 and 3) and its cloud for models under the torch backend."""
