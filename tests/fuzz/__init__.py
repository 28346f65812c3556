"""Property-based fuzzing of every function the module registers (see harness.py)."""
