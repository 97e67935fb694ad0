"""Whether the soft-logic compiler reads a condition: the part of it that it cannot, else None.

The truth tree reads members, literals, negation, presence and the connectives `&`, `|`, `implies`, `==` and
`!=`; anything else would become a constant 0.0, a term with no gradient that leaves training as it was while
looking enforced.
"""

from __future__ import annotations

import numpy as np

from .predictive_backend import TRUTH_CONNECTIVES


def unreadable_part(expr):
    """A short description of the first part of `expr` the truth tree cannot read, or None when it reads it all."""
    from ...expression_nodes import Expression, NegatedExpression, PresenceExpression
    from ...member_call import PropertyReferenceCall
    from ...member_reference import PropertyReference
    from ...property import Property

    if hasattr(expr, "expr") and not isinstance(expr, (NegatedExpression, PresenceExpression)):
        expr = expr.expr
    if isinstance(expr, (PropertyReference, PropertyReferenceCall, Property, PresenceExpression)):
        return None
    if isinstance(expr, NegatedExpression):
        return unreadable_part(expr.expr)
    if isinstance(expr, Expression):
        if expr.op not in TRUTH_CONNECTIVES:
            return f"the operator {expr.op!r}"
        left = unreadable_part(expr.left)
        return left if left is not None else unreadable_part(expr.right)
    if isinstance(expr, (bool, int, float, np.number)):
        return None
    return f"the operand {expr!r}" if isinstance(expr, str) else f"a {type(expr).__name__} operand"
