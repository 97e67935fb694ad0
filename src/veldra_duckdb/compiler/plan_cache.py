"""Byte-budgeted least-recently-used cache of compiled query plans."""

from __future__ import annotations

import os
import re
import threading
from collections import OrderedDict
from collections.abc import Mapping
from typing import Any, Self

_DEFAULT_BUDGET_BYTES = 16777216
_ENTRY_OVERHEAD_BYTES = 256

_INTEGER_TEXT = re.compile(r"[+-]?\d(?:_?\d)*")
_MISSING = object()


def _budget_from_env() -> int:
    """Return the budget named by ``VESK_PLAN_CACHE_BYTES``, or the default when unset or unreadable."""
    raw = os.environ.get("VESK_PLAN_CACHE_BYTES")
    if raw is None:
        return _DEFAULT_BUDGET_BYTES
    text = raw.strip()
    if not _INTEGER_TEXT.fullmatch(text):
        return _DEFAULT_BUDGET_BYTES
    return int(text)


def _text_len(value: Any) -> int:
    """Count the characters of every text inside ``value`` (tuples, lists and mappings walked)."""
    if isinstance(value, str):
        return len(value)
    if isinstance(value, (tuple, list)):
        return sum(_text_len(item) for item in value)
    if isinstance(value, Mapping):
        return sum(_text_len(k) + _text_len(v) for k, v in value.items())
    return 0


def _charge(key: Any, value: Any) -> int:
    return _ENTRY_OVERHEAD_BYTES + _text_len(key) + _text_len(value)


class BoundedPlanCache(OrderedDict):
    """Ordered mapping in recency order that evicts its oldest entries past a byte budget.

    A budget of 0 or less makes the cache unbounded: nothing is evicted and lookups do not
    refresh recency. Only item assignment (and what stores through it) evicts.
    """

    def __init__(self, budget_bytes: int | None = None) -> None:
        super().__init__()
        self.budget_bytes = _budget_from_env() if budget_bytes is None else budget_bytes
        self._lock = threading.RLock()
        self._charged = 0
        self._charges: dict[Any, int] = {}

    @property
    def charged_bytes(self) -> int:
        return self._charged

    def __getitem__(self, key: Any) -> Any:
        with self._lock:
            value = super().__getitem__(key)
            if self.budget_bytes > 0:
                self.move_to_end(key)
            return value

    def get(self, key: Any, default: Any = None) -> Any:
        with self._lock:
            if key in self:
                return self[key]
            return default

    def __setitem__(self, key: Any, value: Any) -> None:
        with self._lock:
            if key in self:
                self._charged -= self._charges.pop(key, 0)
            charge = _charge(key, value)
            super().__setitem__(key, value)
            self.move_to_end(key)
            self._charges[key] = charge
            self._charged += charge
            self._evict()

    def setdefault(self, key: Any, default: Any = None) -> Any:
        with self._lock:
            if key in self:
                return self[key]
            self[key] = default
            return default

    def __delitem__(self, key: Any) -> None:
        with self._lock:
            super().__delitem__(key)
            self._charged -= self._charges.pop(key, 0)

    def pop(self, key: Any, default: Any = _MISSING) -> Any:
        with self._lock:
            if key in self:
                self._charged -= self._charges.pop(key, 0)
                return super().pop(key)
            if default is _MISSING:
                raise KeyError(key)
            return default

    def popitem(self, last: bool = True) -> tuple[Any, Any]:
        with self._lock:
            key, value = super().popitem(last=last)
            self._charged -= self._charges.pop(key, 0)
            return key, value

    def clear(self) -> None:
        with self._lock:
            super().clear()
            self._charges.clear()
            self._charged = 0

    def update(self, other: Any = (), /, **kwargs: Any) -> None:
        items = other.items() if isinstance(other, Mapping) else other
        for key, value in items:
            self[key] = value
        for key, value in kwargs.items():
            self[key] = value

    def __ior__(self, other: Any) -> Self:
        self.update(other)
        return self

    def __or__(self, other: Any) -> Any:
        """A plain dict of the cache's entries updated with ``other``'s; the cache is unchanged."""
        if not isinstance(other, dict):
            return NotImplemented
        with self._lock:
            merged = dict(OrderedDict.items(self))
        merged.update(other)
        return merged

    def __ror__(self, other: Any) -> Any:
        """A plain dict of ``other``'s entries updated with the cache's; the cache is unchanged."""
        if not isinstance(other, dict):
            return NotImplemented
        merged = dict(other)
        with self._lock:
            merged.update(OrderedDict.items(self))
        return merged

    def _evict(self) -> None:
        if self.budget_bytes <= 0:
            return
        while self._charged > self.budget_bytes and len(self) > 1:
            self.popitem(last=False)


def new_plan_cache() -> BoundedPlanCache:
    """Return a new, empty plan cache whose budget comes from the environment."""
    return BoundedPlanCache()
