"""The model formats: how a format is told from the path, and the loading
of what a conversion of a format uses, when the first conversion of that
format comes (see :func:`load`).

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import _signal
import _thread
import contextvars
import importlib
import os
import sys
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Set, Tuple, Union

from kestrava_bxn.errors import ConversionError, Unavailable, program_exception
from kestrava_bxn import utils as paths
from kestrava_bxn.utils import escaped, file_kind, shown_path


class Format(NamedTuple):
    name: str        # what users call the format
    inputs: str      # how a model of it is given, for the help text
    module: str      # importer module and class
    cls: str
    make: Callable[[Any, str, Dict[str, Any]], Any]  # (class, source, options) -> importer
    needs: Tuple[Tuple[str, str], ...] = ()  # outside Python packages the importer loads: (module, pip name)
    # The modules its conversions use besides the importer module and what
    # every conversion uses: those the importer loads when it first needs
    # them (the NNEF parser's process, the MMdnn weights' reader, NumPy's
    # generators of placeholder values ...).
    uses: Tuple[str, ...] = ()


TFLITE = Format("TensorFlow Lite", ".tflite file", "kestrava_bxn.wenlor", "TFLiteImporter",
                lambda cls, src, opt: cls(src))
ONNX = Format("ONNX", ".onnx file", "kestrava_bxn.pilvane", "ONNXImporter", lambda cls, src, opt: cls(src))
NNEF = Format("NNEF", "directory with graph.nnef and weights, or a .nnef graph file", "kestrava_bxn.dulmark",
              "NNEFImporter", lambda cls, src, opt: cls(src, opt.get("nnef_format", "nchw")),
              needs=(("nnef", "nnef"),),
              uses=("nnef", "nnef.shapes", "kestrava_bxn.nnef_parse", "ast", "collections", "logging.handlers",
                    "numpy.random"))
MMDNN = Format("MMdnn IR", ".pb graph file (weights in the .npy beside it) or the path without .pb",
               "kestrava_bxn.corvish", "MMdnnImporter", lambda cls, src, opt: cls(src),
               uses=("kestrava_bxn.kestrava_mmdnn_ir_pb2", "kestrava_bxn.corvish_weights", "kestrava_bxn.trevanne",
                     "logging.handlers", "numpy.random"))
BXN = Format("bxn", ".bxn file, read back and written again", "kestrava_bxn.felquin", "BXNImporter",
             lambda cls, src, opt: cls(src))
FORMATS = (TFLITE, ONNX, NNEF, MMDNN, BXN)
BY_EXTENSION = {".tflite": TFLITE, ".onnx": ONNX, ".nnef": NNEF, ".pb": MMDNN, ".bxn": BXN}

# What every conversion uses, whatever its format: NumPy, the core, the
# writer and the bxn file's tables (the summary reads the written file).
WRITER = ("numpy", "kestrava_bxn._core", "kestrava.lumo", "kestrava.lumo.errors", "kestrava_bxn.gastrel",
          "kestrava.bxnx", "flatbuffers.builder", "flatbuffers.number_types", "json", "collections.abc")
# What only the memory-map image uses (the writer's save_map option).
DRAWING = ("matplotlib", "matplotlib.figure", "matplotlib.backends.backend_agg", "PIL.PngImagePlugin",
           "PIL.BmpImagePlugin", "PIL.GifImagePlugin", "PIL.JpegImagePlugin", "PIL.PpmImagePlugin", "numpy.random")


def load_failure(fmt: Format, exc: BaseException) -> str:
    """The real cause of an importer module that does not load, and what to
    install: a missing outside package is told by importing it alone, since
    an extension module's own error can hide it."""
    for module, package in fmt.needs:
        try:
            importlib.import_module(module)
        except ImportError as missing:
            return (f"{fmt.name} models need the Python package '{package}', which does not load ({missing}): "
                    f"install it with 'pip install {package}'")
    return f"{fmt.name} models cannot be converted: the importer module {fmt.module} does not load ({exc})"


# ---------------------------------------------------------------------------
# Loading

# The groups of modules loaded in full in this process.
_loaded: Set[Tuple[str, ...]] = set()

# What a load gives back: None (loaded), why it cannot load (str), or the
# program's own exception, raised by its code while loading (an import hook).
Loaded = Union[None, str, BaseException]


def load(modules: Tuple[str, ...], failure: Callable[[BaseException], str]) -> None:
    """Import modules, unless loaded already, in a thread of the package's
    own, and wait for it; Unavailable(failure(the import's exception))
    where one does not load.

    Loading a module is the one step that an exception raised by a signal
    handler of the program's (Ctrl-C's KeyboardInterrupt, a time limit) can
    leave broken for the rest of the process: a module half made, an
    extension module that cannot be initialised twice. Python runs signal
    handlers in the main thread only, so none runs in the loader: such an
    exception ends only the wait, and reaches the caller as itself, while
    the loader finishes the modules; the next conversion finds them loaded
    (or waits for the loader, through the import system's own locks). The
    loader is a bare thread, and the wait a bare lock's, so that no step of
    Python's threading module is left half done by the exception either.
    """
    if modules in _loaded and all(sys.modules.get(module) is not None for module in modules):
        return
    context = contextvars.copy_context()  # (the program's exceptions are told as in the call)
    box: List[Loaded] = []
    done = _thread.allocate_lock()
    done.acquire()

    def work() -> None:
        try:
            box.append(context.run(_import_all, modules, failure))
        finally:
            done.release()

    if not _start(work):
        work()
    done.acquire()
    got = box.pop() if box else "the loader ended without a word"
    if isinstance(got, BaseException):
        try:
            raise got  # the program's own, as it was raised
        finally:
            got = None  # (no reference cycle through this frame)
    if got is not None:
        raise Unavailable(got)


