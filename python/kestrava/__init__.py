"""Stand-ins for the runtime engine's Python modules."""
