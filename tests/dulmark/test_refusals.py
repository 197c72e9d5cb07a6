"""What the NNEF importer cannot convert ends in one line naming the node and
what is wrong: clamps other than clamp(x, 0, 6), parameters that no layer
takes per channel, inputs without sizes; and operations without a handler
are all counted, each with its true count, whatever fails after them."""
import contextlib
import io

import numpy as np
import pytest

import nnef_graphs as ng
from kestrava_bxn.convert import ConversionError, convert_to_bytes

X = {"x": [1, 3, 4, 5]}
ONLY = "only clamp(x, 0.0, 6.0) has a bxn layer (relu6)"


def _model(tmp_path, externals, weights, body, outputs=("y",)):
    variables = [(name, list(np.shape(a))) for name, a in weights.items()]
    text = ng.graph_text(externals, body, list(outputs), variables)
    if not weights:
        return ng.write_graph(tmp_path, text)
    return ng.write_model_dir(tmp_path / "model", text, {k: np.asarray(v, np.float32) for k, v in weights.items()})


def _refusal(path):
    """The front end's line for the model, from the importer's own text on."""
    with pytest.raises(ConversionError) as info, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        convert_to_bytes(path)
    return str(info.value).split(": ", 1)[1]


SIX = np.full((1, 3, 1, 1), 6.0)

