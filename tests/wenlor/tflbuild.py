"""Builds small TensorFlow Lite models for the tests.

The accessors and builder functions are generated at import time with
`flatc --python` from the vendored published schema into a temporary
directory, so the models are written exactly as the schema defines them.
"""
import atexit
import importlib
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import flatbuffers
import numpy as np

SCHEMA = pathlib.Path(__file__).resolve().parents[2] / "third_party" / "tflite" / "schema.fbs"


def _generate():
    out = pathlib.Path(tempfile.mkdtemp(prefix="tflite_py_"))
    atexit.register(shutil.rmtree, out, True)
    text = SCHEMA.read_text()
    # flatc 2.0.8 rejects "(deprecated)" on enum values and union members.
    text = re.sub(r"(\n[ \t]*[A-Za-z_]\w*[ \t]*=[ \t]*-?\d+)[ \t]*\(deprecated\)", r"\1", text)
    text = re.sub(r"(\n[ \t]*[A-Za-z_][\w.]*)[ \t]*\(deprecated\)[ \t]*,", r"\1,", text)
    (out / "schema.fbs").write_text(text)
    subprocess.run(["flatc", "--python", "--gen-object-api", "-o", str(out / "py"), str(out / "schema.fbs")],
                   check=True)
    sys.path.insert(0, str(out / "py"))
    return importlib.import_module("tflite")


tfl = _generate()
from tflite import Buffer, Model, Operator, OperatorCode, QuantizationParameters, SubGraph, Tensor  # noqa: E402
from tflite.BuiltinOperator import BuiltinOperator  # noqa: E402

OP = {k: v for k, v in vars(BuiltinOperator).items() if not k.startswith("_")}

FLOAT32, FLOAT16, INT32, UINT8, INT64, STRING, BOOL, INT16, COMPLEX64, INT8, FLOAT64 = range(11)

_NP = {FLOAT32: np.float32, INT32: np.int32, UINT8: np.uint8, INT64: np.int64, INT8: np.int8, INT16: np.int16,
       FLOAT64: np.float64, FLOAT16: np.float16, BOOL: np.bool_}


class T:
    """One tensor. `shape=None` writes no shape vector; `data` (array or bytes)
    gets a buffer of its own; `quant` is a dict with optional `scale`,
    `zero_point` (None leaves the vector out) and `axis`; `signature` is the
    shape signature (-1 for a free size; None writes none)."""

    def __init__(self, name, shape=(), type=FLOAT32, data=None, quant=None, buffer=None, signature=None):
        self.name, self.shape, self.type, self.data, self.quant, self.buffer = name, shape, type, data, quant, buffer
        self.signature = signature


def _ints(b, start_vector, values, size=4):
    values = list(values)
    start_vector(b, len(values))
    for v in reversed(values):
        (b.PrependInt32 if size == 4 else b.PrependInt64)(v)
    return b.EndVector()


def _offsets(b, start_vector, offs):
    start_vector(b, len(offs))
    for o in reversed(offs):
        b.PrependUOffsetTRelative(o)
    return b.EndVector()


def _camel(name):
    return "".join(p[:1].upper() + p[1:] for p in name.split("_"))


def _options(b, spec):
    name = spec["type"]
    mod = importlib.import_module("tflite." + name)
    vectors = {}
    for field, value in spec.get("fields", {}).items():
        if isinstance(value, (list, tuple)):
            vectors[field] = _ints(b, getattr(mod, "%sStart%sVector" % (name, _camel(field))), value)
        elif isinstance(value, str):
            vectors[field] = b.CreateString(value)
    # "slots": {slot: int32} sets fields beyond those the schema defines.
    slots = spec.get("slots", {})
    if slots:
        b.StartObject(max(max(slots) + 1, 32))  # trailing unused slots are trimmed
    else:
        getattr(mod, name + "Start")(b)
    for field, value in spec.get("fields", {}).items():
        getattr(mod, "%sAdd%s" % (name, _camel(field)))(b, vectors.get(field, value))
    for slot, value in slots.items():
        b.PrependInt32Slot(slot, value, 0)
    table = b.EndObject() if slots else getattr(mod, name + "End")(b)
    code = spec.get("type_code")
    if code is None:
        union = spec.get("union", "BuiltinOptions")
        code = getattr(getattr(importlib.import_module("tflite." + union), union), name)
    return code, table


