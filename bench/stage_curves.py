"""Each stage of a conversion timed on its own, against the number of
operations: ONNX models made with onnx.helper, NNEF texts written directly.

Stages:
  read      the importer's construction: the file read and parsed
  lowering  the source operations turned into graph nodes (ONNX: the import
            graph, inputs, initializers and nodes)
  passes    the clean-up passes (ONNX: clean_graph and set_batch); for NNEF
            one figure holds lowering and passes, which its run() does in one
            go (the operations, the NCHW-to-NHWC rewrite, pad folding)
  plan      the writer's activation memory plan (memory_map, the defaults)
  write     the writer's run() with the plan in the graph (the ModelGraph's
            tensor_dict made first)
  check     the summary the command line prints (the verifier run over the
            file, and its tables read)

Graphs (all values [1, 64] float32):
  chain     Relu and Sigmoid, one after the other
  residual  Relu, Sigmoid, then Add of the last two, repeated

Each model is made in the parent and converted in a child process of its
own, which reports the stages and its peak resident memory. Sizes grow by
about 3 from one to the next; the ratio column is the time's growth over
the operations' growth (1 for a linear stage, a little more for n log n,
about the growth itself, 3, for a quadratic one).

    PYTHONPATH=build/<dir>/pkg python bench/stage_curves.py [--formats onnx,nnef] [--kinds chain,residual] \
        [--sizes 10000,30000,100000,300000,1000000] [--timeout 1800]
"""
import argparse
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time

STAGES = ("read", "lowering", "passes", "plan", "write", "check")


def ops(kind, n):
    """(op, inputs, output) triples: n operations on the input x."""
    out, names = [], ["x"]
    for i in range(n):
        name = f"t{i}"
        if kind == "residual" and i % 3 == 2:
            out.append(("add", [names[-1], names[-2]], name))
        else:
            out.append(("relu" if i % 3 == 0 else "sigmoid", [names[-1]], name))
        names.append(name)
    return out


def make_onnx(kind, n, path):
    import onnx
    from onnx import TensorProto, helper

    onnx_ops = {"relu": "Relu", "sigmoid": "Sigmoid", "add": "Add"}
    nodes = [helper.make_node(onnx_ops[op], inputs, [output], name=f"op_{output}") for op, inputs, output in ops(kind, n)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64])],
                              [helper.make_tensor_value_info(nodes[-1].output[0], TensorProto.FLOAT, [1, 64])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)


def make_nnef(kind, n, directory):
    os.makedirs(directory, exist_ok=True)
    body = ops(kind, n)
    last = body[-1][2]
    with open(os.path.join(directory, "graph.nnef"), "w") as f:
        f.write(f"version 1.0;\n\ngraph G( x ) -> ( {last} )\n{{\n    x = external<scalar>(shape = [1, 64]);\n")
        for op, inputs, output in body:
            f.write(f"    {output} = {op}({', '.join(inputs)});\n")
        f.write("}\n")


def _peak_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def child(fmt, path, output):
    from kestrava_bxn.convert import ModelGraph, summary
    from kestrava_bxn.gastrel import KestravaExporter

    times = {}
    quiet = contextlib.redirect_stdout(io.StringIO())
    with quiet:
        t = time.perf_counter()
        if fmt == "onnx":
            from kestrava_bxn.pilvane import ONNXImporter

            importer = ONNXImporter(path, "nchw")
            times["read"] = time.perf_counter() - t
            t = time.perf_counter()
            importer.output_names = [output]
            importer.generate_import_graph()
            importer.import_inputs()
            importer.import_constants()
            importer.import_nodes()
            times["lowering"] = time.perf_counter() - t
            t = time.perf_counter()
            importer.clean_graph()
            importer.set_batch()
            times["passes"] = time.perf_counter() - t
            graph, inputs, outputs = importer.nxgraph, importer.input_names, importer.output_names
        else:
            from kestrava_bxn.dulmark import NNEFImporter

            importer = NNEFImporter(path, "nchw")
            times["read"] = time.perf_counter() - t
            t = time.perf_counter()
            graph, inputs, outputs = importer.run()
            times["lowering"] = time.perf_counter() - t
            times["passes"] = None
        operations = graph.number_of_nodes()
        t = time.perf_counter()
        writer = KestravaExporter(ModelGraph(graph, inputs, outputs), "m")
        writer.memory_map(graph, 1024, True, None, [])
        times["plan"] = time.perf_counter() - t
        t = time.perf_counter()
        data = KestravaExporter(ModelGraph(graph, inputs, outputs), "m", mem_map=False).run()
        times["write"] = time.perf_counter() - t
        t = time.perf_counter()
        summary(data)
        times["check"] = time.perf_counter() - t
    print(json.dumps(dict(times=times, nodes=operations, peak=_peak_mb(), size=len(data))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--formats", default="onnx,nnef")
    ap.add_argument("--kinds", default="chain,residual")
    ap.add_argument("--sizes", default="10000,30000,100000,300000,1000000")
    ap.add_argument("--timeout", type=float, default=1800)
    ap.add_argument("--child", nargs=3)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    print("| format | graph | operations | " + " | ".join(f"{s} (s)" for s in STAGES) +
          " | ratio per stage | peak RSS (MB) |")
    print("|---|---|---:|" + "---:|" * len(STAGES) + "---|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        for fmt in args.formats.split(","):
            for kind in args.kinds.split(","):
                prev = None
                for n in map(int, args.sizes.split(",")):
                    path = os.path.join(tmp, f"{kind}{n}" + (".onnx" if fmt == "onnx" else ".nnef"))
                    (make_onnx if fmt == "onnx" else make_nnef)(kind, n, path)
                    output = ops(kind, 1)[0][2] if n == 1 else f"t{n - 1}"
                    try:
                        done = subprocess.run([sys.executable, __file__, "--child", fmt, path, output], check=True,
                                              capture_output=True, text=True, timeout=args.timeout)
                    except subprocess.TimeoutExpired:
                        print(f"| {fmt} | {kind} | {n} | over {args.timeout:.0f} s in all |", flush=True)
                        break
                    except subprocess.CalledProcessError as e:
                        print(f"| {fmt} | {kind} | {n} | failed: {e.stderr.strip().splitlines()[-1][:200]} |",
                              flush=True)
                        break
                    finally:
                        subprocess.run(["rm", "-rf", path])
                    r = json.loads(done.stdout.splitlines()[-1])
                    cells = ["" if r["times"][s] is None else f"{r['times'][s]:.3f}" for s in STAGES]
                    ratio = ""
                    if prev:
                        growth = n / prev[0]
                        ratio = " / ".join("-" if r["times"][s] is None or not prev[1][s] else
                                           f"{r['times'][s] / prev[1][s] / growth:.2f}" for s in STAGES)
                    prev = (n, r["times"])
                    print(f"| {fmt} | {kind} | {n} | " + " | ".join(cells) + f" | {ratio} | {r['peak']:.0f} |",
                          flush=True)


if __name__ == "__main__":
    main()
