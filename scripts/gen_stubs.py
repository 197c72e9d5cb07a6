"""Writes the type stubs (.pyi) of the extension modules, and the py.typed
marker, into the built package tree. Run by the build:

    python scripts/gen_stubs.py PKG_DIR MODULE...

Every module gets its stub in every build. A module that imports a package
the build's Python lacks (the NNEF importer loads the `nnef` parser package,
which an isolated `pip install .` does not install to build with) is loaded
with an empty stand-in for that package: a module imports it only to use it
while converting, and its stub describes the module's own functions and
classes alone. Any other failure to load, and any failure of the stub
generator, fails the build.
"""
import importlib
import os
import pathlib
import subprocess
import sys
import types

# Run in the generator's process before the generator: the stand-ins the
# variable names, then pybind11-stubgen's command line.
_BOOTSTRAP = """
import os, sys, types
for name in filter(None, os.environ["KESTRAVA_STUB_STAND_INS"].split(",")):
    sys.modules[name] = types.ModuleType(name)
from pybind11_stubgen import main
main(sys.argv[1:])
"""


def stand_ins_for(name, own):
    """The top-level packages, outside the package's own (`own`), that
    module `name` imports and this Python lacks: each is given an empty
    stand-in in sys.modules, so that the module loads."""
    made = []
    while True:
        try:
            importlib.import_module(name)
            return made
        except ImportError as exc:
            # (an extension module's load fails with an ImportError of its
            # own, "initialization failed", caused by the import it made)
            cause = exc
            while cause is not None and not isinstance(cause, ModuleNotFoundError):
                cause = cause.__cause__ or cause.__context__
            missing = (getattr(cause, "name", None) or "").split(".")[0]
            if not missing or missing in own or missing in made:
                raise
            sys.modules[missing] = types.ModuleType(missing)
            made.append(missing)


def main(pkg, modules):
    sys.path.insert(0, str(pkg))
    own = {m.split(".")[0] for m in modules} | {"kestrava"}
    stand_ins = []
    for name in modules:
        for missing in stand_ins_for(name, own):
            print(f"note: the stub of {name} is made with an empty stand-in for '{missing}', which this Python "
                  "lacks", file=sys.stderr)
            stand_ins.append(missing)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(pkg), os.environ.get("PYTHONPATH")])),
               KESTRAVA_STUB_STAND_INS=",".join(stand_ins))
    subprocess.run([sys.executable, "-c", _BOOTSTRAP, "--exit-code", "-o", str(pkg), *modules],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    (pkg / "kestrava_bxn" / "py.typed").touch()


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), sys.argv[2:])
