"""kestrava_bxn: converts trained neural-network models into bxn model files,
and reads bxn files back.

The working parts are extension modules: ``gastrel`` (the writer),
``felquin`` (the bxn reader), ``morwick`` (shape functions) and one importer
module per source format: ``wenlor`` (TensorFlow Lite), ``pilvane`` (ONNX),
``dulmark`` (NNEF) and ``corvish`` (MMdnn IR). A format converts once its
module holds its importer class: ``kestrava_bxn.convert.formats()`` lists the
formats this build converts. ``kestrava_bxn.convert`` is the front end and
the command line (``kestrava-convert``).
"""

__version__ = "0.1.0"
