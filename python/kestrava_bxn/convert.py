"""Front end: import a model, wrap it into a ModelGraph, write a bxn file.

    python -m kestrava_bxn.convert MODEL OUTPUT.bxn [options]
    kestrava-convert MODEL OUTPUT.bxn [options]

The output is written atomically: to a temporary file beside it, then
renamed, so a failed conversion never leaves a partial file.
"""
import argparse
import os
import sys
import tempfile

__all__ = ["ModelGraph", "convert", "importer_for", "main"]


class ModelGraph:
    """What the writer is given: the graph, its inputs and outputs, and the
    data of every constant and variable node."""

    def __init__(self, graph, inputs, outputs, tensor_dict=None):
        self.jz_nx_graph = graph
        self.orig_inputs = list(inputs)
        self.orig_outputs = list(outputs)
        if tensor_dict is None:
            tensor_dict = {}
            for name, node in graph.nodes(data=True):
                if node.get("op") in ("constant", "variable") and "np_tensor" in node:
                    tensor_dict[name] = node["np_tensor"]
        self.tensor_dict = tensor_dict

    def optimize(self):
        """Graph-level clean-up before writing; the importers leave graphs
        that need none, so this changes nothing."""
        return None


# Importer per file extension: (module, class name).
_IMPORTERS = {
    ".tflite": ("kestrava_bxn.wenlor", "TFLiteImporter"),
    ".onnx": ("kestrava_bxn.pilvane", "ONNXImporter"),
    ".nnef": ("kestrava_bxn.dulmark", "NNEFImporter"),
    ".bxn": ("kestrava_bxn.felquin", "BXNImporter"),
}


def importer_for(model_path):
    """The importer class for a model path, chosen by its extension."""
    import importlib

    ext = os.path.splitext(model_path)[1].lower()
    if ext not in _IMPORTERS:
        raise ValueError(
            f"Unknown model format '{ext or model_path}': expected one of {', '.join(sorted(_IMPORTERS))}")
    module_name, class_name = _IMPORTERS[ext]
    module = importlib.import_module(module_name)
    if not hasattr(module, class_name):
        raise ValueError(f"Models of type '{ext}' cannot be converted by this version")
    return getattr(module, class_name)


def _import(model_path):
    importer = importer_for(model_path)(model_path)
    result = importer.run()
    if isinstance(result, tuple):
        graph, inputs, outputs = result
    else:  # the bxn reader returns the graph alone
        graph = result
        inputs = [n for n, d in graph.nodes(data=True) if d.get("op") == "external"]
        outputs = [n for n in graph.nodes if graph.out_degree(n) == 0]
    return ModelGraph(graph, inputs, outputs)


def convert(model, output_path, name=None, **writer_options):
    """Convert a model file (or a ModelGraph) and write the bxn file.

    Returns the number of bytes written."""
    from kestrava_bxn.gastrel import KestravaExporter

    graph = model if isinstance(model, ModelGraph) else _import(model)
    if name is None:
        name = os.path.splitext(os.path.basename(output_path))[0]
    data = KestravaExporter(graph, name, **writer_options).run()
    _write_atomically(output_path, data)
    return len(data)


def _write_atomically(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".bxn-", suffix=".tmp", dir=directory)
    try:
        # mkstemp makes the file private; the result gets the permissions an
        # ordinary open() would give it.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def summary(data):
    """Short description of a bxn file's content."""
    from kestrava.bxnx import Model

    model = Model.GetRootAs(data, 0)
    lines = [f"model '{model.Name().decode()}': {model.LayersLength()} layers, {len(data)} bytes"]
    if model.BlockCount() is not None:
        lines.append(f"activation arena: {model.BlockCount()} blocks of {model.BlockSize()} bytes")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="kestrava-convert", description="Convert a model into a bxn model file.")
    parser.add_argument("model", help="model file (.tflite, .onnx, .bxn, ...)")
    parser.add_argument("output", help="bxn file to write")
    parser.add_argument("--name", help="model name (default: the output file's stem)")
    parser.add_argument("--no-mem-map", action="store_true", help="write no activation memory plan")
    parser.add_argument("--labels", help="text file with one class label per line")
    parser.add_argument("--normalization", default="none", help="image normalisation text recorded in the file")
    args = parser.parse_args(argv)
    options = {"mem_map": not args.no_mem_map, "normalization": args.normalization}
    if args.labels:
        with open(args.labels, encoding="utf-8") as f:
            options["labels"] = [line.rstrip("\n") for line in f]
    try:
        convert(args.model, args.output, name=args.name, **options)
    except Exception as exc:  # every failure of a conversion ends with one clear line
        print(f"kestrava-convert: error: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    with open(args.output, "rb") as f:
        print(summary(f.read()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
