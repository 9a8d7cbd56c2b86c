"""The quantum generative adversarial network."""
