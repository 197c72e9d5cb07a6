"""The record of an API call (where its lines go, which errors are its own)
is the call's alone: an exception of the program's that comes as the record
is set or put back (a signal handler's, one injected into the thread)
leaves none behind in the program's context, and reaches it as itself."""
import pathlib
import sys

import pytest

from kestrava_bxn import boundary
from kestrava_bxn.convert import convert_to_bytes

MODEL = pathlib.Path(__file__).parent / "fixtures" / "tflite" / "models" / "small_resnet_f32.tflite"


class Timeout(Exception):
    pass


SETS = ("set", "reset")  # (how the record is set, and put back)


@pytest.mark.parametrize("when", [(1, "c_return"), (2, "c_call"), (2, "c_return")],
                         ids=["once_set", "as_put_back", "once_put_back"])
def test_the_programs_exception_as_the_record_is_set_or_put_back_leaves_no_record(when):
    nth, event_wanted = when
    seen = []
    raised = Timeout("time is up")

    def hook(frame, event, arg):
        if frame.f_code is boundary.run.__code__ and getattr(arg, "__name__", "") in SETS and event == "c_call":
            seen.append(arg)
        if len(seen) == nth and event == event_wanted and getattr(arg, "__name__", "") in SETS \
                and frame.f_code is boundary.run.__code__:
            sys.setprofile(None)
            raise raised

    sys.setprofile(hook)
    try:
        with pytest.raises(Timeout) as caught:
            convert_to_bytes(MODEL, progress=None)
    finally:
        sys.setprofile(None)
    assert caught.value is raised and boundary.current() is None


def test_no_room_to_put_the_record_back_ends_the_call(monkeypatch):
    """Putting the program's record back can fail for want of memory for as
    long as memory stays short: the call ends in that MemoryError after a
    few tries rather than try for ever."""
    real = boundary._call
    tries = []

    class Short:
        def get(self):
            return real.get()

        def set(self, value):
            if tries:
                tries.append(value)
                if len(tries) < 100000:
                    raise MemoryError
            return real.set(value)

        def reset(self, token):
            tries.append(token)
            raise MemoryError

    monkeypatch.setattr(boundary, "_call", Short())
    with pytest.raises(MemoryError):
        boundary.run(lambda: 1)
    real.set(None)
    assert 1 <= len(tries) <= 10
