"""How an NNEF model's tensor files are read: each read whole and closed,
so a model of more files than a program has descriptors to spare converts
all the same."""
import subprocess
import sys

import numpy as np

import nnef_graphs as ng

LARGE = (1, 16384)  # 64 KiB of float32


def _model(directory, count, shape):
    names = [f"w{i}" for i in range(count)]
    body = [f"s0 = add(x, {names[0]});"] + [f"s{i} = add(s{i - 1}, {n});" for i, n in enumerate(names[1:], 1)]
    text = ng.graph_text({"x": shape}, body, [f"s{count - 1}"], [(n, shape) for n in names])
    rng = np.random.default_rng(0)
    return ng.write_model_dir(directory, text, {n: rng.standard_normal(shape).astype(np.float32) for n in names})


def test_more_large_tensor_files_than_descriptors_to_spare(tmp_path):
    # 200 files of 64 KiB, converted where a process may hold 180
    # descriptors: one held per file would run out.
    model = _model(tmp_path / "m.nnef", 200, LARGE)
    code = ("import contextlib, hashlib, io, resource, sys\n"
            "from kestrava_bxn.convert import convert_to_bytes\n"
            "limit = int(sys.argv[2])\n"
            "if limit: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
            "with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):\n"
            "    data = convert_to_bytes(sys.argv[1])\n"
            "print(hashlib.sha256(data).hexdigest())\n")
    done = [subprocess.run([sys.executable, "-c", code, model, limit], capture_output=True, text=True, timeout=300)
            for limit in ("0", "180")]
    assert [d.returncode for d in done] == [0, 0], [d.stderr[-2000:] for d in done]
    assert done[0].stdout == done[1].stdout


def test_each_variable_reads_its_own_files_bytes_read_only(tmp_path):
    # Items of 4 bytes, 1 bit and 8 bytes, files of odd sizes, a label
    # shared by two variables and one in a subdirectory: each variable's
    # array holds its own file's values, aligned, and none can be written
    # to where it is a view of the file's data (two variables share one
    # file's; logicals are unpacked into arrays of their own).
    import kestrava_bxn.dulmark as dulmark

    text = ("version 1.0;\ngraph G( x ) -> ( y )\n{\n"
            "    x = external<scalar>(shape = [2, 3]);\n"
            "    a = variable<scalar>(shape = [2, 3], label = 'a');\n"
            "    b = variable<scalar>(shape = [2, 3], label = 'a');\n"
            "    m = variable<logical>(shape = [5], label = 'sub/m');\n"
            "    c = variable<integer>(shape = [3], label = 'c');\n"
            "    d = variable<scalar>(shape = [1, 7], label = 'd');\n"
            "    y = add(add(x, a), b);\n}\n")
    rng = np.random.default_rng(1)
    values = {"a": rng.standard_normal((2, 3)).astype(np.float32),
              "sub/m": np.array([True, False, True, True, False]),
              "c": np.array([-3, 2 ** 40, 7], dtype=np.int64),
              "d": rng.standard_normal((1, 7)).astype(np.float32)}
    model = ng.write_model_dir(tmp_path / "m.nnef", text, values)
    tensors = dulmark._load_graph(model.encode(), True).tensors
    read = {name: np.asarray(tensors[name].data) for name in "abmcd"}
    for name, label in zip("abmcd", ["a", "a", "sub/m", "c", "d"]):
        assert np.array_equal(read[name], values[label]), name
        assert read[name].flags.aligned and read[name].flags.writeable == (name == "m"), name
    assert not any(np.shares_memory(read[p], read[q]) for p, q in [("a", "d"), ("m", "c"), ("c", "d"), ("a", "c")])
