"""The sweep: this converter and the peers on models from 5 MB to 1.5 GB, side
by side in one run: torchvision models as ONNX, Keras models as TensorFlow
Lite (both with random weights, float32), and VGG-style ONNX nets of four
sizes. Each model goes through the floor (read the model, write output
bytes of the bxn file's size), this converter, the same converter from
another build (--before, the build it is compared with), MNN's converter and
OpenVINO's, as tflite_bench.py measures them: in-process (imports excluded)
and on the command line (the whole process), each in a process of its own,
the converters alternating run by run in a rotating order, the machine's
pending writes flushed (os.sync, untimed) before each measurement, so that
none pays for the output of the one before it. Times are best / median /
worst; memory the median of the runs; the load average (1 minute) is given
per model, from its first round to its last.

    PYTHONPATH=build/<dir>/pkg python bench/sweep.py --before build/<other dir>/pkg \\
        --other-python BENCH_VENV/bin/python --tf-python BENCH_VENV/bin/python \\
        [--repeat 5] [--large 100 --large-repeat 3] [--workdir /tmp/kestrava_sweep] [--only NAME,...]

The ONNX models are made with this Python (torch and torchvision), the TFLite
ones with --tf-python (TensorFlow), once, into --workdir. The peers live
only in the benchmark venv, BENCH_VENV (see bench/README.md).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tflite_bench as tb  # noqa: E402

TORCHVISION = ("squeezenet1_1", "mobilenet_v2", "densenet121", "resnet18", "resnet50", "resnet101", "resnet152",
               "alexnet", "vgg16")
KERAS = ("EfficientNetB0", "InceptionV3", "ResNet50", "VGG16")
# VGG-style nets: (channel width factor, units of the two hidden dense layers).
VGG_STYLE = {"vgg_style_46mb": (0.5, 640), "vgg_style_184mb": (1, 1344), "vgg_style_733mb": (1, 5504),
             "vgg_style_1556mb": (2, 6144)}

MAKE_ONNX = r"""
import json, os, sys, warnings
import torch, torchvision
from torch import nn
warnings.simplefilter("ignore")
out, torchvision_names, vgg_style = sys.argv[1], sys.argv[2].split(","), json.loads(sys.argv[3])


class VGGStyle(nn.Module):
    def __init__(self, width, units, classes=1000):
        super().__init__()
        layers, c = [], 3
        for v in [64, "M", 128, "M", 256, 256, "M", 512, 512, "M", 512, 512, "M"]:
            if v == "M":
                layers.append(nn.MaxPool2d(2))
            else:
                layers += [nn.Conv2d(c, int(v * width), 3, padding=1), nn.ReLU(inplace=True)]
                c = int(v * width)
        self.features = nn.Sequential(*layers)
        self.classifier = nn.Sequential(nn.Flatten(), nn.Linear(c * 49, units), nn.ReLU(inplace=True),
                                        nn.Linear(units, units), nn.ReLU(inplace=True), nn.Linear(units, classes))

    def forward(self, x):
        return self.classifier(self.features(x))


makers = {name: (lambda name=name: getattr(torchvision.models, name)(weights=None)) for name in torchvision_names}
makers.update({name: (lambda w=w, u=u: VGGStyle(w, u)) for name, (w, u) in vgg_style.items()})
for name, make in makers.items():
    path = os.path.join(out, name + ".onnx")
    if os.path.exists(path):
        continue
    torch.manual_seed(1)
    with torch.no_grad():
        torch.onnx.export(make().eval(), torch.randn(1, 3, 224, 224), path + ".tmp", opset_version=13, dynamo=False,
                          input_names=["image"], output_names=["logits"])
    os.replace(path + ".tmp", path)
    print(name, os.path.getsize(path), "bytes")
"""

MAKE_TFLITE = r"""
import os, sys
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
import tensorflow as tf, keras
out = sys.argv[1]
for name in sys.argv[2].split(","):
    path = os.path.join(out, "keras_" + name + ".tflite")
    if os.path.exists(path):
        continue
    keras.utils.set_random_seed(1)
    data = tf.lite.TFLiteConverter.from_keras_model(getattr(keras.applications, name)(weights=None)).convert()
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)
    print(name, len(data), "bytes")
"""

# The command line of MNN's converter, by the model's format.
MNN_FORMAT = {".onnx": "ONNX", ".tflite": "TFLITE"}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default="/tmp/kestrava_sweep")
    ap.add_argument("--before", default=None, help="package directory of the build compared with")
    ap.add_argument("--other-python", default=None, help="Python of the venv with MNN and openvino")
    ap.add_argument("--tf-python", default=None, help="Python with TensorFlow (makes the TFLite models)")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--large", type=float, default=None, help="models of at least this many MB get --large-repeat")
    ap.add_argument("--large-repeat", type=int, default=3)
    ap.add_argument("--only", default=None, help="the models to measure, by name (default: all)")
    ap.add_argument("--no-sync", action="store_true", help="no os.sync() before each measurement")
    args = ap.parse_args()

    workdir = pathlib.Path(args.workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-c", MAKE_ONNX, str(workdir), ",".join(TORCHVISION), json.dumps(VGG_STYLE)],
                   check=True)
    if args.tf_python:
        subprocess.run([args.tf_python, "-c", MAKE_TFLITE, str(workdir), ",".join(KERAS)], check=True)
    names = [*TORCHVISION, *("keras_" + k for k in KERAS if args.tf_python), *VGG_STYLE]
    if args.only:
        names = [n for n in names if n in args.only.split(",")]
    models = [next(workdir.glob(name + ".*")) for name in names]

    ours_env, kinds, python_of, env_of, ovc = tb.runners(args)
    rows = []
    for src in models:
        # MNN reads the model's own format.
        fmt = MNN_FORMAT[src.suffix]
        tb.WORKERS["mnn"] = MNN_WORKER.replace('"-f", "TFLITE"', f'"-f", "{fmt}"')
        cli = dict(tb.CLI, mnn=[a.replace("'-f', 'TFLITE'", f"'-f', '{fmt}'") for a in tb.CLI["mnn"]])
        rows += tb.measure_models([src], cli, args, kinds, python_of, env_of, ovc, workdir)
        print_loads(rows[-1:])  # (as it goes: a long run can be watched)
    print()
    tb.print_models(rows, kinds, " file")
    print()
    print_loads(rows)


MNN_WORKER = tb.WORKERS["mnn"]


def print_loads(rows):
    for src, _, _, loads in rows:
        print("%s: load average %.1f to %.1f" % (src.stem, min(loads), max(loads)), flush=True)


if __name__ == "__main__":
    main()
