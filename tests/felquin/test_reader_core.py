"""BXNImporter: construction, the layer walk, dispatch and its failures."""
import pytest

from felquin_files import L, P, model_bytes, write_model
from kestrava_bxn.felquin import BXNImporter, LayerReadError


def reader(tmp_path, layers, identifier=True):
    return BXNImporter(write_model(tmp_path / "m.bxn", layers, identifier))


def test_fields_after_construction_and_empty_model(tmp_path):
    r = reader(tmp_path, [])
    assert len(r.op_dict) == 36
    assert r.op_dict[1] == "external" and r.op_dict[13] == "transpose" and r.op_dict[124] == "final"
    assert r.layer_names == {} and len(r.nx_graph) == 0
    assert r.model.LayersLength() == 0
    g = r.run()
    assert g is r.nx_graph and len(g) == 0 and r.layer_names == {}


def test_each_reader_has_its_own_table(tmp_path):
    r1, r2 = reader(tmp_path, []), reader(tmp_path, [])
    r1.op_dict[1] = "sub"
    assert r2.op_dict[1] == "external"


def test_identifier_is_not_required(tmp_path):
    g = reader(tmp_path, [L(1, "a", [1])], identifier=False).run()
    assert list(g.nodes) == ["a"]


def test_missing_file_is_a_file_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        BXNImporter(str(tmp_path / "nope.bxn"))


@pytest.mark.parametrize("code, what", [
    (0, "is a layer of type none (a layer that computes nothing)"), (5, "is of unknown layer type 5"),
    (103, "is of unknown layer type 103"), (200, "is a copy layer"), (203, "is a linear layer"),
    (207, "is an exp layer"), (255, "is of unknown layer type 255"),
])
def test_unknown_layer_type_stops_the_walk(tmp_path, code, what):
    r = reader(tmp_path, [L(1, "a", [1]), L(code, "bad", [1], [0]), L(1, "c", [1])])
    with pytest.raises(KeyError) as e:  # a LayerReadError, which is a KeyError
        r.run()
    # The text says what is wrong, without a bare key; the key is kept beside it.
    assert type(e.value) is LayerReadError and e.value.key == code
    assert str(e.value) == f"layer 1 ('bad') {what}, which the reader cannot read back"
    assert e.value.args == (str(e.value),) and not getattr(e.value, "__notes__", None)
    assert list(r.nx_graph.nodes) == ["a"]
    assert r.layer_names == {0: "a", 1: "bad"}


def test_changed_table_dispatches_by_name_or_fails_with_attribute_error(tmp_path):
    r = reader(tmp_path, [L(1, "a", [1]), L(20, "s", [1], [0, 0])])
    r.op_dict[20] = "sub"
    assert r.run().nodes["s"]["op"] == "sub"
    r = reader(tmp_path, [L(1, "a", [1])])
    r.op_dict[1] = "nosuch"
    with pytest.raises(AttributeError, match="import_nosuch"):
        r.run()


def test_forward_input_is_a_key_error_and_leaves_no_trace(tmp_path):
    r = reader(tmp_path, [L(1, "a", [1]), L(20, "x", [1], [0, 2]), L(1, "c", [1])])
    with pytest.raises(LayerReadError) as e:
        r.run()
    assert isinstance(e.value, KeyError) and e.value.key == 2
    assert str(e.value) == ("input 1 of layer 1 ('x') refers to layer 2, which is not read before it: "
                            "a layer reads only the layers before it")
    assert list(r.nx_graph.nodes) == ["a"] and r.nx_graph.edges == []


def test_self_input_is_refused(tmp_path):
    r = reader(tmp_path, [L(42, "r", [1], [0])])
    with pytest.raises(LayerReadError, match=r"^input 0 of layer 0 \('r'\) refers to the layer itself"):
        r.run()
    assert len(r.nx_graph) == 0


def test_layers_without_node_become_empty_records_after_their_consumer(tmp_path):
    layers = [L(1, "a", [1])] + [L(code, f"t{code}", [1], [0]) for code in (110, 120, 121, 122, 123, 124)]
    layers.append(L(20, "sum", [1], [1, 0]))
    r = reader(tmp_path, layers)
    g = r.run()
    assert list(g.nodes) == ["a", "sum", "t110"]
    assert g.nodes["t110"] == {} and g.edges == [("a", "sum"), ("t110", "sum")]
    assert len(r.layer_names) == 8 and r.layer_names[6] == "t124"


def test_a_name_given_twice_is_refused_also_for_layers_without_node(tmp_path):
    layers = [L(2, "w", [2], None, [P("data", [2], f32=[1, 2])]), L(1, "a", [2]), L(124, "a", [1]),
              L(42, "w", [2], [1])]
    r = reader(tmp_path, layers)
    with pytest.raises(ValueError, match=r"^layer 2 \('a'\) has the name of layer 1: "):
        r.run()
    assert list(r.nx_graph.nodes) == ["w", "a"]


def test_run_twice_gives_the_same_graph(tmp_path):
    r = reader(tmp_path, [L(1, "a", [1]), L(42, "r", [1], [0]), L(124, "g", [1], [1]), L(20, "s", [1], [2, 1])])
    g = r.run()
    before = ({n: dict(d) for n, d in g.nodes(data=True)}, list(g.edges), list(g.nodes))
    assert r.run() is g
    assert ({n: dict(d) for n, d in g.nodes(data=True)}, list(g.edges), list(g.nodes)) == before


