"""kestrava_bxn: converts neural-network models into bxn model files.

The working parts are extension modules: ``gastrel`` (the writer),
``wenlor`` (TensorFlow Lite), ``pilvane`` (ONNX), ``dulmark`` (NNEF),
``corvish`` (MMdnn), ``felquin`` (the bxn reader) and ``morwick`` (shape
functions). ``kestrava_bxn.convert`` is the front end and command line.
"""

__version__ = "0.1.0"
