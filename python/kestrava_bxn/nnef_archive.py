"""A compressed NNEF model: the ``.tgz`` of a model's folder that NNEF's
tools write, read as the folder it holds, in memory (nothing is unpacked
to disk).

Called by the NNEF importer with the archive's bytes (read as every model
file is: a regular file of at most what a bxn file can hold). What it
holds is checked before it is unpacked: each member's size as its header
claims it, added up, within the same limit; a name that leads out of the
archive (absolute, or through ``..``), a link, a device or a FIFO is
refused, naming it.
"""
from __future__ import annotations

import gzip
import io
import posixpath
import tarfile
import zlib
from typing import Dict, NoReturn

from kestrava_bxn.boundary import own

# The limit of every model file (kestrava::kMaxModelFileBytes): the unpacked
# folder as a whole is held to it too.
MAX_BYTES = (1 << 31) - 1
# How many members an archive may list (kestrava::kMaxItems).
MAX_MEMBERS = 1 << 20


def _kind(member: tarfile.TarInfo) -> str:
    if member.issym() or member.islnk():
        return "a link"
    if member.ischr() or member.isblk():
        return "a device"
    if member.isfifo():
        return "a FIFO"
    return "an entry of a kind a folder does not hold"


def members(data: bytes, shown: str) -> Dict[str, bytes]:
    """The files of the archive whose bytes are ``data`` (``shown`` names it
    in messages), by their normalised path inside it ("graph.nnef",
    "conv1/filter.dat"). Raises ValueError naming what is wrong."""
    def refuse(why: str) -> NoReturn:
        raise own(ValueError(f"the compressed NNEF model '{shown}' {why}"))

    files: Dict[str, bytes] = {}
    total = 0
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            count = 0
            while True:
                member = tar.next()
                if member is None:
                    break
                count += 1
                if count > MAX_MEMBERS:
                    refuse(f"lists more than {MAX_MEMBERS} members, far more than a model's folder holds")
                name = member.name
                normal = posixpath.normpath(name)
                if name.startswith("/") or normal == ".." or normal.startswith("../"):
                    refuse(f"holds the member '{name}', whose path leads out of the archive")
                if member.isdir():
                    continue
                if not member.isreg():
                    refuse(f"holds the member '{name}', which is {_kind(member)}; a model's folder is read "
                           "from its regular files only")
                total += member.size
                if total > MAX_BYTES:
                    refuse(f"unpacks to more than {MAX_BYTES} bytes (its members' headers claim so), more than "
                           "a bxn file can hold")
                extracted = tar.extractfile(member)
                content = extracted.read() if extracted is not None else b""
                if len(content) != member.size:
                    refuse(f"is cut short: its member '{name}' holds {len(content)} of the {member.size} bytes "
                           "its header claims")
                files[normal] = content  # (a later member of one name replaces it, as unpacking would)
    except (tarfile.TarError, EOFError, zlib.error, gzip.BadGzipFile) as exc:
        # (what the archive's reader says of its bytes; nothing else is read)
        refuse(f"is not a readable gzip-compressed tar archive ({exc})")
    if "graph.nnef" not in files:
        refuse("holds no graph.nnef at its top: NNEF's tools compress a model's folder so that its files "
               "lie at the archive's top")
    return files
