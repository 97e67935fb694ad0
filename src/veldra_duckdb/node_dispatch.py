"""One dispatch for every walk over query trees: a node's declared kind picks the ``visit_<kind>`` method.

Every node class of the modelling language declares its kind in ``__visit_name__`` (a subclass inherits its
parent's kind unless it declares its own). A walker derives from ``NodeVisitor`` and writes one ``visit_<kind>``
method per kind it handles. A subclass that declares a kind of its own is handled by its parent kind's method when
the walker has none for it (a path traversal is a concept reference to a walker that does not tell them apart). A
node whose kinds it has no method for reaches ``visit_unknown``, which raises, so a kind that a walker forgot is an
error rather than a silent skip. Plain values (numbers, texts, None, host collections) have no kind and go to
``visit_value``, which walkers override when they meet them.

Kind names of the node classes that the compiler walks, besides those of the expression core:
query column ``query_column_reference``, union column ``union_column_reference``, case chain ``case_chain``,
sort key ``sort_key``, rank ``rank``, top-k ``top``, running sum ``cumsum``, running min/max ``cumulative``,
lag/lead ``lag_lead``, first/last/nth value ``value_window``, windowed aggregate ``window_aggregate``, path
traversal ``path_traversal``, path-query result ``rpq_path_result``. Queries and unions are not nodes.
"""

from __future__ import annotations

from typing import Any


def kind_of(node: Any) -> str | None:
    """Return the declared kind of ``node``'s class, or None for a value that is not a node."""
    return getattr(type(node), "__visit_name__", None)


def is_exactly(value: Any, *class_names: str) -> bool:
    """Whether ``value``'s own class is named one of ``class_names`` (a derived class under another name does not count).

    A test by name, so that callers need not import the class (most live above the modules that ask).
    """
    return type(value).__name__ in class_names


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
            name = cls._lookup_method_name(node_class)
            cache[node_class] = name
        return name

    @classmethod
    def _lookup_method_name(cls, node_class: type) -> str:
        if getattr(node_class, "__visit_name__", None) is None:
            return "visit_value"
        for klass in node_class.__mro__:
            kind = klass.__dict__.get("__visit_name__")
            if kind is not None and hasattr(cls, "visit_" + kind):
                return "visit_" + kind
        return "visit_unknown"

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
