"""Public handle on the engine's semantic catalog of a model's database."""

from __future__ import annotations

import json
from typing import Any


class Catalog:
    """Clears the engine catalog and reads its registered constraints through ``model.con``."""

    def __init__(self, model: Any) -> None:
        self.model = model

    def clear(self) -> None:
        """Empty the engine catalog; every model resyncs fully at its next compile. Never raises."""
        try:
            self.model.con.execute("SELECT vesk_clear_catalog();")
        except Exception:
            pass  # a closed connection, or one without the engine, has no catalog to clear
        try:
            from .compiler.catalog_sync import invalidate_sync_epoch

            invalidate_sync_epoch()
        except Exception:
            pass  # clear() never raises: a failure to reset the sync epoch is dropped like the clear's own

    def get_constraints(self) -> dict:
        """Constraint name to registered SQL condition; empty when the engine cannot answer."""
        try:
            row = self.model.con.execute("SELECT vesk_get_constraints();").fetchone()
            return json.loads(row[0])
        except Exception:
            return {}
