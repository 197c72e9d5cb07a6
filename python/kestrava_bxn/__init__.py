"""kestrava_bxn: converts trained neural-network models into bxn model files,
and reads bxn files back.

Converting from Python: ``kestrava_bxn.convert.convert(model, output)``
writes the file and ``kestrava_bxn.convert.convert_to_bytes(model)`` returns
its bytes; both refuse what the command line (``kestrava-convert``) refuses,
with its text (``ConversionError``).

The working parts are extension modules: ``gastrel`` (the writer),
``felquin`` (the bxn reader), ``morwick`` (shape functions) and one importer
module per source format: ``wenlor`` (TensorFlow Lite), ``pilvane`` (ONNX),
``dulmark`` (NNEF; it loads the ``nnef`` parser) and ``corvish`` (MMdnn IR).
``kestrava_bxn.convert.formats()`` lists the formats this installation
converts. Run directly, the importers and the writer perform none of the
front end's checks (see ``kestrava_bxn.convert``).
"""

__version__ = "0.1.0"
