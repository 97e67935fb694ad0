"""The path-pattern classes of the path front end, republished under the standard library.

Each name is read from the `path` module when it is first asked for, so this module loads while classes of the
path front end are still being added there.
"""

import importlib

# The names resolve through the module's __getattr__ below, which ruff cannot see.
__all__ = [
    "PathPattern", "PathTraversal", "PathTraversalNodeAt", "PathTraversalNodeIndex", "PathTraversalNodes",  # noqa: F822
    "RepeatPattern",  # noqa: F822
]


def __getattr__(name):
    if name not in __all__:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module("veldra_duckdb.path"), name)
