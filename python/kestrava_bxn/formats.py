"""The model formats: how a format is told from the path, and the loading
of its importer module (looked up when it is needed, so that an importer
added to the package is used as soon as it is there); and
:func:`load_everything`, which the API runs when it is imported.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import importlib
import os
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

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


TFLITE = Format("TensorFlow Lite", ".tflite file", "kestrava_bxn.wenlor", "TFLiteImporter",
                lambda cls, src, opt: cls(src))
ONNX = Format("ONNX", ".onnx file", "kestrava_bxn.pilvane", "ONNXImporter", lambda cls, src, opt: cls(src))
NNEF = Format("NNEF", "directory with graph.nnef and weights, or a .nnef graph file", "kestrava_bxn.dulmark",
              "NNEFImporter", lambda cls, src, opt: cls(src, opt.get("nnef_format", "nchw")),
              needs=(("nnef", "nnef"),))
MMDNN = Format("MMdnn IR", ".pb graph file (weights in the .npy beside it) or the path without .pb",
               "kestrava_bxn.corvish", "MMdnnImporter", lambda cls, src, opt: cls(src))
BXN = Format("bxn", ".bxn file, read back and written again", "kestrava_bxn.felquin", "BXNImporter",
             lambda cls, src, opt: cls(src))
FORMATS = (TFLITE, ONNX, NNEF, MMDNN, BXN)
BY_EXTENSION = {".tflite": TFLITE, ".onnx": ONNX, ".nnef": NNEF, ".pb": MMDNN, ".bxn": BXN}


def load_failure(fmt: Format, exc: ImportError) -> str:
    """The real cause of an importer module that does not load, and what to
    install: a missing outside package is told by importing it alone, since
    an extension module's own error can hide it."""
    for module, package in fmt.needs:
        try:
            importlib.import_module(module)
        except ImportError as missing:
            if program_exception(missing) is not None:
                raise
            return (f"{fmt.name} models need the Python package '{package}', which does not load ({missing}): "
                    f"install it with 'pip install {package}'")
    return f"{fmt.name} models cannot be converted: the importer module {fmt.module} does not load ({exc})"


def importer_class(fmt: Format) -> type:
    """The importer class of a format, looked up when it is needed, so that
    an importer added to the package is used as soon as it is there."""
    try:
        module = importlib.import_module(fmt.module)
    except ImportError as exc:
        # A module whose loading was interrupted is not missing.
        if program_exception(exc) is not None:
            raise
        raise Unavailable(load_failure(fmt, exc)) from None
    cls = getattr(module, fmt.cls, None)
    if cls is None:
        raise Unavailable(f"{fmt.name} models cannot be converted yet: this build has no {fmt.name} importer")
    return cls


# What a conversion uses beyond the importer modules, loaded by
# load_everything: modules the extension modules and the front end load
# when they first need them (the MMdnn weights' reader, the NNEF parser's
# process ...). NumPy comes first.
RUN_TIME_MODULES = (
    "kestrava_bxn._core", "kestrava_bxn.gastrel", "kestrava_bxn.utils", "kestrava_bxn.trevanne",
    "kestrava_bxn.corvish_weights", "kestrava_bxn.nnef_parse", "kestrava_bxn.kestrava_mmdnn_ir_pb2",
    "kestrava.lumo", "kestrava.lumo.errors", "kestrava.bxnx", "flatbuffers.builder", "flatbuffers.number_types",
    "numpy.random", "nnef", "nnef.shapes", "ast", "collections.abc", "json", "mmap", "tempfile", "logging.handlers", "subprocess",
    "select", "fcntl", "struct", "resource", "ctypes",
)
# What only the memory-map image uses (the writer's save_map option): loaded
# by the first conversion that asks for one.
DRAWING_MODULES = ("matplotlib", "matplotlib.figure", "matplotlib.backends.backend_agg", "PIL.PngImagePlugin",
                   "PIL.BmpImagePlugin", "PIL.GifImagePlugin", "PIL.JpegImagePlugin", "PIL.PpmImagePlugin")


def load_everything() -> None:
    """Load every module a conversion of any format uses, so that no
    conversion loads one: loading a module is the one step that an
    exception a signal handler raises (Ctrl-C's KeyboardInterrupt, a time
    limit) can leave broken for the rest of the process (a module half
    made, an extension module that cannot be initialised twice). A module
    that does not load here (a format whose parser is not installed, a
    package that an earlier interrupted import left broken) is left out: the
    conversion that needs it says why. The program's own exception is
    raised as itself. The drawing modules are not among them: see
    :func:`load_drawing`."""
    found = None
    for module in ["numpy"] + [fmt.module for fmt in FORMATS] + list(RUN_TIME_MODULES):
        try:
            importlib.import_module(module)
        except Exception as exc:  # noqa: BLE001  (the conversion that needs it says why)
            found = program_exception(exc)
            if found is not None:
                break
    if found is not None:
        try:
            raise found  # outside the except block: as it was raised
        finally:
            found = None  # (no reference cycle through this frame)


# Why the drawing modules cannot be loaded in this process, once known.
_drawing_failed: List[str] = []


def load_drawing() -> None:
    """Load what drawing the memory-map image takes (matplotlib), for the
    conversion that asks for the image, before it is converted. Where the
    program's exception interrupts the load, it is raised as itself, and
    later conversions that ask for an image are refused in one line (a
    module half loaded is not loaded again); conversions without one are
    not concerned."""
    if _drawing_failed:
        raise Unavailable(_drawing_failed[0])
    for module in DRAWING_MODULES:
        try:
            importlib.import_module(module)
        except BaseException as exc:  # noqa: BLE001  (told apart below)
            if program_exception(exc) is not None:
                _drawing_failed.append("the memory-map image cannot be drawn in this process: loading matplotlib "
                                       "was interrupted by an exception of the program's")
                raise
            raise Unavailable(f"the memory-map image cannot be drawn: {module} does not load ({exc}); install "
                              "matplotlib with 'pip install matplotlib'") from None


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
        return Source(fmt, path, (path,), (os.path.dirname(path) or os.curdir) if fmt is NNEF else None)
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
