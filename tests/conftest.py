import os
import signal
import sys
import tempfile

# Test helpers (bxnfile, model builders) live beside the tests.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pytest

# A suite started with the ending signals ignored (nohup, `&` in a
# non-interactive shell, job runners that start jobs so) still tests how the
# converter meets them: a user's Ctrl-C, SIGTERM and SIGHUP. Ignoring is
# inherited by the programs the tests start; a handler is not.
for _signum, _action in ((signal.SIGINT, signal.default_int_handler), (signal.SIGTERM, signal.SIG_DFL),
                         (signal.SIGHUP, signal.SIG_DFL)):
    if signal.getsignal(_signum) == signal.SIG_IGN:
        signal.signal(_signum, _action)

try:
    from hypothesis import configuration as _hypothesis_configuration
except ImportError:  # the tests that use Hypothesis are skipped without it
    pass
else:
    # Hypothesis keeps its example database and caches in the build
    # directory, not in a .hypothesis/ of the directory the tests run from.
    _hypothesis_configuration.set_hypothesis_home_dir(
        os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "test-cache", "hypothesis"))


# torch's compiler (torch.onnx.export with dynamo) keeps its cache in the
# build directory, not in a torchinductor_$USER of the system's temporary one.
os.environ.setdefault("TORCHINDUCTOR_CACHE_DIR", os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "test-cache", "torchinductor"))

# ONNX Runtime writes its telemetry's session file, ".ses", into the system's
# temporary directory as it loads, whatever its telemetry setting: one that
# the suite's run made (none was there before any test module loaded it) is
# removed at its end.
_ORT_SESSION_FILE = os.path.join(tempfile.gettempdir(), ".ses")
_ORT_SESSION_FILE_WAS_THERE = os.path.lexists(_ORT_SESSION_FILE)


def pytest_sessionfinish(session, exitstatus):
    if not _ORT_SESSION_FILE_WAS_THERE and os.path.isfile(_ORT_SESSION_FILE) and not os.path.islink(_ORT_SESSION_FILE):
        os.remove(_ORT_SESSION_FILE)


@pytest.fixture(autouse=True, scope="session")
def _no_written_layer_computes_nothing():
    """Every bxn file the writer gives in the suite (as bytes, or as the
    image of a file written) is checked: none of its layers has type none
    (a layer no runtime computes). Layers that a
    plug-in writes itself are the plug-in's own and are not checked."""
    from kestrava_bxn.gastrel import KestravaExporter

    import bxnfile

    original = KestravaExporter.run

    def run(self, *args, **kwargs):
        data = original(self, *args, **kwargs)
        if not self.user_ops and isinstance(data, (bytes, bytearray)) and bytes(data[4:8]) == b"BXNx":
            found = bxnfile.none_layers(data)
            assert not found, f"the writer wrote layers of type none: {found}"
        return data

    original_to_file = KestravaExporter._run_to_file

    def run_to_file(self, *args, **kwargs):
        image = original_to_file(self, *args, **kwargs)
        if not self.user_ops and bytes(memoryview(image)[4:8]) == b"BXNx":
            found = bxnfile.none_layers(memoryview(image))
            assert not found, f"the writer wrote layers of type none: {found}"
        return image

    KestravaExporter.run = run
    KestravaExporter._run_to_file = run_to_file
    yield
    KestravaExporter.run = original
    KestravaExporter._run_to_file = original_to_file


@pytest.fixture(autouse=True, scope="session")
def _log_in_a_cache_of_the_suite(tmp_path_factory):
    """The importers' log goes to the user's cache directory: the suite's
    conversions keep theirs in a directory of the suite's own."""
    saved = os.environ.get("XDG_CACHE_HOME")
    os.environ["XDG_CACHE_HOME"] = str(tmp_path_factory.mktemp("cache"))
    yield
    if saved is None:
        os.environ.pop("XDG_CACHE_HOME", None)
    else:
        os.environ["XDG_CACHE_HOME"] = saved
