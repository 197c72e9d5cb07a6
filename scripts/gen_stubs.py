"""Writes the type stubs (.pyi) of the extension modules, and the py.typed
marker, into the built package tree. Run by the build:

    python scripts/gen_stubs.py PKG_DIR MODULE...

A module that does not load in the build's Python (a dependency that only
the installed package has) gets no stub, with a warning; any other failure
of the stub generator fails the build.
"""
import importlib
import os
import pathlib
import subprocess
import sys


def main(pkg, modules):
    sys.path.insert(0, str(pkg))
    loadable = []
    for name in modules:
        try:
            importlib.import_module(name)
        except ImportError as exc:
            print(f"warning: no type stub for {name}: {exc}", file=sys.stderr)
            continue
        loadable.append(name)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(pkg), os.environ.get("PYTHONPATH")])))
    subprocess.run([sys.executable, "-m", "pybind11_stubgen", "--exit-code", "-o", str(pkg), *loadable],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    (pkg / "kestrava_bxn" / "py.typed").touch()


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), sys.argv[2:])
