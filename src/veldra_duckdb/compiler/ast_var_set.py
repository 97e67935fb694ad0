"""An insertion-ordered set of query variables that never compares its items with each other.

The modelling language's `==` builds nodes, so membership is decided on keys: a structural key that the item's type
declares through a `_dedup_key` method, else the item's identity. The FROM list and the grouping list are read out
of these sets, so their order (and the engine's join order) is the order of first insertion.
"""

from __future__ import annotations

from typing import Any, Iterable, Iterator


def _dedup_key(item: Any) -> Any:
    """The key of ``item``: its type's `_dedup_key` of it when the type declares one, else its identity.

    The method is looked up on the type, never the instance: a member reference answers an unknown attribute
    name with a navigation.
    """
    key_of = getattr(type(item), "_dedup_key", None)
    if key_of is None:
        return id(item)
    return key_of(item)


class _OrderedVarSet:
    """Insertion-ordered set keyed by `_dedup_key`; the first item added under a key is kept, in its place."""

    def __init__(self) -> None:
        self._d: dict[Any, Any] = {}

    def add(self, item: Any) -> None:
        key = _dedup_key(item)
        if key not in self._d:
            self._d[key] = item

    def update(self, items: Iterable[Any]) -> None:
        for item in items:
            self.add(item)

    def __contains__(self, item: Any) -> bool:
        return _dedup_key(item) in self._d

    def __iter__(self) -> Iterator[Any]:
        return iter(list(self._d.values()))

    def __bool__(self) -> bool:
        return len(self._d) > 0

    def __len__(self) -> int:
        return len(self._d)
