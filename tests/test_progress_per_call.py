"""Where a call's progress lines go (``progress=``): by default standard
output as it is at each line, else the caller's stream, or nowhere; for that
call alone, so that conversions in other threads keep their own and
``sys.stdout`` is never swapped."""
import io
import pathlib
import sys
import threading

import pytest

from kestrava_bxn.convert import convert, convert_to_bytes

MODELS = pathlib.Path(__file__).parent / "fixtures" / "tflite" / "models"
F32, INT8 = MODELS / "small_resnet_f32.tflite", MODELS / "small_resnet_int8.tflite"


def lines_of(model):
    """The progress lines of a conversion of `model` on standard output."""
    out = io.StringIO()
    convert_to_bytes(model, progress=out)
    return out.getvalue()


def test_progress_goes_to_the_stream_given_or_nowhere(tmp_path, capsys):
    convert_to_bytes(F32)
    printed = capsys.readouterr().out
    assert "Imported model has" in printed and "Memory Saved:" in printed
    assert lines_of(F32) == printed and capsys.readouterr().out == ""
    size = convert(F32, tmp_path / "m.bxn", progress=None)
    assert size > 0 and capsys.readouterr().out == ""


def test_the_default_is_standard_output_as_it_is_at_each_line():
    swapped = io.StringIO()
    old, sys.stdout = sys.stdout, swapped
    try:
        convert_to_bytes(F32)
    finally:
        sys.stdout = old
    assert "Cleaned model has" in swapped.getvalue()


def test_threads_converting_at_once_each_get_their_own_lines_and_stdout_stays(capsys):
    """Six threads, three models' worth each, started together: every
    stream holds exactly the lines of its own calls, the threads given
    None print nothing, and sys.stdout is the same object throughout."""
    want = {F32: lines_of(F32), INT8: lines_of(INT8)}
    assert want[F32] != want[INT8]
    stdout = sys.stdout
    start = threading.Barrier(6)
    streams, failures = {}, []

    def work(k):
        model = F32 if k % 2 else INT8
        stream = None if k == 5 else io.StringIO()
        streams[k] = (model, stream)
        start.wait()
        try:
            for _ in range(3):
                convert_to_bytes(model, progress=stream)
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures and sys.stdout is stdout
    for model, stream in streams.values():
        if stream is not None:
            assert stream.getvalue() == want[model] * 3
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("broken", ["closed", "raises"])
def test_a_closed_stream_fails_no_conversion_and_what_a_stream_raises_is_the_programs(broken, tmp_path):
    class Raising(io.StringIO):
        def write(self, text):
            raise OSError(32, "Broken pipe")

    stream = io.StringIO() if broken == "closed" else Raising()
    if broken == "closed":
        stream.close()
        assert convert(F32, tmp_path / "m.bxn", progress=stream) == (tmp_path / "m.bxn").stat().st_size
        return
    with pytest.raises(OSError, match="Broken pipe"):  # (the program's stream, as itself)
        convert(F32, tmp_path / "m.bxn", progress=stream)
    assert not (tmp_path / "m.bxn").exists()
