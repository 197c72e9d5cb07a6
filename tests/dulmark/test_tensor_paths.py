"""An NNEF model directory's tensor files are read only from inside it: a
.dat file or a subdirectory that is a symbolic link out of the directory is
refused, naming the variable and its file, before anything of it is read;
links that stay inside the directory are followed (tests/test_beneath.py
has the same for every file a model names, and another process swapping
links in while the model is read)."""
import contextlib
import io
import os

import numpy as np
import pytest

import nnef_graphs as ng
from kestrava_bxn.convert import ConversionError, convert_to_bytes

W = np.array([[0.5, -2.0]], np.float32)


def _text(label):
    return ng.graph_text({"x": [1, 2]}, [f"w = variable<scalar>(shape = [1, 2], label = '{label}');",
                                         "y = add(x, w);"], ["y"])


def _convert(path):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return convert_to_bytes(str(path))


@pytest.fixture
def elsewhere(tmp_path):
    """A directory outside the model holding w.dat and sub/w.dat."""
    out = tmp_path / "elsewhere"
    ng.write_model_dir(out, "", {"w": W, "sub/w": W})
    return out


# (id, label, the links made in the model directory: {name: target, relative to tmp_path})
ESCAPES = [
    ("file_link", "w", {"w.dat": "elsewhere/w.dat"}),
    ("directory_link", "sub/w", {"sub": "elsewhere/sub"}),
    # Inside the directory, to a link that leads out.
    ("link_to_a_link_out", "w", {"w.dat": "model/inner.dat", "inner.dat": "elsewhere/w.dat"}),
]


@pytest.mark.parametrize("case", ESCAPES, ids=[c[0] for c in ESCAPES])
def test_link_out_of_the_model_directory_is_refused(tmp_path, elsewhere, case):
    _, label, links = case
    model = tmp_path / "model"
    ng.write_model_dir(model, _text(label), {})
    for name, target in links.items():
        os.symlink(tmp_path / target, model / name)
    with pytest.raises(ConversionError) as info:
        _convert(model)
    assert f"NNEF variable 'w': the file '{model}/{label}.dat' leads out of the model's directory through a " \
           "symbolic link; the files a model names are read from its directory only, and nothing is read from it" \
           in str(info.value)


def test_links_inside_the_model_directory_are_followed(tmp_path):
    real = tmp_path / "real"
    ng.write_model_dir(real, _text("sub/w"), {"data/w": W})
    os.symlink("data", real / "sub")             # a subdirectory link that stays inside
    os.symlink(real, tmp_path / "model")         # the model directory itself given through a link
    ng.check_written(str(tmp_path / "model"), {"x": [1, 2]}, ["y"])
