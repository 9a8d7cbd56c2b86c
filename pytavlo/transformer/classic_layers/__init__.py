"""Classic transformer layers."""
