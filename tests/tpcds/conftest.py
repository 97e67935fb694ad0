import pathlib
import sys

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here))
# The answers are compared as the TPC-H tests compare theirs.
sys.path.insert(0, str(here.parent / "tpch"))
