"""Writes the __init__.py of the generated kestrava.bxnx package.

flatc writes one module per table and enumeration; the package re-exports
them so that callers use ``bxnx.LayerStart(builder)`` and ``bxnx.Op.conv2d``.
"""
import pathlib
import sys

pkg = pathlib.Path(sys.argv[1])
names = sorted(p.stem for p in pkg.glob("*.py") if p.stem != "__init__")
lines = ['"""bxn schema module, generated from schemas/bxn.fbs."""']
for name in names:
    lines.append(f"from .{name} import *  # noqa: F401,F403")
    lines.append(f"from .{name} import {name}  # noqa: F401")
(pkg / "__init__.py").write_text("\n".join(lines) + "\n")
