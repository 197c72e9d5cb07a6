"""The published NNEF parser, in a process of its own (it ends its process on
some texts): reads one request a line on standard input, {"graph": path,
"quant": path or null, "lowered": [names], "variables": directory or null, "shapes": whether
to infer the shapes},
and answers one line on standard output: {"graph": canonical graph} or
{"error": [type, text]}."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import nnef  # noqa: E402

import nnef_canonical  # noqa: E402


def answer(request):
    try:
        g = nnef.parse_file(request["graph"], request["quant"], lowered=request["lowered"])
        if request["variables"] is not None:
            directory = request["variables"]
            for op in g.operations:
                if op.name == "variable":
                    path = os.path.join(directory, op.attribs["label"].lstrip("/") + ".dat")
                    with open(path, "rb") as f:
                        data = nnef.read_tensor(f)
                    name = op.outputs["output"]
                    t = g.tensors[name]
                    g.tensors[name] = nnef.Tensor(t.name, t.dtype, list(data.shape), data, t.quantization)
        if request.get("shapes"):
            nnef.infer_shapes(g)
        return {"graph": nnef_canonical.graph(g)}
    except Exception as e:  # noqa: BLE001  (its answer, compared)
        return {"error": [type(e).__name__, str(e)]}


for line in sys.stdin:
    sys.stdout.write(json.dumps(answer(json.loads(line))) + "\n")
    sys.stdout.flush()
