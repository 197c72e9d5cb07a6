import os
import sys

# The TensorFlow Lite model builder lives beside these tests.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
