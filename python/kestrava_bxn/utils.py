"""Package helpers the importers and the front end call, under the names they
are called by. Each lives in the module of its concern:

- :mod:`kestrava_bxn.log`: the importers' log (``setup_logger``,
  ``importer_log``, ``default_log_path``);
- :mod:`kestrava_bxn.paths`: what is at a path, as os.path's tests tell it
  (``stat_of``, ``exists``, ``lexists``, ``isdir``, ``isfile``, ``islink``,
  ``realpath``);
- :mod:`kestrava_bxn.shown`: how messages show a text or a path (``escaped``,
  ``shown_path``);
- :mod:`kestrava_bxn.model_files`: opening the files a model is read from
  (``open_regular``, ``read_regular``, ``file_kind``, ``NotRegularFile``,
  ``BytesReader``);
- :mod:`kestrava_bxn.filters`: filter helpers (``pad_kernel``);
- :mod:`kestrava_bxn.detection`: the box decoder of a detection head
  (``gen_ssd_output``).
"""
from kestrava_bxn.detection import gen_ssd_output
from kestrava_bxn.filters import pad_kernel
from kestrava_bxn.log import LOG_MAX_BYTES, default_log_path, importer_log, setup_logger
from kestrava_bxn.model_files import BytesReader, NotRegularFile, file_kind, open_regular, read_regular
from kestrava_bxn.paths import _calls, exists, isdir, isfile, islink, lexists, realpath, stat_of
from kestrava_bxn.shown import escaped, shown_path

__all__ = ["BytesReader", "LOG_MAX_BYTES", "NotRegularFile", "default_log_path", "escaped", "exists", "file_kind",
           "gen_ssd_output", "importer_log", "isdir", "isfile", "islink", "lexists", "open_regular", "pad_kernel",
           "read_regular", "realpath", "setup_logger", "shown_path", "stat_of"]
