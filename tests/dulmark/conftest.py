import os
import sys

# The NNEF test helpers (nnef_graphs, graph_eval) live beside the tests.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