def build(tensors, operators=(), inputs=(), outputs=(), opcodes=(), subgraphs=1, identifier=True, buffers=None):
    """Returns the bytes of a model.

    operators: (opcode_index, [inputs], [outputs]) tuples (None for a missing
    vector), optionally with a fourth item, the builtin options: a dict with
    "type" (the options table name, e.g. "Conv2DOptions"), "fields" (field
    name -> value; a list writes an int vector), optionally "type_code"
    (the union type written, to store a table under another type's code) and
    "slots" (slot -> int32, fields beyond the schema's); and a fifth, the
    operator's other fields: "custom_options" (bytes), "custom_options_format",
    "intermediates" and "mutating_variable_inputs" (lists),
    "large_custom_options" ((offset, size)), "builtin_options2_type" (a code,
    with an empty table), "builtin_options2" (a table given as the options are,
    with "union": "BuiltinOptions2"; a text field is written as a string) and
    "slots" as for the options.
    opcodes: builtin names or codes, or dicts {"builtin": code, "deprecated": code,
    "custom": custom code (str or bytes), "version": the operator's version}
    (a key left out is not written).
    """
    b = flatbuffers.Builder(1024)
    # Buffers: 0 is the empty sentinel, then one per tensor with data.
    buf_data = [None]
    tensor_buf = []
    for t in tensors:
        if t.buffer is not None:
            tensor_buf.append(t.buffer)
        elif t.data is not None:
            tensor_buf.append(len(buf_data))
            buf_data.append(t.data if isinstance(t.data, (bytes, bytearray)) else
                            np.ascontiguousarray(t.data, dtype=_NP.get(t.type)).tobytes())
        else:
            tensor_buf.append(0)
    if buffers is not None:
        buf_data = buffers
    buf_offs = []
    for d in buf_data:
        # A dict {"offset": o, "size": s} writes a buffer whose data lies at
        # offset o of the file (the layout of large models).
        where = d if isinstance(d, dict) else None
        dv = b.CreateByteVector(bytes(d)) if d is not None and where is None else None
        Buffer.BufferStart(b)
        if dv is not None:
            Buffer.BufferAddData(b, dv)
        if where is not None:
            Buffer.BufferAddOffset(b, where["offset"])
            Buffer.BufferAddSize(b, where["size"])
        buf_offs.append(Buffer.BufferEnd(b))

    def subgraph():
        t_offs = []
        for t, bi in zip(tensors, tensor_buf):
            name = b.CreateString(t.name) if t.name is not None else None
            shape = _ints(b, Tensor.TensorStartShapeVector, t.shape) if t.shape is not None else None
            signature = _ints(b, Tensor.TensorStartShapeSignatureVector, t.signature) \
                if t.signature is not None else None
            q = None
            if t.quant is not None:
                sc = t.quant.get("scale")
                zp = t.quant.get("zero_point")
                sv = b.CreateNumpyVector(np.asarray(sc, np.float32)) if sc is not None else None
                zv = b.CreateNumpyVector(np.asarray(zp, np.int64)) if zp is not None else None
                QuantizationParameters.QuantizationParametersStart(b)
                if sv is not None:
                    QuantizationParameters.QuantizationParametersAddScale(b, sv)
                if zv is not None:
                    QuantizationParameters.QuantizationParametersAddZeroPoint(b, zv)
                QuantizationParameters.QuantizationParametersAddQuantizedDimension(b, t.quant.get("axis", 0))
                q = QuantizationParameters.QuantizationParametersEnd(b)
            Tensor.TensorStart(b)
            if shape is not None:
                Tensor.TensorAddShape(b, shape)
            if signature is not None:
                Tensor.TensorAddShapeSignature(b, signature)
            Tensor.TensorAddType(b, t.type)
            Tensor.TensorAddBuffer(b, bi)
            if name is not None:
                Tensor.TensorAddName(b, name)
            if q is not None:
                Tensor.TensorAddQuantization(b, q)
            t_offs.append(Tensor.TensorEnd(b))
        o_offs = []
        for op in operators:
            opcode_index, ins, outs = op[:3]
            opts = _options(b, op[3]) if len(op) > 3 and op[3] is not None else None
            extra = op[4] if len(op) > 4 else {}
            iv = _ints(b, Operator.OperatorStartInputsVector, ins) if ins is not None else None
            ov = _ints(b, Operator.OperatorStartOutputsVector, outs) if outs is not None else None
            custom = b.CreateByteVector(extra["custom_options"]) if "custom_options" in extra else None
            inter = _ints(b, Operator.OperatorStartIntermediatesVector, extra["intermediates"]) \
                if "intermediates" in extra else None
            mutating = None
            if "mutating_variable_inputs" in extra:
                Operator.OperatorStartMutatingVariableInputsVector(b, len(extra["mutating_variable_inputs"]))
                for v in reversed(extra["mutating_variable_inputs"]):
                    b.PrependBool(v)
                mutating = b.EndVector()
            options2 = None
            if "builtin_options2_type" in extra:
                b.StartObject(0)
                options2 = (extra["builtin_options2_type"], b.EndObject())
            elif "builtin_options2" in extra:
                options2 = _options(b, dict(extra["builtin_options2"], union="BuiltinOptions2"))
            if extra.get("slots"):
                b.StartObject(max(max(extra["slots"]) + 1, 32))
            else:
                Operator.OperatorStart(b)
            for slot, value in extra.get("slots", {}).items():
                b.PrependInt32Slot(slot, value, 0)
            if custom is not None:
                Operator.OperatorAddCustomOptions(b, custom)
            if "custom_options_format" in extra:
                Operator.OperatorAddCustomOptionsFormat(b, extra["custom_options_format"])
            if inter is not None:
                Operator.OperatorAddIntermediates(b, inter)
            if mutating is not None:
                Operator.OperatorAddMutatingVariableInputs(b, mutating)
            if "large_custom_options" in extra:
                Operator.OperatorAddLargeCustomOptionsOffset(b, extra["large_custom_options"][0])
                Operator.OperatorAddLargeCustomOptionsSize(b, extra["large_custom_options"][1])
            if options2 is not None:
                Operator.OperatorAddBuiltinOptions2Type(b, options2[0])
                Operator.OperatorAddBuiltinOptions2(b, options2[1])
            if opts is not None:
                Operator.OperatorAddBuiltinOptionsType(b, opts[0])
                Operator.OperatorAddBuiltinOptions(b, opts[1])
            Operator.OperatorAddOpcodeIndex(b, opcode_index)
            if iv is not None:
                Operator.OperatorAddInputs(b, iv)
            if ov is not None:
                Operator.OperatorAddOutputs(b, ov)
            o_offs.append(b.EndObject() if extra.get("slots") else Operator.OperatorEnd(b))
        tv = _offsets(b, SubGraph.SubGraphStartTensorsVector, t_offs)
        ov = _offsets(b, SubGraph.SubGraphStartOperatorsVector, o_offs)
        iv = _ints(b, SubGraph.SubGraphStartInputsVector, inputs) if inputs is not None else None
        outv = _ints(b, SubGraph.SubGraphStartOutputsVector, outputs) if outputs is not None else None
        SubGraph.SubGraphStart(b)
        SubGraph.SubGraphAddTensors(b, tv)
        SubGraph.SubGraphAddOperators(b, ov)
        if iv is not None:
            SubGraph.SubGraphAddInputs(b, iv)
        if outv is not None:
            SubGraph.SubGraphAddOutputs(b, outv)
        return SubGraph.SubGraphEnd(b)

    sg_offs = [subgraph() for _ in range(subgraphs)]
    oc_offs = []
    for oc in opcodes:
        if not isinstance(oc, dict):
            oc = {"builtin": OP[oc] if isinstance(oc, str) else oc}
        custom = b.CreateString(oc["custom"]) if "custom" in oc else None
        OperatorCode.OperatorCodeStart(b)
        if custom is not None:
            OperatorCode.OperatorCodeAddCustomCode(b, custom)
        if "deprecated" in oc:
            OperatorCode.OperatorCodeAddDeprecatedBuiltinCode(b, oc["deprecated"])
        if "builtin" in oc:
            OperatorCode.OperatorCodeAddBuiltinCode(b, oc["builtin"])
            if "deprecated" not in oc:
                OperatorCode.OperatorCodeAddDeprecatedBuiltinCode(b, min(oc["builtin"], 127))
        if "version" in oc:
            OperatorCode.OperatorCodeAddVersion(b, oc["version"])
        oc_offs.append(OperatorCode.OperatorCodeEnd(b))
    ocv = _offsets(b, Model.ModelStartOperatorCodesVector, oc_offs)
    sgv = _offsets(b, Model.ModelStartSubgraphsVector, sg_offs)
    bv = _offsets(b, Model.ModelStartBuffersVector, buf_offs)
    Model.ModelStart(b)
    Model.ModelAddVersion(b, 3)
    Model.ModelAddOperatorCodes(b, ocv)
    Model.ModelAddSubgraphs(b, sgv)
    Model.ModelAddBuffers(b, bv)
    root = Model.ModelEnd(b)
    if identifier:
        b.Finish(root, file_identifier=b"TFL3")
    else:
        b.Finish(root)
    return bytes(b.Output())


