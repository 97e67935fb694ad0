"""The catalog resync's hook for rules with a body.

The library evaluates these rules itself (compiler/datalog_compiler) through the model's own connection, so the
engine keeps no rule catalog to fill; the resync has nothing to register for them.
"""

from __future__ import annotations

from typing import Any


def sync_datalog_rules(model: Any) -> None:
    """Nothing to register: rules are planned and run by the library at each evaluation."""
    return None
