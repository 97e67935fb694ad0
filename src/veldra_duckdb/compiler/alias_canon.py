"""The plan-cache key of a query: its text AST written while generated names carry canonical ones.

Automatic concept aliases (`<Concept>_<n>` from the model's counter) take position-derived names "__veskck<i>", and
every reachable union a name derived from a BLAKE2b digest of its own text, so two builds of the same query share a
key although the counter moved between them. Literals, user aliases and everything else stay as written. The
caller's objects get the canonical names only for the length of one call and their own alias objects back before it
returns or raises.
"""

from __future__ import annotations

import hashlib
from typing import Any, Callable

from ..node_dispatch import is_exactly

_CANON_PREFIX = "__veskck"
_UNION_PREFIX = _CANON_PREFIX + "u"
_CANON_TAG = "c\x00"
_RAW_TAG = "r\x00"

_STOP_TYPES = frozenset(
    {
        "Model",
        "Concept",
        "Property",
        "Relationship",
        "ForeignKey",
        "Type",
        "DataFrameWrapper",
        "CallableDict",
        "RpqQuery",
        "PathTraversal",
        "RpqPathResult",
    }
)
_SKIP_ATTRS = frozenset(
    {"model", "_model", "con", "concept", "properties", "prop_obj", "rel", "type_obj", "ref_obj", "traversal", "pattern"}
)
_TRAVERSAL_TYPES = ("PathTraversal", "RpqPathResult")
_LEAF_TYPES = (str, bytes, bytearray, int, float, complex, bool)
_PACKAGE = "veldra_duckdb"


def _walk(obj: Any, seen: set, out: list, unions: list, traversals: list | None = None) -> None:
    """Collect the concept references, unions and (when ``traversals`` is a list) path traversals under ``obj``.

    Depth-first and pre-order, each object once; attribute dictionaries are read directly, never probed.
    """
    if obj is None or isinstance(obj, _LEAF_TYPES):
        return
    if id(obj) in seen:
        return
    seen.add(id(obj))
    if isinstance(obj, (list, tuple, set, frozenset)):
        for item in obj:
            _walk(item, seen, out, unions, traversals)
        return
    cls = type(obj)
    if isinstance(obj, dict) and cls.__name__ != "CallableDict":
        for value in list(obj.values()):
            _walk(value, seen, out, unions, traversals)
        return
    if not cls.__module__.startswith(_PACKAGE):
        return
    name = cls.__name__
    if name in _STOP_TYPES:
        if traversals is not None and name in _TRAVERSAL_TYPES:
            traversals.append(obj)
        return
    if name == "ConceptReference":
        out.append(obj)
    elif name == "UnionQuery":
        unions.append(obj)
    fields = getattr(obj, "__dict__", None)
    if not isinstance(fields, dict):
        return
    for attr, value in list(fields.items()):
        if attr in _SKIP_ATTRS:
            if traversals is not None and is_exactly(value, *_TRAVERSAL_TYPES) and id(value) not in seen:
                seen.add(id(value))
                traversals.append(value)
            continue
        _walk(value, seen, out, unions, traversals)


def _alias_groups(refs: list) -> tuple[list, dict, dict]:
    """Alias texts in order of first appearance, whether each may be renamed, and the references bearing each."""
    order: list = []
    eligible: dict = {}
    by_alias: dict = {}
    for ref in refs:
        alias = ref.__dict__.get("alias")
        if not isinstance(alias, str):
            continue
        text = str.__str__(alias)
        if text not in by_alias:
            eligible[text] = True
            order.append(text)
            by_alias[text] = []
        by_alias[text].append(ref)
        if ref.__dict__.get("_auto_alias") is not True:
            eligible[text] = False
    return order, eligible, by_alias


def canonical_plan_cache_key(query: Any, serialize_query: Callable[[Any], str]) -> str:
    """The plan-cache key of ``query`` (a `Query` or `UnionQuery`), with ``serialize_query`` writing its text AST."""
    from ..concept_helpers import CallableString

    refs: list = []
    unions: list = []
    _walk(query, set(), refs, unions)
    order, eligible, by_alias = _alias_groups(refs)
    union_aliases = [str.__str__(u.alias) for u in unions if isinstance(getattr(u, "alias", None), str)]
    if any(text.startswith(_CANON_PREFIX) for text in order + union_aliases):
        return _RAW_TAG + serialize_query(query)
    renames = []
    next_index = 0
    for text in order:
        if not eligible[text]:
            continue
        canonical = _CANON_PREFIX + str(next_index)
        next_index += 1
        for ref in by_alias[text]:
            renames.append((ref, ref.__dict__["alias"], canonical))
    if len(renames) == 0 and len(unions) == 0:
        return _RAW_TAG + serialize_query(query)
    restore: list = []
    signatures: list = []
    try:
        for ref, held, canonical in renames:
            restore.append((ref, held))
            ref.__dict__["alias"] = CallableString(canonical, ref)
        for union in reversed(unions):
            if not isinstance(getattr(union, "alias", None), str):
                continue
            try:
                signature = serialize_query(union)
            except Exception:
                continue
            digest = hashlib.blake2b(signature.encode("utf-8"), digest_size=16).hexdigest()
            restore.append((union, union.alias))
            union.alias = _UNION_PREFIX + digest
            signatures.append(signature)
        text = serialize_query(query)
        return _CANON_TAG + text + "".join("\x00" + signature for signature in signatures)
    finally:
        for obj, held in restore:
            obj.__dict__["alias"] = held


def canonical_signature(query: Any, serialize_query: Callable[[Any], str]) -> str:
    """The same text as the plan-cache key, used as the structural identity of a query's shape."""
    return canonical_plan_cache_key(query, serialize_query)