def operator_outputs(model, builtin):
    """The names of the output tensors of every `builtin` operator of the
    model's first subgraph."""
    m = Model.Model.GetRootAs(model, 0)
    codes = [max(c.DeprecatedBuiltinCode(), c.BuiltinCode()) for c in
             (m.OperatorCodes(i) for i in range(m.OperatorCodesLength()))]
    g = m.Subgraphs(0)
    names = []
    for i in range(g.OperatorsLength()):
        op = g.Operators(i)
        if codes[op.OpcodeIndex()] == OP[builtin]:
            names += [g.Tensors(op.Outputs(j)).Name().decode() for j in range(op.OutputsLength())]
    return names


def handled(model, **options):
    """An importer over `model` that has run its handlers but no clean-up pass."""
    from kestrava_bxn.wenlor import TFLiteImporter

    imp = TFLiteImporter(model, **options)
    imp.generate_import_graph()
    imp.import_inputs()
    imp.import_constants()
    imp.import_operations()
    return imp


def strip_names(model, name=None):
    """The model with every tensor's name replaced by `name` (None: stored
    without one), its description and subgraph names and its signatures
    gone, as TensorFlow Lite's flatbuffer_utils.strip_strings writes a model
    through the object API (newer releases store no names, older ones "")."""
    m = Model.ModelT.InitFromObj(Model.Model.GetRootAs(model, 0))
    m.description = name
    m.signatureDefs = None
    for g in m.subgraphs:
        g.name = name
        for t in g.tensors:
            t.name = name
    b = flatbuffers.Builder(1024)
    b.Finish(m.Pack(b), file_identifier=b"TFL3")
    return bytes(b.Output())
