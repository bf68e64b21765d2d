import os
import sys

# Bit-exact tests fix the pool size before the module is first imported.
os.environ.setdefault("DOVARURI_NUM_THREADS", "4")

sys.path.insert(0, os.path.dirname(__file__))
