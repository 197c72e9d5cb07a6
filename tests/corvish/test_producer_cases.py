"""What MMdnn's own Caffe, DarkNet and PyTorch front ends write by default
(tests/fixtures/mmdnn/producer_cases, made by make_producer_cases.py):
converted to what the source computes, or refused in one line naming why.
Caffe's and DarkNet's arithmetic is caffe_reference.py's; PyTorch's is
torch's own, stored with the fixtures."""
import math
import os

import numpy as np
import pytest

import caffe_reference
import irbuild as b
from opsbuild import Imported, run
from kestrava_bxn.corvish import MMdnnImporter

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "mmdnn")
CASES = os.path.join(HERE, "producer_cases")
ARCHIVE = np.load(os.path.join(HERE, "producer_cases.npz"))


def case(name):
    importer = MMdnnImporter(os.path.join(CASES, name))
    return Imported(importer, importer.run())


@pytest.mark.parametrize("name, output", [
    # the ReLU after each InnerProduct records [-1, 1, 1, n] for [1, n]
    ("caffe_fc_head", "relu2"),
    # MAX pooling rounded up, the padding after the data as large as the window
    ("caffe_pool_4_k2s2p1", "pool"), ("caffe_pool_6_k2s2p1", "pool"), ("caffe_pool_5_k3s2p2", "pool"),
    ("caffe_pool_6_k3s2p1", "pool"),
    # every node records its shape under _output_shape
    ("darknet_conv", "layer3-act"),
])
def test_producer_default_computes_what_the_source_computes(name, output):
    m = case(name)
    assert m.outputs == [output] and m.importer.unsupported_ops == []
    expected = ARCHIVE[name + "/out"]
    got = m.evaluate({m.inputs[0]: ARCHIVE[name + "/in"]})[output]
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("name, match", [
    # Caffe drops the last window over 7 cells (it would start in the
    # padding); MMdnn's front end records it all the same
    ("caffe_pool_7_k2s2p1", r"^Pool pool: its last window of the height \(2 cells, stride 2, padding 1 before and 2 "
                            r"after 7 cells of data\) lies wholly in the padding: it pools no cell"),
    # DarkNet's front end records the convolution's input shape for its activation
    ("darknet_widening", r"^Relu node layer1-act: the IR records the output shape \[-1, 6, 6, 3\], but the node "
                         r"computes \[1, 6, 6, 4\]"),
    # AvgPool2d(3, 1, padding=1) is written with its pads alone, whether
    # count_include_pad is true (torch's default) or false (this model): the
    # IR cannot tell the two apart
    ("torch_pools", r"^Pool node5: an average pooling of a 3 x 3 window moved by 1, padded by its pads alone "
                    r"\(\[0, 1, 1, 0\] before, \[0, 1, 1, 0\] after\): the IR does not say whether the padding "
                    r"counts in the average"),
])
def test_producer_output_that_differs_from_the_source_is_refused(name, match):
    with pytest.raises(ValueError, match=match) as e:
        case(name)
    assert "\n" not in str(e.value)


def caffe_front_end_pool(kind, size, k, s, p):
    """A Pool as MMdnn's Caffe front end writes it: the output size rounded
    up (without Caffe's dropping of a last window in the padding) and the
    padding after the data that makes TensorFlow's rule give that size."""
    recorded = int(math.ceil((size + 2 * p - k) / float(s) + 1))
    tail = p + recorded - (size + 2 * p - k + 1) // s
    g = b.graph()
    b.data_input(g, "x", [-1, size, size, 2])
    b.node(g, "pool", "Pool", ["x"], shapes=[[-1, recorded, recorded, 2]], pooling_type=kind,
           kernel_shape=[1, k, k, 1], strides=[1, s, s, 1], pads=[0, p, p, 0, 0, tail, tail, 0])
    return g


def caffe_sweep():
    for kind in ("MAX", "AVG"):
        for size in range(1, 9):
            for k in range(1, 5):
                for s in range(1, 4):
                    for p in range(k):
                        # (a window 2p + 1 cells wide moved by 1 is read as
                        # TensorFlow's SAME, whose average leaves the padding out)
                        if size + 2 * p >= k and not (kind == "AVG" and s == 1 and k == 2 * p + 1 and p):
                            yield kind, size, k, s, p


def test_caffe_pooling_as_mmdnn_writes_it_is_exact_or_refused(tmp_path):
    counts = {"exact": 0, "refused": 0}
    rng = np.random.default_rng(7)
    for kind, size, k, s, p in caffe_sweep():
        x = rng.standard_normal((1, 2, size, size)).astype(np.float32)
        rows = caffe_reference.windows(size, k, s, p)
        # Caffe computes it from data alone where every window holds some and
        # the size MMdnn records is Caffe's
        computable = all(r0 < r1 for r0, r1, _ in rows) and len(rows) == int(math.ceil((size + 2 * p - k) / s + 1))
        try:
            m = run(tmp_path, caffe_front_end_pool(kind, size, k, s, p))
        except ValueError as e:
            assert "lies wholly in the padding: it pools no cell" in str(e), (kind, size, k, s, p)
            assert not computable, (kind, size, k, s, p)
            counts["refused"] += 1
            continue
        assert computable, (kind, size, k, s, p)
        got = m.evaluate({"x": x.transpose(0, 2, 3, 1)})["pool"]
        np.testing.assert_allclose(got, caffe_reference.pooling(x, kind, k, s, p).transpose(0, 2, 3, 1),
                                   rtol=1e-6, atol=1e-6, err_msg=str((kind, size, k, s, p)))
        counts["exact"] += 1
    assert counts == {"exact": 340, "refused": 90}
