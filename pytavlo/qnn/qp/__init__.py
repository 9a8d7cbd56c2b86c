"""The quantum perceptron on hypergraph states."""
