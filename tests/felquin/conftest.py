import os
import sys

# felquin_files (the file builder of these tests) lives beside them.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
