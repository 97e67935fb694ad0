import importlib as _importlib
import pkgutil as _pkgutil
import sys as _sys

import veldra_duckdb.std as _std
from veldra_duckdb.std import *
from veldra_duckdb.std import __all__ as _std_all

# Every standard-library module is importable under this package's path too, as the very same module object.
for _info in _pkgutil.iter_modules(_std.__path__):
    _mod = _importlib.import_module(_std.__name__ + "." + _info.name)
    _sys.modules[__name__ + "." + _info.name] = _mod
    globals().setdefault(_info.name, _mod)

# The loop has bound names such as list, map and json in this namespace, so the list is built by unpacking.
__all__ = [*_std_all]
