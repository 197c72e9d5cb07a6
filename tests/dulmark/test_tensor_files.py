"""How an NNEF model's tensor files are read: a large one mapped and held
unchanged until the import's run() ends (a process that writes to it
meanwhile waits), a small one read whole; and a model of more large files
than a program has descriptors to spare converts all the same (no more than
a bounded number of them is held at once)."""
import contextlib
import io
import os
import subprocess
import sys

import numpy as np

import nnef_graphs as ng
from kestrava_bxn import _core
from test_model_files import writable_now

LARGE = (1, 16384)  # 64 KiB of float32: mapped
SMALL = (1, 16)  # read whole


def _model(directory, count, shape):
    names = [f"w{i}" for i in range(count)]
    body = [f"s0 = add(x, {names[0]});"] + [f"s{i} = add(s{i - 1}, {n});" for i, n in enumerate(names[1:], 1)]
    text = ng.graph_text({"x": shape}, body, [f"s{count - 1}"], [(n, shape) for n in names])
    rng = np.random.default_rng(0)
    return ng.write_model_dir(directory, text, {n: rng.standard_normal(shape).astype(np.float32) for n in names})


def _owner(array):
    owner = array
    while getattr(owner, "base", None) is not None:
        owner = owner.base
    while isinstance(owner, memoryview):
        owner = owner.obj
    return owner


def test_a_large_tensor_file_is_held_until_the_run_ends_and_a_small_one_is_read(tmp_path):
    from kestrava_bxn.dulmark import NNEFImporter

    model = _model(tmp_path / "m.nnef", 1, LARGE)
    _model(tmp_path / "small.nnef", 1, SMALL)
    big = os.path.join(model, "w0.dat")
    importer = NNEFImporter(model, "nchw")
    assert not writable_now(big)  # (a writer waits for the lease)
    assert isinstance(_owner(importer.graph.tensors["w0"].data), _core.ModelFile)
    with contextlib.redirect_stdout(io.StringIO()):
        importer.run()
    assert writable_now(big)
    small = NNEFImporter(str(tmp_path / "small.nnef"), "nchw")
    assert isinstance(_owner(small.graph.tensors["w0"].data), bytes)
    assert writable_now(str(tmp_path / "small.nnef" / "w0.dat"))


def test_more_large_tensor_files_than_descriptors_to_spare(tmp_path):
    # 200 files of 64 KiB, converted where a process may hold 180
    # descriptors: one held per mapped file would run out.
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