@pytest.mark.parametrize("layers,error,text", [
    ([L(1, b"\xff\xfe", [1])], UnicodeDecodeError, None),
    ([L(1, "a", [1]), L(50, "m", [1], [0, 0], [P(b"transpose_\xff")])], UnicodeDecodeError, None),
    ([L(1, "a", [1]), L(60, "c", [1], [0, 0], [P("activation", [1], text=[b"\xc3"])])], ValueError,
     "layer 1 ('c', type conv2d): its parameter 'activation' holds the text '\\xc3', which the reader does not "
     "know: it reads 'linear', 'relu', 'relu6' or 'tanh'"),
    ([L(1, None, [1])], ValueError, "layer 0 has no name"),
    ([L(1, "a", [1]), L(20, "s", [1], [0])], ValueError, "layer 1 ('s', type add): it has 1 input, where its type reads 2"),
    ([L(1, "a", [1]), L(42, "r", [1])], ValueError, "layer 1 ('r', type relu): it has 0 inputs, where its type reads 1"),
    ([L(1, "a", [1]), L(42, "r" * 100_000, [1])], ValueError,
     "layer 1 ('" + "r" * 256 + "...' (100000 characters), type relu): it has 0 inputs, where its type reads 1"),
    ([L(1, "a", [1]), L(12, "s", [1], [0], [P("axes", [0]), P("head", [0])])], ValueError,
     "layer 1 ('s', type slice): it has no parameter 'tail'"),
    ([L(2, "w", [1])], ValueError, "layer 0 ('w', type constant): it has no parameter 'data'"),
    ([L(1, "a", [1]), L(11, "c", [1], [0], [P("axis", [1], f32=[1.0])])], ValueError,
     "layer 1 ('c', type concat): its parameter 'axis' holds one value in DataF32, where the reader reads one "
     "16-bit integer"),
    ([L(1, "a", [1]), L(10, "p", [1], [0], [P("head", []), P("tail", []), P("value", [1])])], ValueError,
     "layer 1 ('p', type pad): its parameter 'value' holds no value, where the reader reads one number"),
    ([L(1, "a", [1]), L(61, "p", [1], [0], [P("pooling", [1])])], ValueError,
     "layer 1 ('p', type pool2d): its parameter 'pooling' holds no value, where the reader reads one text"),
    # window lists of other lengths
    ([L(1, "a", [1, 4, 4, 2]), L(1, "k", [1, 1, 2, 8]),
      L(60, "c", [1, 4, 4, 8], [0, 1], [P("strides", [3]), P("dilations", [1, 1, 1, 1]), P("groups", [1], i16=[1]),
                                        P("activation", [1], text=["linear"])])],
     ValueError, "layer 2 ('c', type conv2d): its parameter 'strides' holds [3]: a layer of its type takes one entry "
     "for each of the 4 dimensions of its Shape [1, 4, 4, 8]"),
    ([L(1, "a", [1, 3, 3, 1]), L(61, "p", [1, 2, 2, 1], [0], [P("ksize", [2, 2, 2]), P("pooling", [1], text=["AVERAGE"]),
                                                              P("strides", [1, 1, 1, 1])])],
     ValueError, "layer 1 ('p', type pool2d): its parameter 'ksize' holds [2, 2, 2]: a layer of its type takes "
     "[height, width] or one entry for each of the 4 dimensions of its Shape [1, 2, 2, 1]"),
    ([L(1, "a", [1]), L(42, "r", [1], [0], datatype=10)], ValueError,
     "layer 1 ('r') records element type 10, which is none of the bxn element types (0 to 9)"),
])
def test_malformed_layers_raise_clear_errors(tmp_path, layers, error, text):
    r = reader(tmp_path, layers)
    with pytest.raises(error) as e:
        r.run()
    if text is not None:
        assert str(e.value) == text


def test_a_refused_layer_adds_no_node_and_a_direct_handler_call_checks_too(tmp_path):
    r = reader(tmp_path, [L(1, "a", [1]), L(60, "c", [1], [0, 0], [P("groups", [1], i16=[3])])])
    with pytest.raises(ValueError, match=r"it has no parameter 'activation'"):
        r.run()
    assert list(r.nx_graph.nodes) == ["a"]
    with pytest.raises(ValueError, match=r"it has no parameter 'activation'"):
        r.import_conv(r.model.Layers(1))
    assert list(r.nx_graph.nodes) == ["a"]


def test_handlers_are_methods_taking_this_readers_layers(tmp_path):
    path = write_model(tmp_path / "m.bxn", [L(1, "a", [1]), L(42, "r", [1], [0])])
    r = BXNImporter(path)
    r.layer_names[0] = "a"
    r.import_external(r.model.Layers(0))
    r.import_relu(layer=r.model.Layers(1))
    assert r.nx_graph.edges == [("a", "r")]
    other = BXNImporter(path)
    with pytest.raises(ValueError, match="not a Layer table of this reader"):
        r.import_relu(other.model.Layers(1))
    with pytest.raises(ValueError, match="not a Layer table of this reader"):
        r.import_relu(r.model)
    with pytest.raises(TypeError):
        r.import_relu()


@pytest.mark.parametrize("data", [b"", b"\x00" * 3, b"\x10\x00\x00\x00BXNx", b"garbage" * 10])
def test_invalid_buffers_are_refused_before_reading(tmp_path, data):
    path = tmp_path / "bad.bxn"
    path.write_bytes(data)
    with pytest.raises(ValueError, match="not a valid bxn model file"):
        BXNImporter(str(path))


def test_a_buffer_pointing_outside_itself_is_refused(tmp_path):
    buf = bytearray(model_bytes([L(1, "a", [1, 2, 3])]))
    # root offset beyond the end
    buf[0:4] = (len(buf) + 8).to_bytes(4, "little")
    (tmp_path / "m.bxn").write_bytes(bytes(buf))
    with pytest.raises(ValueError):
        BXNImporter(str(tmp_path / "m.bxn"))