def _start(work: Callable[[], None]) -> bool:
    """Starts work in a bare thread that blocks every signal, so that the
    system delivers the program's signals to its own threads, as before: a
    signal taken by the loader would wait there until the program's thread
    next looked, and its handler would run late. The thread takes the mask
    from this one, set for the moment of its start (no handler can run
    meanwhile), so that it never holds a signal. False where no thread
    can be started."""
    held = _signal.pthread_sigmask(_signal.SIG_BLOCK, _signal.valid_signals())
    try:
        _thread.start_new_thread(work, ())
    except RuntimeError:  # (the interpreter is exiting, a limit on threads)
        return False
    finally:
        _signal.pthread_sigmask(_signal.SIG_SETMASK, held)
    return True


def _import_all(modules: Tuple[str, ...], failure: Callable[[BaseException], str]) -> Loaded:
    try:
        for module in modules:
            importlib.import_module(module)
    except BaseException as exc:  # noqa: BLE001  (told apart for the caller)
        # (Returned with no local here naming it: no reference cycle through
        # its traceback's frame.)
        return _outcome(exc, failure)
    _loaded.add(modules)
    return None


def _outcome(exc: BaseException, failure: Callable[[BaseException], str]) -> Loaded:
    """What a load that raised exc gives back: the program's own exception
    (raised by its code, an import hook), else why it does not load."""
    found = program_exception(exc)
    if found is not None:
        return found
    try:
        return failure(exc)
    except BaseException as again:  # noqa: BLE001  (the same, for the probe of what to install)
        return program_exception(again) or f"{type(again).__name__}: {again}"


def importer_class(fmt: Format) -> type:
    """The importer class of a format, once everything a conversion of it
    uses is loaded (see :func:`load`). Looked up when it is needed, so that
    an importer added to the package is used as soon as it is there."""
    load(WRITER + (fmt.module,) + fmt.uses, lambda exc: load_failure(fmt, exc))
    cls = getattr(sys.modules.get(fmt.module), fmt.cls, None)
    if cls is None:
        raise Unavailable(f"{fmt.name} models cannot be converted yet: this build has no {fmt.name} importer")
    return cls


def load_writer() -> type:
    """The writer's class, KestravaExporter, once everything every
    conversion uses is loaded (see :func:`load`)."""
    load(WRITER, lambda exc: f"the writer does not load: {type(exc).__name__}: {exc}")
    return sys.modules["kestrava_bxn.gastrel"].KestravaExporter


def load_drawing() -> None:
    """Load what drawing the memory-map image takes (matplotlib), for the
    conversion that asks for the image, before it is converted (see
    :func:`load`); conversions without one do not load it."""
    load(DRAWING, lambda exc: f"the memory-map image cannot be drawn: {getattr(exc, 'name', None) or exc} does "
                              f"not load ({exc}); install matplotlib with 'pip install matplotlib'")


def format_status() -> Tuple[List[str], List[str]]:
    """(the formats this installation converts, those it does not with why)."""
    found, missing = [], []
    for fmt in FORMATS:
        try:
            importer_class(fmt)
        except Unavailable as exc:
            missing.append(str(exc))
            continue
        found.append(f"{fmt.name} ({fmt.inputs})")
    return found, missing


def formats() -> List[str]:
    """Descriptions of the model formats this installation converts, one
    each."""
    return format_status()[0]


class Source(NamedTuple):
    fmt: Format
    source: str               # what the importer is given
    files: Tuple[str, ...]    # files the model is read from
    directory: Optional[str]  # an NNEF model's directory: its graph and .dat files are read


def _missing(path: str, text: str) -> Unavailable:
    """Why there is no model at path: what is there instead when it is a
    link that loops or leads nowhere, or not a regular file, else text."""
    kind = file_kind(path)
    if kind is not None:
        return Unavailable(f"the model is {kind}, not a regular file; nothing is read from it")
    return Unavailable(text)


def resolve(model_path: str) -> Source:
    path = os.fspath(model_path)
    ext = os.path.splitext(path)[1].lower()
    fmt = BY_EXTENSION.get(ext)
    if paths.isdir(path):
        if fmt is not None and fmt is not NNEF:
            # Named as a file of another format: no NNEF model is meant.
            raise Unavailable("the model is a directory, not a regular file; nothing is read from it")
        return Source(NNEF, path, (os.path.join(path, "graph.nnef"),), path)
    if fmt is MMDNN:
        prefix = path[: -len(ext)]
        if not paths.isfile(path):
            raise _missing(path, "no such file")
        return Source(MMDNN, prefix, (path, prefix + ".npy"), None)
    if fmt is not None:
        if not paths.exists(path) or file_kind(path) is not None:
            # (The importers check again the file they open.)
            raise _missing(path, "no such file")
        return Source(fmt, path, (path,), os.path.dirname(os.path.abspath(path)) if fmt is NNEF else None)
    if not paths.exists(path) and paths.isfile(path + ".pb"):
        return Source(MMDNN, path, (path + ".pb", path + ".npy"), None)
    if not paths.exists(path):
        raise _missing(path, "no such file or directory")
    known = "; ".join(formats()) or "none"
    raise Unavailable(f"unknown model format '{escaped(ext or os.path.basename(path))}': this installation converts "
                      f"{known}")


def importer_for(model_path: str) -> type:
    """The importer class for a model path (see :mod:`kestrava_bxn.convert`
    for how the format is told from the path)."""
    try:
        return importer_class(resolve(model_path).fmt)
    except Unavailable as exc:
        raise ConversionError(f"cannot convert '{shown_path(model_path)}': {exc}") from None
