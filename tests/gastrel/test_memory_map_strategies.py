"""The two placement strategies of the memory planner, on their own.

Beside fixed examples, each strategy is compared on random inputs with
a plain, step-by-step model of its rules (`model_greedy`, `model_largest_first`
in plan_models.py): the writer's strategies are built for speed, the models
for being easy to read against the rules.
"""
import copy

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kestrava_bxn._core import OpGraph
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from plan_models import model_greedy, model_largest_first


@pytest.fixture(scope="module")
def writer():
    return KestravaExporter(ModelGraph(OpGraph(), [], []), "m")


# ---- examples ----

STEPS = [["stem", "tap_a", "tap_b"], ["mid", "stem", "tap_a", "tap_b"], ["head", "mid", "tap_a", "tap_b"]]
BLOCKS = {"stem": 3, "mid": 2, "head": 1, "tap_a": 2, "tap_b": 2}


def extent(starts, blocks):
    return max((s + blocks[n] for n, s in starts.items()), default=0)


def test_greedy_example(writer):
    got = writer.greedy_step_map(STEPS, BLOCKS, 10)
    assert list(got.items()) == [("stem", 0), ("tap_a", 3), ("tap_b", 5), ("mid", 7), ("head", 0)]
    assert extent(got, BLOCKS) == 9


def test_largest_first_example(writer):
    got = writer.largest_first_map(STEPS, BLOCKS, 10)
    assert list(got.items()) == [("stem", 0), ("mid", 3), ("tap_a", 5), ("tap_b", 7), ("head", 0)]
    assert extent(got, BLOCKS) == 9


def test_exact_fit_gives_no_candidate(writer):
    steps, blocks = [["a", "b"], ["b", "c"]], {"a": 2, "b": 2, "c": 2}
    assert list(writer.largest_first_map(steps, blocks, 6).items()) == [("a", 0), ("b", 2), ("c", 4)]
    assert extent(writer.greedy_step_map(steps, blocks, 6), blocks) == 4


def test_arguments_by_keyword_and_unchanged(writer):
    steps, blocks = copy.deepcopy(STEPS), dict(BLOCKS)
    for method in (writer.greedy_step_map, writer.largest_first_map):
        method(layer_steps=steps, layer_blocks=blocks, total_blocks=10)
        assert steps == STEPS and list(blocks.items()) == list(BLOCKS.items())


@pytest.mark.parametrize("steps, blocks, total, greedy, largest", [
    ([], {}, 0, {}, {}),
    ([], {"a": 0, "b": 0}, 0, {}, {}),
    # exact fit, then a one-block layer takes the one block left over
    ([["a", "b", "c"]], {"a": 3, "b": 2, "c": 1}, 6, {"a": 0, "b": 3, "c": 5}, {"a": 0, "b": 3, "c": 5}),
    # a placed layer named twice in a step is carved once
    ([["a"], ["a", "a", "b"]], {"a": 2, "b": 1}, 3, {"a": 0, "b": 2}, {"a": 0, "b": 2}),
    # a step whose layers are all placed places nothing
    ([["a", "b"], ["b", "a"]], {"a": 1, "b": 1}, 2, {"a": 0, "b": 1}, {"a": 0, "b": 1}),
    # largest-first ignores names that are no layer and never places 0 blocks
    ([["a", "ghost"], ["z"]], {"a": 1, "z": 0}, 1, None, {"a": 0}),
])
def test_strategy_cases(writer, steps, blocks, total, greedy, largest):
    if greedy is not None:
        assert writer.greedy_step_map(steps, blocks, total) == greedy
    assert writer.largest_first_map(steps, blocks, total) == largest


def test_largest_first_equal_sizes_in_table_order(writer):
    got = writer.largest_first_map([["b", "a", "c"]], {"b": 1, "a": 2, "c": 2}, 5)
    assert list(got.items()) == [("a", 0), ("c", 2), ("b", 4)]


