"""Engine strategies package (minimal host layer)."""
