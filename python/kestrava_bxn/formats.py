"""The model formats: how a format is told from the path, and the loading
of what a conversion of a format uses, when the first conversion of that
format comes (see :func:`load`).

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import importlib
import os
import sys
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Set, Tuple, Union

from kestrava_bxn.boundary import current, is_own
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
    # The modules its conversions use besides the importer module and what
    # every conversion uses: those the importer loads when it first needs
    # them (the NNEF package's shape functions, the MMdnn weights' reader,
    # NumPy's generators of placeholder values ...).
    uses: Tuple[str, ...] = ()


TFLITE = Format("TensorFlow Lite", ".tflite file", "kestrava_bxn.wenlor", "TFLiteImporter",
                lambda cls, src, opt: cls(src))
ONNX = Format("ONNX", ".onnx file", "kestrava_bxn.pilvane", "ONNXImporter", lambda cls, src, opt: cls(src))
NNEF = Format("NNEF", "directory with graph.nnef and weights, its .tgz (as NNEF's tools compress it), or a .nnef "
              "graph file", "kestrava_bxn.dulmark",
              "NNEFImporter", lambda cls, src, opt: cls(src, opt.get("nnef_format", "nchw")),
              needs=(("nnef", "nnef"),),
              uses=("nnef", "ast", "collections", "logging", "logging.handlers", "kestrava_bxn.utils",
                    "kestrava_bxn.nnef_archive", "zlib"))
MMDNN = Format("MMdnn IR", ".pb graph file (weights in the .npy beside it) or the path without .pb",
               "kestrava_bxn.corvish", "MMdnnImporter", lambda cls, src, opt: cls(src),
               uses=("kestrava_bxn.kestrava_mmdnn_ir_pb2", "kestrava_bxn.corvish_weights", "kestrava_bxn.trevanne",
                     "logging.handlers", "numpy.random"))
BXN = Format("bxn", ".bxn file, read back and written again where the reader reads its every layer: not one with "
             "a dense or linear layer, as most converted classifiers hold", "kestrava_bxn.felquin", "BXNImporter",
             lambda cls, src, opt: cls(src))
FORMATS = (TFLITE, ONNX, NNEF, MMDNN, BXN)
BY_EXTENSION = {".tflite": TFLITE, ".onnx": ONNX, ".nnef": NNEF, ".tgz": NNEF, ".pb": MMDNN, ".bxn": BXN}

# What every conversion uses, whatever its format: NumPy, the core, the
# writer and the bxn file's tables (the summary reads the written file). In
# each list here, what an extension module of the package imports as it is
# made comes before it (see load).
WRITER = ("atexit", "numpy", "kestrava_bxn._core", "kestrava.lumo", "kestrava.lumo.errors", "kestrava.bxnx",
          "flatbuffers.builder", "flatbuffers.number_types", "json", "collections.abc", "kestrava_bxn.gastrel")
# Loaded with the API besides, so that no first conversion meets them: the
# outside extension modules that a format uses and that lose an exception
# that comes while they initialise, raising one of their own in its place:
# the NNEF package's C module (NumPy's import_array prints the exception and
# raises ImportError) and NumPy's generators (Cython's modules: "cannot
# initialise module strings"), which the NNEF and MMdnn importers and the
# memory-map image use. And the module of protobuf (the MMdnn importer's) whose
# loading looks for optional names with `from ... import` and takes the
# ImportError: where a signal's handler raises as Python words that
# ImportError, Python replaces the handler's exception with its own
# ("TypeError: expected a message argument"). No other module a first
# conversion of a format loads meets such an ImportError
# (tests/test_interrupted_loading.py); matplotlib's loading, for the
# memory-map image, may (python-dateutil 2's `from six.moves import winreg`):
# it costs 0.6 s, too much for every import of the API, and the README tells
# a program that minds to import it first.
WITH_THE_API = (WRITER, ("nnef",), ("numpy.random",), ("google.protobuf.internal.api_implementation",))
# What only the memory-map image uses (the writer's save_map option).
DRAWING = ("matplotlib", "matplotlib.figure", "matplotlib.backends.backend_agg", "PIL.PngImagePlugin",
           "PIL.BmpImagePlugin", "PIL.GifImagePlugin", "PIL.JpegImagePlugin", "PIL.PpmImagePlugin", "numpy.random")


def load_failure(fmt: Format, missing: str) -> str:
    """Why a format cannot be converted here: the module its conversions
    need that this installation does not have, and what to install."""
    for module, package in fmt.needs:
        if missing == module or missing.startswith(module + "."):
            return (f"{fmt.name} models need the Python package '{package}', which does not load (no module named "
                    f"'{missing}'): install it with 'pip install {package}'")
    return f"{fmt.name} models cannot be converted: this installation has no module {missing}"


# ---------------------------------------------------------------------------
# Loading

# The groups of modules loaded in full in this process.
_loaded: Set[Tuple[str, ...]] = set()


def load(modules: Tuple[str, ...], failure: Callable[[str], str]) -> None:
    """Import modules, in order, unless loaded already, in the caller's
    thread, as any import statement does; Unavailable(failure(name)) where
    this installation has no module of that name (told by the import
    system's finders, before anything of it is loaded).

    What an import raises, an ImportError of a module that is there but does
    not load among it, is raised as itself; so is an exception that the
    program's code raises meanwhile (a signal handler's KeyboardInterrupt, a
    time limit, an import hook's): it cuts the import short, and what the
    import system leaves of it is the import system's (see the README, "In
    your program"). The package's extension modules are made from C++ code
    that runs no Python code once what they import is loaded (every group
    here lists it first): the program's exception comes between two modules'
    making, never inside one."""
    if modules in _loaded and all(sys.modules.get(module) is not None for module in modules):
        return
    call = current()
    for module in modules:
        if call is not None and call.importing(module):
            # (the program's code that a call's loading of it runs, a log
            # handler, converts: the module is not there yet)
            raise Unavailable(f"{module} is being loaded by this thread, which converts from inside its loading "
                              "(the program's code that the loading runs): convert once it is loaded")
    for module in modules:
        if sys.modules.get(module) is None:
            missing = _not_installed(module)
            if missing is not None:
                raise Unavailable(failure(missing))
            # (kept on the call's record while it is imported: a record goes
            # with its call, whatever cuts the import short)
            if call is not None:
                call.loading.append(module)
            importlib.import_module(module)
            if call is not None:
                call.loading.remove(module)
    _loaded.add(modules)


def _not_installed(module: str) -> Optional[str]:
    """The first of module and the packages it lies in that this
    installation does not have (importlib.util.find_spec finds no place it
    is loaded from), or None. A package is imported to look inside it, as
    the import system does."""
    import importlib.util

    parts = module.split(".")
    for end in range(1, len(parts) + 1):
        name = ".".join(parts[:end])
        if name in sys.modules:
            if sys.modules[name] is None:  # (the import system's mark of a module not to be imported)
                return name
            continue
        if importlib.util.find_spec(name) is None:
            return name
        if end < len(parts):
            importlib.import_module(name)
    return None


def importer_class(fmt: Format) -> type:
    """The importer class of a format, once everything a conversion of it
    uses is loaded (see :func:`load`). Looked up when it is needed, so that
    an importer added to the package is used as soon as it is there."""
    load(WRITER + fmt.uses + (fmt.module,), lambda missing: load_failure(fmt, missing))
    module = sys.modules.get(fmt.module)
    cls = getattr(module, fmt.cls, None)
    if cls is None:
        made_by_the_import_system = getattr(getattr(module, "__spec__", None), "loader", None) is not None
        if module is not None and made_by_the_import_system and set(vars(module)) <= _IMPORT_SYSTEMS:
            # (an import that an exception cut short between its steps, as
            # Python's import system can leave it: see the README)
            raise Unavailable(f"{fmt.name} models cannot be converted in this process: its importer module "
                              f"{fmt.module} was left empty by an import that an exception cut short; restart the "
                              "process")
        raise Unavailable(f"{fmt.name} models cannot be converted yet: this build has no {fmt.name} importer")
    return cls


# What the import system itself puts in a module before its code runs.
_IMPORT_SYSTEMS = frozenset({"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__path__",
                             "__cached__", "__builtins__"})


def load_writer() -> type:
    """The writer's class, KestravaExporter, once everything every
    conversion uses is loaded (see :func:`load`)."""
    load(WRITER, lambda missing: f"the writer cannot be loaded: this installation has no module {missing}")
    return sys.modules["kestrava_bxn.gastrel"].KestravaExporter


def load_drawing() -> None:
    """Load what drawing the memory-map image takes (matplotlib), for the
    conversion that asks for the image, before it is converted (see
    :func:`load`); conversions without one do not load it."""
    load(DRAWING, lambda missing: f"the memory-map image cannot be drawn: this installation has no module "
                                  f"{missing}; install matplotlib with 'pip install matplotlib'")


def format_status() -> Tuple[List[str], List[str]]:
    """(the formats this installation converts, those it does not with why)."""
    found, missing = [], []
    for fmt in FORMATS:
        try:
            importer_class(fmt)
        except Unavailable as exc:
            if not is_own(exc):
                raise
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
# The files of the frameworks themselves, by their names: what they are and
# what to convert them to.
_FRAMEWORK_FILES = {
    ".h5": "Keras", ".hdf5": "Keras", ".keras": "Keras", ".pt": "PyTorch", ".pth": "PyTorch",
}
_TO_FORMAT = {
    "Keras": _TO_TFLITE.format("tf.lite.TFLiteConverter.from_keras_model, given the model that "
                               "keras.models.load_model loads from it"),
    "PyTorch": "export the model to ONNX with torch.onnx.export (load the module and its weights first) and "
               "convert the .onnx file",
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
    from kestrava_bxn import _core

    try:
        with paths.open_regular(path) as f:
            size = _core.stat(f.fileno()).st_size
            data = f.read(size if size <= _WHOLE else _HEAD)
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
    framework = _FRAMEWORK_FILES.get(ext)
    if framework is not None:
        raise Unavailable(f"a {ext} file is a {framework} model, which this converter does not read: "
                          f"{_TO_FORMAT[framework]}")
    known = "; ".join(formats()) or "none"
    raise Unavailable(f"unknown model format '{escaped(ext or os.path.basename(path))}': this installation converts "
                      f"{known}")


def importer_for(model_path: Union[str, bytes, os.PathLike]) -> type:
    """The importer class for a model path (see :mod:`kestrava_bxn.convert`
    for how the format is told from the path). The path is checked as
    :func:`~kestrava_bxn.convert.convert` checks it: a str, bytes or
    os.PathLike, not empty, with no NUL."""
    from kestrava_bxn.arguments import path_text

    model_path = path_text(model_path, "model_path")
    try:
        return importer_class(resolve(model_path).fmt)
    except Unavailable as exc:
        if not is_own(exc):
            raise
        raise ConversionError(f"cannot convert '{shown_path(model_path)}': {exc}") from None