def test_largest_first_stops_at_a_layer_that_cannot_be_placed(writer):
    # c is named in no step: it and every smaller layer stay unplaced
    got = writer.largest_first_map([["a", "b"], ["d"]], {"a": 3, "c": 2, "b": 1, "d": 1}, 7)
    assert got == {"a": 0}


def test_greedy_refusals(writer):
    with pytest.raises(KeyError) as e:
        writer.greedy_step_map([["a", "ghost"]], {"a": 1}, 1)
    assert e.value.args == ("ghost",)
    with pytest.raises(ValueError, match="Layer z has 0 blocks"):
        writer.greedy_step_map([["a"], ["z"]], {"a": 1, "z": 0}, 1)
    with pytest.raises(ValueError, match="Layer b does not fit"):
        writer.greedy_step_map([["a", "b"]], {"a": 2, "b": 2}, 2)


def test_names_are_any_hashable(writer):
    steps, blocks = [[1, ("t", 2)], [("t", 2)]], {1: 1, ("t", 2): 2}
    assert writer.greedy_step_map(steps, blocks, 3) == {("t", 2): 0, 1: 2}
    assert writer.largest_first_map(steps, blocks, 3) == {("t", 2): 0, 1: 2}


# ---- agreement with the models on random inputs ----

NAMES = [f"n{i}" for i in range(12)]


@st.composite
def strategy_inputs(draw, min_size=1):
    names = draw(st.lists(st.sampled_from(NAMES), min_size=1, max_size=12, unique=True))
    blocks = {n: draw(st.integers(min_size, 9)) for n in names}
    steps = draw(st.lists(st.lists(st.sampled_from(names), max_size=8), max_size=12))
    return steps, blocks


@settings(max_examples=400, deadline=None)
@given(strategy_inputs(), st.integers(0, 5))
def test_greedy_agrees_with_model(writer, inputs, spare):
    # A layer new twice in one step is placed twice; when the arena has no
    # room for the second copy the rules would scan for ever, and the
    # writer refuses instead.
    steps, blocks = inputs
    total = sum(blocks.values()) + spare
    try:
        expected = model_greedy(steps, blocks, total)
    except AssertionError:
        with pytest.raises(ValueError, match="does not fit"):
            writer.greedy_step_map(steps, blocks, total)
        return
    got = writer.greedy_step_map(steps, blocks, total)
    assert list(got.items()) == list(expected.items())


@settings(max_examples=400, deadline=None)
@given(strategy_inputs(min_size=0), st.integers(-3, 40))
def test_largest_first_agrees_with_model(writer, inputs, total):
    # any arena size: also one smaller than the layers need
    steps, blocks = inputs
    got = writer.largest_first_map(steps, blocks, total)
    assert list(got.items()) == list(model_largest_first(steps, blocks, total).items())


@st.composite
def run_inputs(draw):
    """Layers live over unbroken runs of steps, in any order within a step
    and sometimes named twice, with room for all of them: the shape of the
    driver's step lists."""
    names = draw(st.lists(st.sampled_from(NAMES), min_size=1, max_size=12, unique=True))
    blocks = {n: draw(st.integers(1, 9)) for n in names}
    n_steps = draw(st.integers(1, 12))
    steps = [[] for _ in range(n_steps)]
    for n in names:
        a = draw(st.integers(0, n_steps - 1))
        b = draw(st.integers(a, n_steps - 1))
        for k in range(a, b + 1):
            steps[k].append(n)
            if draw(st.integers(0, 9)) == 0:
                steps[k].append(n)
    steps = [draw(st.permutations(s)) for s in steps]
    return steps, blocks


@settings(max_examples=400, deadline=None)
@given(run_inputs(), st.integers(0, 5))
def test_both_agree_with_models_on_runs(writer, inputs, spare):
    steps, blocks = inputs
    total = sum(blocks.values()) + spare
    got = writer.largest_first_map(steps, blocks, total)
    assert list(got.items()) == list(model_largest_first(steps, blocks, total).items())
    try:
        expected = model_greedy(steps, blocks, total)
    except AssertionError:
        return
    assert list(writer.greedy_step_map(steps, blocks, total).items()) == list(expected.items())
