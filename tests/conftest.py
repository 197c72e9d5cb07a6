import os
import sys

# Test helpers (bxnfile, model builders) live beside the tests.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
