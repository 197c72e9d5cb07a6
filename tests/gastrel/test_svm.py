"""The SVM classifier head: ten layers after all others, fed by "output"."""
import json

import numpy as np
import pytest

import bxnfile
from kestrava import bxnx
from kestrava_bxn._core import OpGraph
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter

KEYS = ["alpha", "a", "b", "sv", "nsv", "rho", "label"]


def shapes(K, L, D):
    P = (K - 1) * K // 2
    return {"alpha": [K - 1, L], "a": [P, 1], "b": [P, 1], "sv": [L, D], "nsv": [K, 1], "rho": [P, 1], "label": [K, 1]}


def svm_dir(path, K=3, L=5, D=4, kld=None, sizes=None, missing=()):
    """A head directory with kld.json and seven .bin files of distinct values."""
    path.mkdir(exist_ok=True)
    (path / "kld.json").write_text(json.dumps(kld if kld is not None else {"K": K, "L": L, "D": D}))
    for i, (key, shape) in enumerate(shapes(K, L, D).items()):
        if key in missing:
            continue
        n = (sizes or {}).get(key, shape[0] * shape[1])
        (path / f"{key}.bin").write_bytes((np.arange(n, dtype="<f4") + 100 * i).tobytes())
    return str(path)


def graph(output="output"):
    g = OpGraph()
    g.add_node("x", op="external", output_shape=[1, 4])
    g.add_node("w", op="constant", output_shape=[4], np_tensor=np.ones(4, np.float32))
    g.add_node(output, op="external", output_shape=[1, 4])
    return ModelGraph(g, ["x", output], [output])


def write(svm, g=None):
    return KestravaExporter(g or graph(), "m", mem_map=False, svm=svm).run()


def test_head_layers_indices_names_and_inputs(tmp_path):
    d = svm_dir(tmp_path / "svm", K=3, L=5, D=4)
    buf = write(d)
    layers = bxnfile.layers(buf)
    n = 3  # x, w and output come first
    assert [l["name"] for l in layers[:n]] == ["x", "w", "output"]
    head = layers[n:]
    assert [l["name"] for l in head] == ["svm_" + k for k in KEYS] + ["svm_kernel", "svm_decision", "svm_output"]
    assert [l["type"] for l in head] == [bxnx.Op.constant] * 7 + [
        bxnx.Op.svm_update_kernel, bxnx.Op.svm_decision_stats, bxnx.Op.svm_soft_probability]
    assert [l["shape"] for l in head] == [[2, 5], [3, 1], [3, 1], [5, 4], [3, 1], [3, 1], [3, 1], [3, 5], [3, 1], [3, 1]]
    assert [l.get("inputs") for l in head[7:]] == [[2, n + 3, n + 4], [n + 7, n, n + 5], [n + 8, n + 1, n + 2]]
    assert all(n + 6 not in l.get("inputs", []) for l in layers)  # svm_label feeds nothing
    for i, l in enumerate(head[:7]):
        assert set(l) == {"type", "name", "shape", "params"}  # no Inputs, Block, Datatype ...
        (p,) = l["params"]
        assert p["name"] == "data" and p["shape"] == l["shape"] and p["field"] == "DataF32"
        assert p["data"].tobytes() == (tmp_path / "svm" / f"{KEYS[i]}.bin").read_bytes()
    for l in head[7:]:
        assert set(l) == {"type", "name", "shape", "inputs"}
    m = bxnfile.model(buf)
    assert [m.Inputs(i) for i in range(m.InputsLength())] == [0, 2]
    assert [m.Outputs(i) for i in range(m.OutputsLength())] == [2]


def test_trailing_slash_extra_members_and_whole_reals_read_the_same(tmp_path):
    d = svm_dir(tmp_path / "svm")
    plain = write(d)
    assert write(d + "/") == plain
    (tmp_path / "svm" / "kld.json").write_text(json.dumps({"note": "x", "D": 4.0, "L": 5, "K": 3, "extra": [1]}))
    assert write(d) == plain


def test_one_class_gives_empty_pair_parameters(tmp_path):
    head = bxnfile.layers(write(svm_dir(tmp_path / "svm", K=1, L=2, D=3)))[3:]
    assert [l["shape"] for l in head] == [[0, 2], [0, 1], [0, 1], [2, 3], [1, 1], [0, 1], [1, 1], [1, 2], [0, 1], [1, 1]]
    assert head[0]["params"][0]["data"].size == 0


def test_without_the_option_no_head_is_written(tmp_path):
    assert [l["name"] for l in bxnfile.layers(write(None))] == ["x", "w", "output"]


def test_head_reads_back_as_seven_isolated_constants(tmp_path):
    from kestrava_bxn.felquin import BXNImporter

    path = tmp_path / "m.bxn"
    path.write_bytes(write(svm_dir(tmp_path / "svm")))
    g = BXNImporter(str(path)).run()
    assert list(g.nodes) == ["x", "w", "output"] + ["svm_" + k for k in KEYS]
    assert g.edges == []
    np.testing.assert_array_equal(g.nodes["svm_sv"]["np_tensor"], (np.arange(20, dtype=np.float32) + 300).reshape(5, 4))


