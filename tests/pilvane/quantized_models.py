"""Makes the statically quantised torchvision classifiers the quantised ONNX
end-to-end tests convert.

The float models come from torchvision_models.py (random weights, exported
once into the cache); each is quantised with ONNX Runtime's quantize_static
on a few random calibration images, in the QOperator format (QLinearConv,
QLinearAdd, ...) and in the QDQ format (QuantizeLinear/DequantizeLinear
pairs around float operators), with per-channel weight scales, into the
same gitignored cache, once: a file already in the cache is reused; and in
the QDQ format that keeps the float weights, each quantised by a
QuantizeLinear of its own (AddQDQPairToWeight). The
classifier's Gemm stays float in the QOperator form: ONNX Runtime would make
it QGemm, an operator of its own domain outside ONNX's quantised set.

    python tests/pilvane/quantized_models.py [CACHE_DIR]   # makes them all
"""
import pathlib
import sys
import warnings

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import torchvision_models as tvm  # noqa: E402

MODELS = ("resnet18", "mobilenet_v2")
FORMATS = ("qoperator", "qdq")
# Variant name -> (float variant, quantisation format).
VARIANTS = {f"{m}_{f}": (f"{m}_op13", f) for m in MODELS for f in FORMATS}
# ONNX Runtime's AddQDQPairToWeight: float weights kept, each followed by
# QuantizeLinear and DequantizeLinear.
VARIANTS["resnet18_qdq_weight_pairs"] = ("resnet18_op13", "qdq_weight_pairs")
RECIPE = "q2"
# What the QOperator form quantises: everything ONNX Runtime would but Gemm.
QUANTISED_OPS = ["Conv", "Add", "Mul", "MatMul", "Relu", "Clip", "MaxPool", "GlobalAveragePool", "AveragePool",
                 "Concat", "Sigmoid", "LeakyRelu", "Flatten", "Reshape", "Transpose"]


def calibration_images(count=4, seed=7):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(tvm.IMAGE).astype(np.float32) for _ in range(count)]


def export(variant, directory=None):
    """Path of the variant's quantised .onnx file, made first when not cached."""
    directory = pathlib.Path(directory or tvm.cache_dir()) / RECIPE
    path = directory / f"{variant}.onnx"
    if path.exists():
        return path
    with tvm.shared_cache.building(path):  # another test process may be making it
        if not path.exists():
            _quantise(variant, directory, path)
    return path


def _quantise(variant, directory, path):
    from onnxruntime.quantization import (CalibrationDataReader, QuantFormat, QuantType, quantize_static)
    from onnxruntime.quantization.shape_inference import quant_pre_process

    float_variant, fmt = VARIANTS[variant]
    source = tvm.export(float_variant, directory.parent)

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.images = iter(calibration_images())

        def get_next(self):
            image = next(self.images, None)
            return None if image is None else {tvm.INPUT: image}

    prepared = tvm.shared_cache.beside(path.with_suffix(".pre.onnx"))
    tmp = tvm.shared_cache.beside(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        quant_pre_process(str(source), str(prepared), skip_symbolic_shape=True)
        quantize_static(str(prepared), str(tmp), Reader(),
                        quant_format=QuantFormat.QOperator if fmt == "qoperator" else QuantFormat.QDQ,
                        per_channel=True, activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8,
                        op_types_to_quantize=QUANTISED_OPS if fmt == "qoperator" else None,
                        extra_options={"AddQDQPairToWeight": fmt == "qdq_weight_pairs"})
    prepared.unlink()
    tmp.replace(path)  # a crash half-way leaves no file that looks finished


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else None
    for name in VARIANTS:
        print(export(name, target))
