"""MaxCut QAOA on the SDK simulator."""
