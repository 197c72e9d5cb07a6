"""NNEF conversion benchmark: the time of each step of converting real NNEF
models with the API, each run a process of its own: opening the model (the
importer's parser, which checks the text as it reads it and lowers the
fragments the graph invokes, the weights),
importing it (the handlers, folding operations on data, the NHWC rewrite)
and writing the bxn bytes. The models are those of the NNEF importer's
end-to-end tests (tests/fixtures/nnef/make_models.py, made into its cache
when missing): from ONNX through nnef-tools, and from TensorFlow Lite, whose
output holds a fragment relu6, a filter moved by transpose(variable) per
convolution and, for the int8 model, variables stored as codes. Best /
median / worst of --repeat runs, the models alternating.

    PYTHONPATH=build/<dir>/pkg python bench/nnef_bench.py [--repeat 5] [--models resnet18,...]

Run it once with each build to compare them: what a model cannot be
converted with is reported as refused, with the first words of why.

With --large-texts, a 10 MB and a 50 MB text (one constant of 2 * 10^6 and
10^7 values) are read by the importer (the constructor: parse, shapes) and by the published parser (load_graph, infer_shapes), each
run a process of its own: wall time and peak resident memory.

With --against-onnx, the whole conversion (convert_to_bytes) of each NNEF
model is timed against that of the ONNX file nnef-tools made it from
(torchvision's resnet18 and mobilenet_v2 exported by torch), and so are the
importer and the writer alone (the importer made and run, the bytes written:
no front end), each run a process of its own with the package's modules
loaded before the clock starts: the writer's, and each of the two formats'
importer module and the modules its conversions load (formats.FORMAT.uses),
so that both forms are timed without first imports. The two forms
alternate; the tables give best / median / worst and the ratio of the
medians. --cold-imports leaves out the modules the formats' conversions
load, so that a first conversion's imports are timed too.
"""
import argparse
import importlib.util
import json
import pathlib
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT = "resnet18,mobilenet_v2,regnet_x_400mf,mobilenet_v2_f32,mobilenet_v2_int8"

CHILD = r"""
import contextlib, io, json, sys, time
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.dulmark import NNEFImporter
from kestrava_bxn.gastrel import KestravaExporter
path, layout = sys.argv[1], sys.argv[2]
times = {}
try:
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        start = time.perf_counter()
        importer = NNEFImporter(path, layout)
        times["open"] = time.perf_counter() - start
        start = time.perf_counter()
        graph, inputs, outputs = importer.run()
        times["import"] = time.perf_counter() - start
        start = time.perf_counter()
        data = KestravaExporter(ModelGraph(graph, inputs, outputs), "bench").run()
        times["write"] = time.perf_counter() - start
    print(json.dumps({"times": times, "bytes": len(data)}))
except Exception as e:
    print(json.dumps({"refused": f"{type(e).__name__}: {str(e)[:90]}"}))
"""


AGAINST = r"""
import contextlib, importlib, io, json, sys, time
import kestrava_bxn.dulmark, kestrava_bxn.pilvane, kestrava_bxn.gastrel, nnef, nnef.shapes  # noqa: F401
from kestrava_bxn import formats
from kestrava_bxn.convert import ModelGraph, convert_to_bytes
from kestrava_bxn.dulmark import NNEFImporter
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.pilvane import ONNXImporter
path, what, cold = sys.argv[1], sys.argv[2], sys.argv[3] == "cold"
if not cold:
    for fmt in (formats.ONNX, formats.NNEF):
        for module in getattr(formats, "WRITER", ()) + (fmt.module,) + tuple(getattr(fmt, "uses", ())):
            importlib.import_module(module)
with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
    start = time.perf_counter()
    if what == "convert":
        data = convert_to_bytes(path)
    else:
        importer = NNEFImporter(path, "nchw") if path.endswith(".nnef") else ONNXImporter(path)
        data = KestravaExporter(ModelGraph(*importer.run()), "bench").run()
    seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "bytes": len(data)}))
"""


def against_onnx(directory, names, repeat, cold):
    steps = ("convert", "importer")
    runs = {(s, n, f): [] for s in steps for n in names for f in ("onnx", "nnef")}
    for _ in range(repeat):
        for name in names:
            for step in steps:
                for form in ("onnx", "nnef"):
                    out = subprocess.run([sys.executable, "-c", AGAINST, str(directory / f"{name}.{form}"), step,
                                          "cold" if cold else "loaded"],
                                         capture_output=True, text=True, check=True).stdout
                    runs[step, name, form].append(json.loads(out)["seconds"])
    print("| model | timed | ONNX (s) | NNEF (s) | NNEF / ONNX (medians) |")
    print("|---|---|---:|---:|---:|")
    for name in names:
        for step, timed in (("convert", "convert_to_bytes"), ("importer", "importer + writer")):
            cells = []
            for form in ("onnx", "nnef"):
                t = sorted(runs[step, name, form])
                cells.append(f"{t[0]:.3f} / {statistics.median(t):.3f} / {t[-1]:.3f}")
            ratio = statistics.median(runs[step, name, "nnef"]) / statistics.median(runs[step, name, "onnx"])
            print(f"| {name} | {timed} | " + " | ".join(cells) + f" | {ratio:.2f} |")