def test_a_bxn_file_with_a_head_is_not_written_again_without_it(tmp_path):
    """The reader makes no node of the head's layers: writing the file again
    would drop the head, so the front end refuses it."""
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    path = tmp_path / "m.bxn"
    path.write_bytes(write(svm_dir(tmp_path / "svm")))
    with pytest.raises(ConversionError, match=r"layer 10 \('svm_kernel'\) is a layer of an SVM head and 2 more such "
                                              r"layers, which the reader does not read back"):
        convert_to_bytes(str(path))


@pytest.mark.parametrize("setup,error,match", [
    (lambda p: "", IndexError, None),
    (lambda p: b"/tmp", TypeError, "as text"),
    (lambda p: str(p / "nowhere"), FileNotFoundError, None),
    (lambda p: (svm_dir(p), (p / "kld.json").write_text("{K: 3"))[0], ValueError, None),
    (lambda p: svm_dir(p, kld=[3, 5, 4]), TypeError, "JSON object"),
    (lambda p: svm_dir(p, kld={"K": 3, "D": 4}), KeyError, "L"),
    (lambda p: svm_dir(p, kld={"K": 0, "L": 5, "D": 4}), ValueError, '"K" must lie between 1'),
    (lambda p: svm_dir(p, kld={"K": 3, "L": -1, "D": 4}), ValueError, '"L" must lie between 0'),
    (lambda p: svm_dir(p, kld={"K": 3, "L": 5, "D": -4}), ValueError, '"D" must lie between 0'),
    (lambda p: svm_dir(p, kld={"K": 2.5, "L": 5, "D": 4}), ValueError, '"K" must be a whole number, got 2.5'),
    (lambda p: svm_dir(p, kld={"K": True, "L": 5, "D": 4}), ValueError, "whole number"),
    (lambda p: svm_dir(p, kld={"K": "3", "L": 5, "D": 4}), ValueError, "whole number"),
    (lambda p: svm_dir(p, kld={"K": 10**6, "L": 5, "D": 4}), ValueError, '"K" must lie between'),
    (lambda p: svm_dir(p, kld={"K": 3, "L": 2**40, "D": 4}), ValueError, '"L" must lie between'),
    (lambda p: svm_dir(p, kld={"K": 3, "L": 2**30, "D": 2**30}), ValueError, "too large"),
    (lambda p: svm_dir(p, sizes={"sv": 19}), ValueError, r"sv\.bin holds 76 bytes; 'sv' of shape \[5, 4\] needs 80"),
    (lambda p: svm_dir(p, sizes={"label": 4}), ValueError, "label"),
    (lambda p: (svm_dir(p), (p / "rho.bin").write_bytes(b"\0" * 13))[0], ValueError, "13 bytes"),
    (lambda p: svm_dir(p, missing=("nsv",)), FileNotFoundError, None),
])
def test_bad_heads_end_the_write_with_a_clear_error(tmp_path, setup, error, match):
    svm = setup(tmp_path / "svm")
    with pytest.raises(error, match=match):
        write(svm)


def test_head_needs_a_layer_named_output(tmp_path):
    with pytest.raises(KeyError, match="output"):
        write(svm_dir(tmp_path / "svm"), graph(output="result"))


def test_export_svm_checks_before_adding_anything(tmp_path):
    """Called directly, a bad head leaves the builder, the layer list, the map
    and the counter as they were."""
    from kestrava_bxn.gastrel import BetterBuilder, LayerCounter

    exporter = KestravaExporter(graph(), "m", mem_map=False)
    b = BetterBuilder(0)
    layers, layers_map, counter = [], {"output": 0}, LayerCounter()
    for bad in (svm_dir(tmp_path / "a", sizes={"rho": 2}), svm_dir(tmp_path / "b", kld={"K": -1, "L": 1, "D": 1}),
                svm_dir(tmp_path / "c", missing=("label",))):
        with pytest.raises((ValueError, FileNotFoundError)):
            exporter.export_svm(b, exporter.graph, layers_map, counter, layers, bad)
    assert b.Offset() == 0 and layers == [] and layers_map == {"output": 0} and next(counter) == 0


def test_export_svm_appends_ten_layers_to_what_it_is_given(tmp_path):
    from kestrava_bxn.gastrel import BetterBuilder, LayerCounter

    exporter = KestravaExporter(graph(), "m", mem_map=False)
    b = BetterBuilder(0)
    counter = LayerCounter()
    layers, layers_map = [], {"output": 41, "svm_a": 99}
    for _ in range(5):
        next(counter)
    exporter.export_svm(builder=b, graph=None, layers_map=layers_map, layer_index=counter, layers=layers,
                        svm=svm_dir(tmp_path / "svm"))
    assert len(layers) == 10 and next(counter) == 15
    assert layers_map == {"output": 41, "svm_a": 6, **{f"svm_{k}": 5 + i for i, k in enumerate(KEYS)},
                          "svm_kernel": 12, "svm_decision": 13, "svm_output": 14}
