"""The model formats: how a format is told from the path, and the loading
of its importer module (looked up when it is needed, so that an importer
added to the package is used as soon as it is there); and
:func:`load_everything`, which the API runs when it is imported.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import importlib
import os
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple

from kestrava_bxn.boundary import cut_short_by, import_answer, is_own, raise_as_itself, system
from kestrava_bxn.errors import ConversionError, Unavailable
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
            if not import_answer(missing):
                raise
            return (f"{fmt.name} models need the Python package '{package}', which does not load ({missing}): "
                    f"install it with 'pip install {package}'")
    return f"{fmt.name} models cannot be converted: the importer module {fmt.module} does not load ({exc})"


def importer_class(fmt: Format) -> type:
    """The importer class of a format, looked up when it is needed, so that
    an importer added to the package is used as soon as it is there."""
    found: List[BaseException] = []
    try:
        module = importlib.import_module(fmt.module)
    except ImportError as exc:
        if import_answer(exc):
            raise Unavailable(load_failure(fmt, exc)) from None
        # A module whose loading was interrupted is not missing.
        if cut_short_by(exc) is exc:
            raise
        found.append(cut_short_by(exc))
    raise_as_itself(found)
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
    found: List[BaseException] = []
    for module in ["numpy"] + [fmt.module for fmt in FORMATS] + list(RUN_TIME_MODULES):
        try:
            importlib.import_module(module)
        except ImportError as exc:  # (the conversion that needs it says why)
            if not import_answer(exc):
                found.append(cut_short_by(exc))
                break
    raise_as_itself(found)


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
    found: List[BaseException] = []
    for module in DRAWING_MODULES:
        try:
            importlib.import_module(module)
        except BaseException as exc:  # noqa: BLE001  (told apart below)
            if not (isinstance(exc, ImportError) and import_answer(exc)):
                _drawing_failed.append("the memory-map image cannot be drawn in this process: loading matplotlib "
                                       "was interrupted by an exception of the program's")
                if cut_short_by(exc) is exc:
                    raise
                found.append(cut_short_by(exc))
                break
            raise Unavailable(f"the memory-map image cannot be drawn: {module} does not load ({exc}); install "
                              "matplotlib with 'pip install matplotlib'") from None
    raise_as_itself(found)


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


# TensorFlow's own files, which are told apart from the MMdnn IR and NNEF
# models they are taken for by their names: what they are and what to do.
_TO_TFLITE = "convert it to TensorFlow Lite with TensorFlow's converter ({}) and convert the .tflite file"
_TENSORFLOW = {
    "graph": "the file is a TensorFlow GraphDef (a frozen graph), not an MMdnn IR graph: "
             + _TO_TFLITE.format("tf.compat.v1.lite.TFLiteConverter.from_frozen_graph"),
    "saved_model": "the file is the saved_model.pb of a TensorFlow SavedModel, not an MMdnn IR graph: "
                   + _TO_TFLITE.format("tf.lite.TFLiteConverter.from_saved_model, given its directory"),
    "saved_model_dir": "the directory is a TensorFlow SavedModel ({}), not an NNEF model: "
                       + _TO_TFLITE.format("tf.lite.TFLiteConverter.from_saved_model"),
}


def _varint(data: bytes, at: int, end: int) -> Tuple[Optional[int], int]:
    """The varint at data[at:end] and where it ends; None when there is none
    (or it runs past what was read)."""
    value = 0
    end = min(end, len(data))
    for shift in range(0, 64, 7):
        if at >= end:
            break
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
    return None, at


def _fields(data: bytes, at: int, end: int) -> Iterator[Tuple[int, int, int, int]]:
    """The fields of the protocol-buffer message at data[at:end]: (field
    number, wire type, where its payload starts, where it ends), a field
    whose payload runs past what was read of the file included; ends early
    at anything malformed."""
    while at < end:
        tag, at = _varint(data, at, end)
        wire = None if tag is None else tag & 7
        start = at
        if wire == 0:
            value, at = _varint(data, at, end)
            if value is None:
                return
        elif wire == 2:
            n, start = _varint(data, at, end)
            if n is None:
                return
            at = start + n
        elif wire in (1, 5):
            at += 8 if wire == 1 else 4
        else:
            return
        if at > end:
            return
        yield tag >> 3, wire, start, at


# What is read of a .pb to tell what it holds: the whole of a file up to
# 16 MiB (an MMdnn IR graph holds no weights), else the first MiB (a
# TensorFlow graph, which holds them, is told by its first node).
_WHOLE, _HEAD = 16 << 20, 1 << 20


def _tensorflow_file(path: str) -> Optional[str]:
    """"graph" for a TensorFlow GraphDef, "saved_model" for a SavedModel's
    saved_model.pb, None for anything else (an MMdnn IR graph, or a file the
    importer then reads and judges). The IR's GraphDef holds its nodes
    (field 1) and a version number (2); TensorFlow's holds its function
    library in field 2, its versions in 3 and 4, and each node's attributes
    in the node's field 5, where the IR's are in field 4; a SavedModel
    starts with its schema version (1, a number) and its meta graphs (2)."""
    try:
        with paths.open_regular(path) as f:
            size = system(os.fstat, f.fileno()).st_size
            data = system(f.read, size if size <= _WHOLE else _HEAD)
    except (OSError, ValueError) as exc:  # the importer says what is wrong with the file
        if not is_own(exc):
            raise
        return None
    for count, (number, wire, start, end) in enumerate(_fields(data, 0, size)):
        if count == 0 and (number, wire) == (1, 0):
            return "saved_model" if any(n == 2 and w == 2 for n, w, _, _ in _fields(data, end, size)) else None
        if (number, wire) in ((2, 2), (3, 0), (4, 2)):
            return "graph"
        if (number, wire) not in ((1, 2), (2, 0)) or count > 1 << 16:
            return None
        if number == 1 and count < 16 and any(n in (5, 6, 7) for n, _, _, _ in _fields(data, start, end)):
            return "graph"
    return None


def _mmdnn(path: str, prefix: str) -> Source:
    kind = _tensorflow_file(path)
    if kind is not None:
        raise Unavailable(_TENSORFLOW[kind])
    return Source(MMDNN, prefix, (path, prefix + ".npy"), None)


def resolve(model_path: str) -> Source:
    path = os.fspath(model_path)
    ext = os.path.splitext(path)[1].lower()
    fmt = BY_EXTENSION.get(ext)
    if paths.isdir(path):
        if fmt is not None and fmt is not NNEF:
            # Named as a file of another format: no NNEF model is meant.
            raise Unavailable("the model is a directory, not a regular file; nothing is read from it")
        graph = os.path.join(path, "graph.nnef")
        if not paths.exists(graph):
            for name in ("saved_model.pb", "saved_model.pbtxt"):
                if paths.isfile(os.path.join(path, name)):
                    raise Unavailable(_TENSORFLOW["saved_model_dir"].format("it holds " + name))
        return Source(NNEF, path, (graph,), path)
    if fmt is MMDNN:
        if not paths.isfile(path):
            raise _missing(path, "no such file")
        return _mmdnn(path, path[: -len(ext)])
    if fmt is not None:
        if not paths.exists(path) or file_kind(path) is not None:
            # (The importers check again the file they open.)
            raise _missing(path, "no such file")
        return Source(fmt, path, (path,), (os.path.dirname(path) or os.curdir) if fmt is NNEF else None)
    if not paths.exists(path) and paths.isfile(path + ".pb"):
        return _mmdnn(path + ".pb", path)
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
