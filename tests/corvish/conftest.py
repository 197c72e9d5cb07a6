import itertools
import os
import sys

import pytest

# The IR graph builder lives beside these tests.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import irbuild  # noqa: E402

_count = itertools.count()


@pytest.fixture
def load(tmp_path):
    """load(g, weights=None, **importer_kwargs) -> importer (not yet run)."""
    from kestrava_bxn.corvish import MMdnnImporter

    def make(g, weights=None, **kw):
        prefix = irbuild.save(g, tmp_path / f"m{next(_count)}", weights)
        return MMdnnImporter(prefix, **kw)

    return make


@pytest.fixture
def run(load):
    """run(g, ...) -> (importer, graph, inputs, outputs)."""

    def go(g, weights=None, **kw):
        imp = load(g, weights, **kw)
        graph, inputs, outputs = imp.run()
        return imp, graph, inputs, outputs

    return go
