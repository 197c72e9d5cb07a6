"""Errors of the runtime engine module."""


class ShapePropagationError(Exception):
    """A shape check failed while a graph was imported.

    Carries the graph in its state at the failure and the name of the node
    whose check failed.
    """

    def __init__(self, graph, node_name):
        super().__init__(f"Shape propagation failed at node {node_name}")
        self.graph = graph
        self.node_name = node_name
