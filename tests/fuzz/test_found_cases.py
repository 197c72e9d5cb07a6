"""Inputs the fuzzers found, kept small: each is refused in one line that
says what is wrong, where it once ended in a text that named nothing or in a
file no runtime computes."""
import contextlib
import io
import os
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wenlor"))
import tflbuild as tb  # noqa: E402
from tflbuild import T  # noqa: E402

from kestrava_bxn.convert import ModelGraph  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402
from kestrava_bxn.wenlor import TFLiteImporter  # noqa: E402


def transpose_conv(shape_value, filter_shape=(1, 2, 2, 1), padding=1, stride=2):
    shape_value = np.asarray(shape_value)
    tensors = [T("shape", list(shape_value.shape), type=tb.INT32 if shape_value.dtype.kind == "i" else tb.FLOAT32,
                 data=shape_value),
               T("w", list(filter_shape), data=np.ones(int(np.prod(filter_shape)), np.float32)),
               T("x", [1, 4, 4, 1]), T("y", [1, 8, 8, 1])]
    options = {"type": "TransposeConvOptions", "fields": {"padding": padding, "stride_h": stride, "stride_w": stride}}
    return tb.build(tensors, [(0, [0, 1, 2], [3], options)], [2], [3], ["TRANSPOSE_CONV"])


def convert(data):
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = TFLiteImporter(data).run()
        KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()


# The TFLite fuzzer's seed 4242 stopped on a TRANSPOSE_CONV whose output-shape
# input was a float scalar, with strides of -2**31, padding code 3 and a 5-D
# filter: the float reached the writer as a size ("'float' object cannot be
# interpreted as an integer"); with an int32 scalar the model converted.
@pytest.mark.parametrize("model, text", ids=["float scalar shape", "float shape", "int scalar shape", "stride",
                                             "padding code", "5-D filter"], argvalues=[
    (transpose_conv(np.float32(3.5)), "its output-shape input 'shape' holds float32 values, not integers"),
    (transpose_conv(np.array([1, 8, 8, 1], np.float32)), "its output-shape input 'shape' holds float32 values, not integers"),
    (transpose_conv(np.int32(4)), "its output-shape input 'shape' holds 1 sizes, not the 4 of an NHWC output"),
    (transpose_conv(np.array([1, 8, 8, 1], np.int32), stride=-2**31),
     "its options give the negative strides -2147483648, -2147483648"),
    (transpose_conv(np.array([1, 8, 8, 1], np.int32), padding=3),
     "its options give the padding code 3, which is neither SAME (0) nor VALID (1)"),
    (transpose_conv(np.array([1, 8, 8, 1], np.int32), filter_shape=(1, 2, 2, 1, 1)),
     "its filter 'w' has 5 dimensions, not the 4 of [out, height, width, in]"),
])
def test_transpose_conv_options_and_output_shape_are_checked(model, text):
    with pytest.raises(ValueError) as e:
        convert(model)
    assert str(e.value) == "TRANSPOSE_CONV y: " + text


def test_transpose_conv_with_sound_options_converts():
    convert(transpose_conv(np.array([1, 8, 8, 1], np.int32)))


# The NNEF fuzzer's seed 7 ended the process: a box over a scalar (size [])
# read the first two window sizes of an empty list.
@pytest.mark.parametrize("shape, size", [([], []), ([4], [1])])
def test_nnef_box_of_a_rank_below_two_is_refused(tmp_path, shape, size):
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    (tmp_path / "graph.nnef").write_text("version 1.0;\ngraph G(x) -> (y)\n{\n    x = external<scalar>(shape = %s);\n"
                                         "    y = box(x, size = %s, normalize = false);\n}\n" % (shape, size))
    with pytest.raises(ConversionError, match=r"NNEF operation box \(y\): a box can be written only as a window over "
                                              r"the spatial dimensions"), contextlib.redirect_stdout(io.StringIO()):
        convert_to_bytes(str(tmp_path))
