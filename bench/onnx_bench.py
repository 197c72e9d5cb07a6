"""ONNX conversion benchmark: time and peak memory of converting models
exported from torchvision (random weights, float32, opset 13; by default
SqueezeNet 1.1, MobileNetV2 and ResNet50) to bxn, against the floor (read
the .onnx, write the output bytes) and against two other converters on the
same file: MNN's converter (through its
conversion function, _tools.mnnconvert, not the mnnconvert wrapper, whose
import installs a package with pip and which reports each conversion to a
logging service) and OpenVINO's convert_model (telemetry opted out,
OPENVINO_TELEMETRY_OPTOUT=1).

Two measurements per converter and run, each in a process of its own:
in-process, the wall time of the work inside the process (imports excluded;
ours converts through the API, convert()),
peak RSS the process's peak resident set (wait4), extra RSS the peak minus
what the process held just before the work; and on the command line, the
wall time of the whole process as a user runs it (`kestrava-convert`,
OpenVINO's `ovc`, MNN's converter function in a Python process of its own),
measured from outside. Start-up is measured apart: the interpreter alone and
the import of the front end, the ONNX importer and the writer. The
converters alternate run by run; each time is best / median / worst of
--repeat runs. The measuring machinery is tflite_bench.py's.

    PYTHONPATH=build/<dir>/pkg python bench/onnx_bench.py --other-python <venv>/bin/python [--repeat 5] \
        [--models squeezenet1_1,mobilenet_v2,resnet50] [--before build/<other dir>/pkg]

The models are exported once into --workdir with this Python (torch and
torchvision). The other converters live only in the benchmark venv:
    python -m venv <venv> && <venv>/bin/pip install MNN openvino
"""
import argparse
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tflite_bench as tb  # noqa: E402

MAKE_MODELS = r"""
import os, sys, warnings
import torch, torchvision
warnings.simplefilter("ignore")
out = sys.argv[1]
for name in sys.argv[2].split(","):
    path = os.path.join(out, name + ".onnx")
    if os.path.exists(path):
        continue
    torch.manual_seed(1)
    model = getattr(torchvision.models, name)(weights=None).eval()
    torch.onnx.export(model, torch.randn(1, 3, 224, 224), path + ".tmp", opset_version=13, dynamo=False,
                      input_names=["image"], output_names=["logits"])
    os.replace(path + ".tmp", path)
    print(name, os.path.getsize(path), "bytes")
"""

# The workers of the TFLite benchmark, MNN's reading ONNX.
tb.WORKERS["mnn"] = tb.WORKERS["mnn"].replace('"-f", "TFLITE"', '"-f", "ONNX"')
assert '"-f", "ONNX"' in tb.WORKERS["mnn"]

# The whole-process command lines: the TFLite benchmark's, MNN reading ONNX.
CLI = dict(tb.CLI)
CLI["mnn"] = [a.replace("'-f', 'TFLITE'", "'-f', 'ONNX'") for a in tb.CLI["mnn"]]
assert any("'-f', 'ONNX'" in a for a in CLI["mnn"])

STARTUP = {
    "interpreter start": "pass",
    "import kestrava_bxn (front end, ONNX importer, writer)":
        "import time; t = time.perf_counter(); import kestrava_bxn.convert, kestrava_bxn.pilvane, "
        "kestrava_bxn.gastrel; print(time.perf_counter() - t)",
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default="/tmp/kestrava_onnx_bench")
    ap.add_argument("--other-python", default=None, help="Python of the venv with MNN and openvino")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--models", default="squeezenet1_1,mobilenet_v2,resnet50")
    ap.add_argument("--before", default=None, help="package directory of another build, measured beside this one")
    ap.add_argument("--no-sync", action="store_true", help="no os.sync() before each measurement")
    args = ap.parse_args()

    workdir = pathlib.Path(args.workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-c", MAKE_MODELS, str(workdir), args.models], check=True)
    models = [workdir / (m + ".onnx") for m in args.models.split(",")]

    ours_env, kinds, python_of, env_of, ovc = tb.runners(args)
    startup = tb.measure_startup(STARTUP, args.repeat, ours_env)

    rows = tb.measure_models(models, CLI, args, kinds, python_of, env_of, ovc, workdir)

    tb.print_startup(startup, args.repeat)
    tb.print_models(rows, kinds, ".onnx")


if __name__ == "__main__":
    main()
