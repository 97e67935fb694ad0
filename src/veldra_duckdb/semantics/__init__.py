from veldra_duckdb import *
from veldra_duckdb import __all__ as _core_all

from . import inspect
from . import reasoners
from . import std

__all__ = [*_core_all, "inspect", "reasoners", "std"]
