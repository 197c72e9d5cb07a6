"""TensorFlow Lite's own interpreter (LiteRT) run on a list of models in a
child process, for the tests that compare converted files with what it
computes: its builtin kernels without the default delegate, or as a user
runs it, with the default delegate (XNNPACK, which computes the float
kernels of weight-only quantised models on the dequantised weights)."""
import json
import os
import pathlib
import subprocess
import sys

import numpy as np

# Runs every model of a job list in one process (the interpreter can end the
# process on a model it does not take); per model it stores the real input
# values its codes stand for, and the real output values with their steps,
# or the interpreter's refusal (as it prepares or runs the model).
CHILD = r"""
import json, sys
import numpy as np
from ai_edge_litert.interpreter import Interpreter, OpResolverType
jobs = json.load(open(sys.argv[1]))
seed, amplitude, delegate = int(sys.argv[3]), float(sys.argv[4]), sys.argv[5] == "delegate"
by_position = sys.argv[6] == "position"
key = lambda k, d: str(k) if by_position else d["name"]
report = {}
for name, (model, out) in jobs.items():
    try:
        it = Interpreter(model_path=model, experimental_op_resolver_type=OpResolverType.AUTO if delegate
                         else OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
        it.allocate_tensors()
    except Exception as e:
        report[name] = str(e)
        continue
    rng = np.random.default_rng(seed)
    saved = {}
    for k, d in enumerate(it.get_input_details()):
        x = rng.uniform(-amplitude, amplitude, d["shape"])
        s, z = d["quantization"]
        if s:
            info = np.iinfo(d["dtype"])
            q = np.clip(np.round(x / s) + z, info.min, info.max).astype(d["dtype"])
            it.set_tensor(d["index"], q)
            saved["in:" + key(k, d)] = (q.astype(np.float64) - z) * s
        else:
            it.set_tensor(d["index"], x.astype(d["dtype"]))
            saved["in:" + key(k, d)] = x.astype(d["dtype"]).astype(np.float64)
    try:
        it.invoke()
    except Exception as e:
        report[name] = str(e)
        continue
    for k, d in enumerate(it.get_output_details()):
        v = it.get_tensor(d["index"]).astype(np.float64)
        s, z = d["quantization"]
        saved["out:" + key(k, d)] = (v - z) * s if s else v
        saved["step:" + key(k, d)] = np.float64(s)
    np.savez(out, **saved)
    report[name] = None
json.dump(report, open(sys.argv[2], "w"))
"""


def interpreter_reports(tmp, models, seed=5, amplitude=1.0, delegate=False, by_position=False):
    """name -> the interpreter's stored values for the model `models[name]`
    (its bytes, or its path) run on inputs drawn uniformly from
    [-amplitude, amplitude] with NumPy's generator of `seed`, with the
    default delegate or without (see CHILD), or the interpreter's refusal
    text; the models run in one child process. The values are keyed by the
    tensors' names, or by_position by their places in the input and output
    lists ("in:0", "out:1"), for models whose tensors have no names."""
    jobs = {}
    for name, data in models.items():
        if isinstance(data, (str, os.PathLike)):
            path = pathlib.Path(data)
        else:
            path = tmp / f"{name}.tflite"
            path.write_bytes(data)
        jobs[name] = [str(path), str(tmp / f"{name}.npz")]
    (tmp / "jobs.json").write_text(json.dumps(jobs))
    proc = subprocess.run([sys.executable, "-c", CHILD, str(tmp / "jobs.json"), str(tmp / "report.json"), str(seed),
                           str(amplitude), "delegate" if delegate else "builtin", "position" if by_position else "name"],
                          capture_output=True, text=True, timeout=600, env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2"))
    assert proc.returncode == 0, proc.stderr[-2000:]
    report = json.loads((tmp / "report.json").read_text())
    return {name: dict(np.load(jobs[name][1])) if report[name] is None else report[name] for name in models}
