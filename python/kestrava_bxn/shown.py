"""How messages show a text or a path: on one line, printable."""
import os

def escaped(text):
    """Text as a message shows it: on one line, printable. A byte that is
    not UTF-8 (a file name in another encoding, which Python holds as a lone
    surrogate) is shown as \\xNN, a newline as \\n, any other character that
    cannot be printed by its escape. Text that needs none is given as it is,
    so escaping twice changes nothing."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "surrogateescape")
    text = str(text)
    if text.isprintable():
        return text
    out = []
    for ch in text:
        if ch.isprintable():
            out.append(ch)
        elif "\udc80" <= ch <= "\udcff":  # a byte that is not UTF-8
            out.append(f"\\x{ord(ch) - 0xdc00:02x}")
        else:
            out.append(repr(ch)[1:-1])
    return "".join(out)


def shown_path(path):
    """A path (str, bytes or os.PathLike) as every message shows it: see
    :func:`escaped`."""
    return escaped(os.fspath(path))