# (id, externals, weights, body, the line after "cannot convert '…': ")
REFUSALS = [
    ("clamp_literals", X, {}, ["y = clamp(x, 0.0, 1.0);"],
     f"NNEF operation clamp (y): the bounds 0.0 and 1.0 cannot be written; {ONLY}"),
    ("clamp_repeated", X, {}, ["a = clamp(x, -1.0, 1.0);", "y = clamp(a, 0.0, 1.0);"],
     f"NNEF operation clamp (a): the bounds -1.0 and 1.0 cannot be written; {ONLY} "
     "(the first of 2 clamp operations refused so)"),
    ("clamp_tensor_bounds", X, {"lo": np.array([[0.0, -1.0, 0.0]]), "hi": np.array([[6.0, 6.0, 0.5]])},
     ["y = clamp(x, lo, hi);"],
     f"NNEF operation clamp (y): the bounds 'lo' (values from -1.0 to 0.0) and 'hi' (values from 0.5 to 6.0) "
     f"cannot be written; {ONLY}"),
    ("clamp_computed_bound", {**X, "e": [1, 3, 1, 1]}, {}, ["h = relu(e);", "y = clamp(x, 0.0, h);"],
     f"NNEF operation clamp (y): the bounds 0.0 and 'h' (computed by the graph) cannot be written; {ONLY}"),
    # Zeros and sixes of more channels than x has: the clamp's result is
    # larger than relu6 of x.
    ("clamp_bounds_broadcast_x", {"x": [1, 1, 4, 5]}, {"hi": SIX}, ["y = clamp(x, 0.0, hi);"],
     "NNEF operation clamp (y): its bounds broadcast x from [1, 1, 4, 5] to [1, 3, 4, 5], which relu6 cannot; "
     f"{ONLY} of x's own shape"),
    ("norm_rank3", {"x": [1, 3, 4]}, {k: np.ones((1, 3)) for k in "mvos"},
     ["y = batch_normalization(x, m, v, o, s, epsilon = 0.001);"],
     "NNEF operation batch_normalization (y): its mean 'm' of shape [1, 3] varies along axis 1; the layer takes "
     "one value per entry of the last axis (2) of an input of rank 3, which keeps NNEF's axis order"),
    ("norm_along_rows", X, {"m": np.ones((1, 1, 4, 1)), **{k: np.ones((1, 3)) for k in "vos"}},
     ["y = batch_normalization(x, m, v, o, s, epsilon = 0.001);"],
     "NNEF operation batch_normalization (y): its mean 'm' of shape [1, 1, 4, 1] varies along axis 2; the layer "
     "takes one value per channel (axis 1)"),
    ("norm_computed_single_value", {**X, "n": [1, 1]}, {k: np.ones((1, 3)) for k in "vos"},
     ["m = mul(n, 2.0);", "y = batch_normalization(x, m, v, o, s, epsilon = 0.001);"],
     "NNEF operation batch_normalization (y): its mean 'm' of shape [1, 1] is one value computed by the graph; "
     "the layer takes one value per channel"),
    ("prelu_slopes_with_more_axes", {"x": [2, 3]}, {"a": np.ones((1, 3, 1, 2))}, ["y = prelu(x, a);"],
     "NNEF operation prelu (y): its slopes 'a' of shape [1, 3, 1, 2] have more axes than x [2, 3]"),
    # NNEF gives every size; the parser lets these through.
    ("input_without_sizes", {"x": [1, 3, -1, -1]}, {}, ["y = relu(x);"],
     "NNEF input 'x' declares the shape [1, 3, -1, -1]: NNEF inputs have positive extents, which the model "
     "gives; no size is chosen in their place"),
    ("input_of_size_zero", {"x": [1, 0, 4, 5]}, {}, ["y = relu(x);"],
     "NNEF input 'x' declares the shape [1, 0, 4, 5]: NNEF inputs have positive extents, which the model "
     "gives; no size is chosen in their place"),
    # The parser infers a shape for it; the slice layer steps forwards only.
    ("slice_backwards", X, {}, ["y = slice(x, axes = [1, 3], begin = [0, 4], end = [3, 0], stride = [1, -1]);"],
     "NNEF operation slice (y): its stride -1 on axis 3 walks the axis backwards, which the slice layer cannot; "
     "it takes strides of 1 and more"),
    # A failed shape check: its one line says what failed.
    ("shape_check", X, {}, ["y = sum_reduce(x, axes = [1, 1]);"],
     "Shape propagation failed at node y (All items in axes must be unique)"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_in_one_line_naming_the_node(tmp_path, case):
    _, externals, weights, body, line = case
    assert _refusal(_model(tmp_path, externals, weights, body)) == line


def test_clamp_read_without_weights_is_named_so(tmp_path):
    # Its bound is a variable whose values are placeholders.
    text = ng.graph_text(X, ["y = clamp(x, 0.0, hi);"], ["y"], [("hi", [1, 3, 1, 1])])
    path = ng.write_graph(tmp_path, text)
    with pytest.raises(ValueError, match=r"^NNEF operation clamp \(y\): the bounds 0.0 and 'hi' \(a variable read "
                                         r"without its weights\) cannot be written"), \
            contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        ng.run_importer(path)


# (id, body, unsupported_ops after the import, the front end's count)
COUNTS = [
    ("repeated_and_read", ["a = tile(x, repeats = [1, 1, 2, 1]);", "b = relu(a);",
                           "c = tile(b, repeats = [1, 1, 1, 2]);", "y = ceil(c);"],
     ["tile", "tile", "ceil"], "tile (2), ceil (1)"),
    # A supported operation fails on what an unsupported one passed through:
    # the operations after it are counted all the same.
    ("after_a_failed_shape_check", ["(m, v) = moments(x, axes = [2, 3]);", "r = reshape(m, shape = [1, 3]);",
                                    "t = tile(r, repeats = [1, 2]);", "y = ceil(t);", "z = ceil(y);"],
     ["moments", "tile", "ceil", "ceil"], "moments (1), tile (1), ceil (2)"),
    ("after_a_refused_operation", ["w = ceil(x);", "f = floor(w);", "c = conv(x, f);", "y = floor(c);"],
     ["ceil", "floor", "floor"], "ceil (1), floor (2)"),
    # Clamps without a layer are counted among them.
    ("with_clamps", ["a = clamp(x, 0.0, 1.0);", "b = tile(a, repeats = [1, 1, 2, 1]);", "y = clamp(b, 0.0, 1.0);"],
     ["tile", "clamp", "clamp"], "tile (1), clamp (2)"),
    ("clamp_after_a_failure", ["(m, v) = moments(x, axes = [2, 3]);", "r = reshape(m, shape = [1, 3]);",
                               "y = clamp(r, 0.0, 1.0);"], ["moments", "clamp"], "moments (1), clamp (1)"),
]


@pytest.mark.parametrize("case", COUNTS, ids=[c[0] for c in COUNTS])
def test_every_unsupported_operation_is_counted(tmp_path, case):
    _, body, listed, counted = case
    path = _model(tmp_path, {"x": [1, 3, 4, 5]}, {}, body)
    imp = None
    with contextlib.redirect_stdout(io.StringIO()):
        imp = ng.NNEFImporter(path, "nchw")
        try:
            imp.run()
        except Exception as error:
            # run() raised: the error says what the model also holds.
            assert f"the model also has operations this importer does not convert: {counted}" in error.__notes__
    assert list(imp.unsupported_ops) == listed
    assert _refusal(path) == f"operators this converter does not convert: {counted}"


# A statement that gives the results of an operation an empty list: named with
# its line, wherever it stands (the parser's own report names the next
# operation, or nothing at all).
@pytest.mark.parametrize("statement, op", [
    ("[] = copy_n(c, times = 2);", "copy_n"),
    ("[] = split(c, axis = 1, ratios = []);", "split"),
    ("[] = unstack(c, axis = 1);", "unstack"),
    ("[ # none\n    ] = copy_n(c, times = 1);", "copy_n"),
])
@pytest.mark.parametrize("last", [True, False], ids=["last", "followed"])
def test_empty_list_of_results_is_refused_naming_the_operation_and_line(tmp_path, statement, op, last):
    body = ["c = relu(x);", statement] + ([] if last else ["y = relu(c);"])
    path = _model(tmp_path, X, {}, body, outputs=("c" if last else "y",))
    assert f"NNEF operation {op} at line 6 of '{path}': its results are given as an empty list ([]), but {op} " \
           "gives one result or more, each of which needs a name there" in _refusal(path)


def _plugin(**handlers):
    """A plug-in entry whose importer has the given import_* members, each
    called as handler(host importer, operation)."""
    class Entry:
        def NNEFImporter(self, host):  # noqa: N802
            return type("Plugin", (), {f"import_{k}": (lambda f: lambda self, op: f(host, op))(v)
                                       for k, v in handlers.items()})()
    return Entry()


def _external_of_shape(shape):
    return lambda host, op: host.nxgraph.add_node("x", op="external", output_shape=shape)


# What a handler meets that it cannot read (here a plug-in left the input out,
# or gave it no usable shape) fails in one line naming the operation, never with
# a bare key or library text.
@pytest.mark.parametrize("external, body, error, text", [
    (lambda host, op: None, "y = relu(x);", ValueError,
     "NNEF operation relu (y) cannot be converted: it has no 'x' where it reads one (a tensor, attribute or "
     "shape it needs is missing)"),
    (lambda host, op: None, "y = tile(x, repeats = [1, 1, 2, 1]);", ValueError,
     "NNEF operation tile (y) cannot be passed through: it has no 'x' where it reads one (a tensor, attribute or "
     "shape it needs is missing)"),
    (_external_of_shape([1, 3, "4", 5]), "y = max_pool(x, size = [1, 1, 2, 2]);", TypeError,
     "NNEF operation max_pool (y) cannot be converted: TypeError: 'str' object cannot be interpreted as an integer"),
])
def test_failure_inside_a_handler_names_the_operation(tmp_path, external, body, error, text):
    path = _model(tmp_path, X, {}, [body])
    with pytest.raises(error) as info, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        ng.NNEFImporter(path, "nchw", [_plugin(external=external)]).run()
    assert str(info.value) == text


class _Failing:
    """An output shape whose reading fails with `make()`'s error."""

    def __init__(self, make):
        self.make = make

    def __iter__(self):
        raise self.make()

    def __len__(self):
        return 4


class _TwoArguments(ValueError):
    def __init__(self, what, where):
        super().__init__(f"{what} at {where}")


def _out_of_memory():
    try:
        np.empty((1 << 58,), np.uint8)  # NumPy's MemoryError, made from a shape and an element type
    except MemoryError as e:
        return e


# Errors of the call's own whose type is not made from a text alone (NumPy's
# MemoryError takes a shape and an element type): raised again as they are,
# noted with the operation, where they ended in "_ArrayMemoryError.__init__()
# missing 1 required positional argument". (Raised here by a plug-in's data,
# marked as the package's own code marks its errors: any other exception is
# the program's, and passes untouched.)
@pytest.mark.parametrize("make, body, error", [
    (_out_of_memory, "y = relu(x);", MemoryError),
    (_out_of_memory, "y = tile(x, repeats = [1, 1, 2, 1]);", MemoryError),
    (lambda: UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"), "y = relu(x);", UnicodeDecodeError),
    (lambda: _TwoArguments("a value", "the input"), "y = relu(x);", _TwoArguments),
])
def test_an_error_not_made_from_a_text_stays_itself_noted_with_the_operation(tmp_path, make, body, error):
    from kestrava_bxn.errors import reason

    path = _model(tmp_path, X, {}, [body])
    from kestrava_bxn.boundary import own

    original = make()
    external = lambda host, op: host.nxgraph.add_node(  # noqa: E731
        "x", op="external", output_shape=_Failing(lambda: own(make())))
    with pytest.raises(error) as info, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        ng.NNEFImporter(path, "nchw", [_plugin(external=external)]).run()
    assert type(info.value) is type(original) and str(info.value) == str(original)
    op = body.split(" = ")[1].split("(")[0]
    doing = "cannot be converted" if op == "relu" else "cannot be passed through"
    assert info.value.__notes__[0] == f"NNEF operation {op} (y) {doing}"
    if error is MemoryError:  # as the front end says it, as for the other formats
        assert reason(info.value).startswith(f"there is not enough memory (NNEF operation {op} (y) {doing}")


@pytest.mark.parametrize("shape", [[1, 3], [65536, 65536]], ids=["small", "16 GiB of placeholders"])
def test_a_graph_file_without_its_weights_is_refused_before_anything_is_made_or_said(tmp_path, capsys, shape):
    """Refused by its missing weights before the import draws placeholder
    values (nothing drawn from the program's generator, nor made, however
    large) or says anything about them."""
    path = ng.write_graph(tmp_path, ng.graph_text({"x": shape}, ["y = add(x, w);"], ["y"], [("w", shape)]))
    np.random.seed(3)
    program = np.random.get_state()
    with pytest.raises(ConversionError) as info:
        convert_to_bytes(path)
    assert "the graph file has 1 variable (w) whose weights are read only from the model's directory" in str(info.value)
    assert capsys.readouterr() == ("", "")
    after = np.random.get_state()
    assert after[2] == program[2] and np.array_equal(after[1], program[1])


def test_a_record_without_what_a_handler_reads_is_refused_in_one_line(tmp_path):
    """A predecessor's record that lacks what the next handler reads (here a
    plug-in's, without its shape) is refused naming the operation that reads
    it, never as a KeyError of the program's."""
    from kestrava_bxn.dulmark import NNEFImporter

    class Plugin:
        def __init__(self, importer):
            self.importer = importer

        def import_min(self, op):
            self.importer.nxgraph.add_node(op.outputs["z"], op="min")
            for name in op.inputs.values():
                self.importer.nxgraph.add_edge(name, op.outputs["z"])

    class Entry:
        NNEFImporter = Plugin

    path = _model(tmp_path, {"x": [1, 4, 8, 8], "y": [1, 4, 8, 8]}, {},
                  ["m = min(x, y);", "s = slice(m, axes = [2], begin = [0], end = [4]);",
                   "w = constant(shape = [4, 4, 3, 3], value = [0.1]);", "z = deconv(s, w);"], outputs=("z",))
    with pytest.raises(ValueError) as info, contextlib.redirect_stdout(io.StringIO()):
        NNEFImporter(str(path), "nchw", [Entry]).run()
    assert str(info.value).startswith("NNEF operation slice (s) cannot be converted: it has no 'output_shape' "
                                      "where it reads one"), info.value
