"""The console script ``kestrava-convert``: the command as the program.

The command answers Ctrl-C from its first step on (see
:mod:`kestrava_bxn.cli`), and its first step is this module's: it holds one
function and nothing else, so that the package runs no code of its own
before that function's ``try`` (the command line's module, a few hundred
lines, is loaded inside it, where a Ctrl-C is the command's one line).
"""


def run() -> None:
    """kestrava_bxn.cli.run(), with a Ctrl-C that comes while it loads (or
    before its handlers are in place) told in the command's line, status
    130."""
    try:
        from kestrava_bxn import cli

        cli.run()
    except KeyboardInterrupt:
        import sys

        from kestrava_bxn import cli

        sys.exit(cli.interrupted())
