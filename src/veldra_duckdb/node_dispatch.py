"""One dispatch for every walk over query trees: a node's declared kind picks the ``visit_<kind>`` method.

Every node class of the modelling language declares its kind in ``__visit_name__`` (a subclass inherits its
parent's kind unless it declares its own). A walker derives from ``NodeVisitor`` and writes one ``visit_<kind>``
method per kind it handles; a node whose kind it has no method for reaches ``visit_unknown``, which raises, so a
kind that a walker forgot is an error rather than a silent skip. Plain values (numbers, texts, None, host
collections) have no kind and go to ``visit_value``, which walkers override when they meet them.
"""

from __future__ import annotations

from typing import Any


def kind_of(node: Any) -> str | None:
    """Return the declared kind of ``node``'s class, or None for a value that is not a node."""
    return getattr(type(node), "__visit_name__", None)


class UnknownNodeKindError(TypeError):
    """A walker met a node kind it has no method for."""


class NodeVisitor:
    """Base of tree walkers: ``visit(node)`` calls ``visit_<kind>(node, ...)`` for the node's declared kind.

    The method for each class is looked up once and cached per walker class.
    """

    _method_cache: dict[type, dict[type, str]] = {}

    def visit(self, node: Any, *args: Any, **kwargs: Any) -> Any:
        return getattr(self, self._method_name(type(node)))(node, *args, **kwargs)

    @classmethod
    def _method_name(cls, node_class: type) -> str:
        cache = NodeVisitor._method_cache.setdefault(cls, {})
        name = cache.get(node_class)
        if name is None:
            kind = getattr(node_class, "__visit_name__", None)
            if kind is None:
                name = "visit_value"
            elif hasattr(cls, "visit_" + kind):
                name = "visit_" + kind
            else:
                name = "visit_unknown"
            cache[node_class] = name
        return name

    def visit_unknown(self, node: Any, *args: Any, **kwargs: Any) -> Any:
        raise UnknownNodeKindError(
            f"{type(self).__name__} cannot handle a node of kind {kind_of(node)!r} "
            f"(class {type(node).__name__}); add a visit_{kind_of(node)} method for it."
        )

    def visit_value(self, node: Any, *args: Any, **kwargs: Any) -> Any:
        raise UnknownNodeKindError(
            f"{type(self).__name__} cannot handle the value {node!r} of type {type(node).__name__}: "
            "it is not a node of the modelling language."
        )
