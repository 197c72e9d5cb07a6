"""ONNX conversion benchmark: time and peak memory of converting ResNet50 and
MobileNetV2 exported from torchvision (random weights, float32, opset 13) to
bxn, against the floor (read the .onnx, write the output bytes) and against
two other converters on the same file: MNN's converter (through its
conversion function, _tools.mnnconvert, not the mnnconvert wrapper, whose
import installs a package with pip and which reports each conversion to a
logging service) and OpenVINO's convert_model (telemetry opted out,
OPENVINO_TELEMETRY_OPTOUT=1).

Each run is a process of its own; time is the wall time of the work inside
the process (imports excluded), peak RSS the process's peak resident set
(wait4), extra RSS the peak minus what the process held just before the work.
The converters alternate run by run; each figure is the best of --repeat
runs, with the median. The measuring machinery is tflite_bench.py's.

    PYTHONPATH=build/<dir>/pkg python bench/onnx_bench.py --other-python <venv>/bin/python [--repeat 5]

The models are exported once into --workdir with this Python (torch and
torchvision). The other converters live only in the benchmark venv:
    python -m venv <venv> && <venv>/bin/pip install MNN openvino
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tflite_bench as tb  # noqa: E402

MAKE_MODELS = r"""
import os, sys, warnings
import torch, torchvision
warnings.simplefilter("ignore")
out = sys.argv[1]
for name in ("resnet50", "mobilenet_v2"):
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

# The workers of the TFLite benchmark, reading ONNX.
tb.WORKERS["kestrava"] = tb.WORKERS["kestrava"].replace("wenlor import TFLiteImporter", "pilvane import ONNXImporter")
tb.WORKERS["kestrava"] = tb.WORKERS["kestrava"].replace("TFLiteImporter(src)", "ONNXImporter(src)")
assert "ONNXImporter(src)" in tb.WORKERS["kestrava"]
tb.WORKERS["mnn"] = tb.WORKERS["mnn"].replace('"-f", "TFLITE"', '"-f", "ONNX"')
assert '"-f", "ONNX"' in tb.WORKERS["mnn"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default="/tmp/kestrava_onnx_bench")
    ap.add_argument("--other-python", default=None, help="Python of the venv with MNN and openvino")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    workdir = pathlib.Path(args.workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-c", MAKE_MODELS, str(workdir)], check=True)
    models = [workdir / "resnet50.onnx", workdir / "mobilenet_v2.onnx"]

    ours_env = dict(os.environ)
    other_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    other_env["OPENVINO_TELEMETRY_OPTOUT"] = "1"
    kinds = [k for k in tb.KINDS if args.other_python or k in ("floor", "kestrava")]
    python_of = {k: sys.executable if k in ("floor", "kestrava") else args.other_python for k in kinds}
    env_of = {k: ours_env if k in ("floor", "kestrava") else other_env for k in kinds}

    mb = 1 << 20
    print("| model | .onnx (MB) | converter | time (s), best / median | vs floor | peak RSS (MB) | "
          "extra RSS (MB) | output (MB) |")
    print("|---|---:|---|---:|---:|---:|---:|---:|")
    for src in models:
        size, runs = None, {k: [] for k in kinds}
        for r in range(args.repeat):
            order = kinds[r % len(kinds):] + kinds[:r % len(kinds)]
            if size is None:  # the floor writes as many bytes as our output has
                order = ["kestrava"] + [k for k in order if k != "kestrava"]
            for kind in order:
                dst = workdir / (src.stem + "_" + kind + tb.SUFFIX[kind])
                try:
                    info = tb.run_worker(python_of[kind], kind, src, dst, [size] if kind == "floor" else [],
                                         env_of[kind])
                except RuntimeError as e:
                    print(e, file=sys.stderr)
                    continue
                if kind == "kestrava":
                    size = info["out_bytes"]
                runs[kind].append(info)
        floor = min(i["seconds"] for i in runs["floor"])
        for kind in kinds:
            if not runs[kind]:
                continue
            best = min(runs[kind], key=lambda i: i["seconds"])
            median = statistics.median(i["seconds"] for i in runs[kind])
            print("| %s | %.1f | %s | %.3f / %.3f | %.1fx | %.0f | %.0f | %.1f |" % (
                src.stem, src.stat().st_size / mb, kind, best["seconds"], median, best["seconds"] / floor,
                best["peak"] / mb, best["extra"] / mb, best["out_bytes"] / mb))


if __name__ == "__main__":
    main()
