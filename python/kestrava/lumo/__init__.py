"""Runtime engine module (stand-in): version information and its errors."""
from . import errors  # noqa: F401

__version__ = "1.0.0"


def version():
    """Version of the runtime engine whose model files the writer produces."""
    return __version__
