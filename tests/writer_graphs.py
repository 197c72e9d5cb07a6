"""Small graphs for writer tests, built the way importers build them."""
from kestrava_bxn import _core
from kestrava_bxn.convert import ModelGraph

INPUT_KEYS = ("x", "y", "input", "filter", "bias", "A", "B", "scales", "mean", "variance", "offset",
              "scale", "epsilon", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh")


def make_graph(nodes):
    """OpGraph with one edge from every producer named under an input key
    (a copy node's target gets none, as the writer's copy step does)."""
    g = _core.OpGraph()
    for name, attrs in nodes:
        g.add_node(name, **attrs)
    for name, attrs in nodes:
        for key, value in attrs.items():
            names = value if key == "values" else [value] if key in INPUT_KEYS else []
            for producer in names:
                if isinstance(producer, str) and producer != name and producer in g:
                    g.add_edge(producer, name)
    return g


def model_graph(nodes, outputs):
    """ModelGraph whose inputs are the "external" nodes."""
    g = make_graph(nodes)
    inputs = [name for name, attrs in nodes if attrs["op"] == "external"]
    return ModelGraph(g, inputs, outputs)
