"""The planner gives the plans it gave before its strategies were made
n log n: on generated chains, branches, nested and long skips, wide fan-outs,
random graphs with constants, reshapes, int8 buffers, outputs, saved layers
and records naming later nodes, the block count, the statistics and every
`block` key are those recorded in recorded_plans.json."""
import json

import pytest

from plan_graphs import RECORDED, cases, plan_digest

with open(RECORDED) as _f:
    _RECORDED = json.load(_f)


def test_every_case_recorded():
    assert sorted(name for name, *_ in cases()) == sorted(_RECORDED)


@pytest.mark.parametrize("case", cases(), ids=lambda case: case[0])
def test_plan_as_recorded(case):
    name, g, outputs, saved, opt_map = case
    assert plan_digest(g, outputs, saved, opt_map) == _RECORDED[name]