def models_dir():
    spec = importlib.util.spec_from_file_location("make_nnef_models", ROOT / "tests" / "fixtures" / "nnef" /
                                                  "make_models.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.cached(ROOT / "build" / "test-cache" / "nnef"), module.TFLITE_MODELS


# A large text read by one side, in a process of its own: the wall time of
# the read and the process's peak resident memory.
TEXT_CHILD = r"""
import json, resource, sys, time
side, path = sys.argv[1], sys.argv[2]
if side == "ours":
    import contextlib, io
    from kestrava_bxn.dulmark import NNEFImporter
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        NNEFImporter(path, "nchw")  # the text checked, parsed, its shapes inferred
else:
    import nnef
    start = time.perf_counter()
    g = nnef.load_graph(path)
    nnef.infer_shapes(g)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def large_texts(repeat):
    """Time and peak memory of reading a 10 MB and a 50 MB text (one constant
    of 2 * 10^6 and 10^7 values, "0.5, " each) by the importer and by the
    published parser (load_graph and infer_shapes), alternating."""
    import tempfile

    with tempfile.TemporaryDirectory() as work:
        print("| text | values | ours (s) | ours peak (MB) | published (s) | published peak (MB) |")
        print("|---|---:|---:|---:|---:|---:|")
        for mb, count in ((10, 2_000_000), (50, 10_000_000)):
            path = pathlib.Path(work) / f"t{mb}.nnef"
            path.write_text("version 1.0;\ngraph G( x ) -> ( y )\n{\n"
                            f"    x = external<scalar>(shape = [1, {count}]);\n"
                            f"    c = constant<scalar>(shape = [1, {count}], value = [" + ", ".join(["0.5"] * count) +
                            "]);\n    y = add(x, c);\n}\n")
            runs = {"ours": [], "published": []}
            for _ in range(repeat):
                for side in runs:
                    out = subprocess.run([sys.executable, "-c", TEXT_CHILD, side, str(path)], capture_output=True,
                                         text=True, check=True).stdout
                    runs[side].append(json.loads(out))
            cells = []
            for side in runs:
                t = sorted(r["seconds"] for r in runs[side])
                m = sorted(r["peak_mb"] for r in runs[side])
                cells += [f"{t[0]:.2f} / {statistics.median(t):.2f} / {t[-1]:.2f}", f"{statistics.median(m):.0f}"]
            size = path.stat().st_size / 1e6
            print(f"| {size:.1f} MB | {count:,} | " + " | ".join(cells) + " |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--models", default=DEFAULT)
    ap.add_argument("--against-onnx", action="store_true",
                    help="time whole conversions of resnet18 and mobilenet_v2 against their ONNX form")
    ap.add_argument("--cold-imports", action="store_true",
                    help="with --against-onnx: the modules the formats' conversions load are not loaded first")
    ap.add_argument("--large-texts", action="store_true",
                    help="time and peak memory of a 10 MB and a 50 MB text, against the published parser")
    args = ap.parse_args()
    if args.large_texts:
        large_texts(args.repeat)
        return
    directory, tflite = models_dir()
    if args.against_onnx:
        against_onnx(directory, ["resnet18", "mobilenet_v2"], args.repeat, args.cold_imports)
        return
    names = args.models.split(",")
    runs = {n: [] for n in names}
    for _ in range(args.repeat):
        for name in names:
            layout = "nhwc" if name in tflite else "nchw"
            out = subprocess.run([sys.executable, "-c", CHILD, str(directory / (name + ".nnef")), layout],
                                 capture_output=True, text=True, check=True).stdout
            runs[name].append(json.loads(out))
    print("| model | open (s) | import (s) | write (s) | bxn bytes |")
    print("|---|---:|---:|---:|---:|")
    for name in names:
        if "refused" in runs[name][0]:
            print(f"| {name} | refused: {runs[name][0]['refused']} | | | |")
            continue
        cells = []
        for step in ("open", "import", "write"):
            t = sorted(r["times"][step] for r in runs[name])
            cells.append(f"{t[0]:.3f} / {statistics.median(t):.3f} / {t[-1]:.3f}")
        print(f"| {name} | " + " | ".join(cells) + f" | {runs[name][0]['bytes']} |")


if __name__ == "__main__":
    main()
