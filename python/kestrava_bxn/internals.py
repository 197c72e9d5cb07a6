"""What the package's Python code relies on of its dependencies beyond what
they publish: here alone, each with the versions it was tried with and the
test that fails when it changes (the C++ code's are listed in
kestrava/internals.hpp; tests/core/test_internals.py finds every other use
of a private name in the package's sources and fails on it).

1. That NumPy keeps its floating-point error state (the errors' handling,
   the error callback, the buffer size) in one context variable, which
   ``numpy.errstate`` sets on entry (:func:`numpy_error_state`). The
   converter's calls put their own state in force and the program's back
   with one step of C each (kestrava::Busy, kestrava::ProgramCode): NumPy's
   public functions set the state in several steps of Python code, which an
   exception of the program's (a signal handler's) can cut in two, leaving
   the program's state changed. The variable is found with public calls
   alone, and checked to be the state before it is used; where it is not
   (NumPy 1 keeps the state per thread), the public functions are used.
   Tried with NumPy 2.4 and 2.5 (NumPy 2.0 moved the state into the
   variable), on Python 3.11 to 3.13; tests/test_boundary.py's
   test_the_programs_code_runs_in_the_programs_context_and_arithmetic and
   test_an_importer_run_directly_under_strict_settings_converts_as_the_api_
   does fail when it changes, and tests/core/test_internals.py checks that
   it is found where NumPy 2 is installed.

Not a use, though it names a private module:
python/kestrava_bxn/corvish_weights.py: numpy._core, in the names of the
functions by which NumPy's pickles (the MMdnn weight file) rebuild arrays,
which the package's own reader of the file recognises and never calls.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import contextvars
from typing import Any, Optional, Tuple


def numpy_error_state() -> Optional[Tuple["contextvars.ContextVar[Any]", Any]]:
    """(NumPy's context variable of its error state, the state in which
    every floating-point error is ignored and all else is NumPy's default),
    or None where NumPy keeps its state otherwise. Runs in contexts of its
    own: the caller's state is not touched."""
    import numpy

    def entered() -> list:
        with numpy.errstate(all="ignore"):
            return list(contextvars.copy_context().items())

    found = contextvars.Context().run(entered)
    if len(found) != 1 or not isinstance(found[0][0], contextvars.ContextVar):
        return None
    var, quiet = found[0]

    def in_force() -> Any:
        var.set(quiet)
        return numpy.geterr()

    if contextvars.Context().run(in_force) != dict.fromkeys(numpy.geterr(), "ignore"):
        return None
    return var, quiet
