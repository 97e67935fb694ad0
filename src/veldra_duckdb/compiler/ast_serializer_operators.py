"""Writers of operators, negations, presence tests, aliases, aggregates, function calls, distinct and case chains.

A negated equality lets a missing left value satisfy the negation (NOT (a = b) becomes a != b OR a IS NULL) unless
the negation asks for SQL's strict three-valued NOT; a negated non-Boolean property means the property is missing.
A negation over `&` or over a Boolean `|` is written as the other connective over negated operands (De Morgan), so
that `not_(a, b)` keeps the rows `not_(a) | not_(b)` keeps; a negated existence test is the opposite test.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from .ast_fields import own_field
from .ast_text import NULL_CONSTANT, escape

_CONNECTIVE_CODES = {"&": "3", "|": "4"}
_EQUALITY_OPS = ("=", "==")
# A None operand of a comparison is SQL's NULL, as it is among call arguments: the comparison is never true.
_COMPARISON_OPS = frozenset(("=", "==", "!=", "<>", "<", ">", "<=", ">="))

_MULTI_ARGUMENT_AGGREGATE_MESSAGE = (
    "{f}(...) was called with more than one argument, but multi-argument aggregate calls are only supported for "
    "internal primitive/union-query construction -- use .per(...) for grouping, or .where(...) to FILTER which rows "
    "{f}(...) counts.\n\n"
    "If the extra argument is a condition on a decision variable (Quendal's `count(X, X.slot <= K)` idiom for an "
    "integrity constraint), neither form applies: an aggregate's .where() selects DATA ROWS and is evaluated before "
    "the solve. Express the condition as a 0-1 indicator decision and sum it instead --\n"
    '    problem.solve_for(X.picked, type="bin")\n'
    "    problem.satisfy(model.require(sum(X.picked).per(G) == K))"
)


def _is_true(value: Any) -> bool:
    return value is True or (isinstance(value, (bool, int)) and bool(value))


def _is_equality(op: Any) -> bool:
    return isinstance(op, str) and op in _EQUALITY_OPS


def _is_set_membership(node: Any) -> bool:
    """A test that a value is among the rows of an embedded query (the filters' form of an IN subquery)."""
    from ..expression import Expression

    return isinstance(node, Expression) and node.op == "in" and is_exactly(node.right, "Query", "UnionQuery")


def _is_list_membership(node: Any) -> bool:
    """A test that a value is among the values of a literal list, tuple or set (`x.isin([...])`)."""
    from ..expression import _COLLECTION_TYPES, Expression

    return isinstance(node, Expression) and node.op == "in" and isinstance(node.right, _COLLECTION_TYPES)


def _is_connective(node: Any) -> bool:
    """A conjunction, or a `|` that is a Boolean OR (its left operand a condition, not a value it defaults)."""
    from ..boolean_calls import is_condition
    from ..expression import Expression

    if not isinstance(node, Expression) or not isinstance(node.op, str):
        return False
    return node.op == "&" or (node.op == "|" and is_condition(node.left))


class OperatorWriters:
    """Mixin of the expression writer: operators, negations, presence, aliases, aggregates and calls."""

    def visit_expression(self, node: Any) -> str:
        if is_exactly(node, "ProblemVariableValuesExpression"):
            left, right, index = self.write(node.left), self.write(node.right), self.write(node.sol_index)
            return "[2," + escape(node.op) + ",," + left + right + index + "]"
        op = node.op
        code = _CONNECTIVE_CODES.get(op, "2") if isinstance(op, str) else "2"
        left_str = NULL_CONSTANT if node.left is None and op in _COMPARISON_OPS else self.write(node.left)
        right_str = NULL_CONSTANT if node.right is None and op in _COMPARISON_OPS else self.write(node.right)
        return "[" + code + "," + escape(op) + ",," + left_str + right_str + "]"

    def visit_negated(self, node: Any) -> str:
        from ..expression import ExistsExpression, Expression, NegatedExpression, PresenceExpression, PropertyReference
        from ..member_call import PropertyReferenceCall
        from .ast_serializer_members import is_truth_check, is_valued_but_not_boolean, is_value_check
        from .ast_serializer_members import truth_check_condition, value_check_meaning

        target = node.expr
        if isinstance(target, ExistsExpression):
            return self.write(ExistsExpression(target._agg, target.op != "=="))
        strict = node.strict_sql
        if not _is_true(strict) and _is_connective(target):
            dual = "|" if target.op == "&" else "&"
            return self.write(Expression(NegatedExpression(target.left), dual, NegatedExpression(target.right)))
        if is_truth_check(target):
            # Negated, `e.ok()` is the negated test that ok is TRUE: `not_` holds where ok is missing, and SQL's NOT
            # (`not_sql`), false wherever a tested side is missing, does not.
            target = truth_check_condition(target)
        if isinstance(target, PropertyReferenceCall):
            member = getattr(target.prop_ref, "__dict__", {}).get("prop_obj")
            if not _is_true(getattr(member, "is_concept_to_concept", False)):
                if target.target is True and is_valued_but_not_boolean(member):
                    # `not_(e.m())` of a valued member holds where it has no value.
                    return "[6,NOT,," + self.write(PresenceExpression(target.prop_ref)) + "]"
                target = Expression(target.prop_ref, "=", target.target)
        if is_value_check(target):
            # `not_(e.flag(e))` holds where the flag is FALSE or missing, as the negated equality it means does.
            target = value_check_meaning(target.rel, target.args)
        if not _is_true(strict) and isinstance(target, Expression) and _is_equality(target.op):
            left, right = target.left, target.right
            if self.write(left) == self.write(right):
                # `x != x` holds for no value: the negation is the test for a missing one, which the database
                # pushes into its scan where it would not push the disjunction.
                return self.write(NegatedExpression(PresenceExpression(left)))
            disjunction = Expression(
                Expression(left, "!=", right), "|", NegatedExpression(PresenceExpression(left))
            )
            return self.write(disjunction)
        if not _is_true(strict) and _is_list_membership(target):
            # `x.isin([a, b])` is `(x == a) | (x == b)`: its negation holds where x is missing, as each negated
            # equality does, and a None in the list, which matches no value, leaves it unchanged.
            left = target.left
            missing = NegatedExpression(PresenceExpression(left))
            values = [value for value in target.right if value is not None]
            if len(values) == 0:
                return self.write(Expression(missing, "|", PresenceExpression(left)))
            kept = NegatedExpression(Expression(left, "in", values), strict_sql=True)
            return self.write(Expression(kept, "|", missing))
        if not _is_true(strict) and _is_set_membership(target):
            # `key == distinct(u[i])` written as membership: a missing key is not among the values, as a missing
            # left operand of a negated equality satisfies it.
            return self.write(Expression(NegatedExpression(target, strict_sql=True), "|",
                                         NegatedExpression(PresenceExpression(target.left))))
        if isinstance(target, PropertyReference):
            from .ast_serializer_query import _apply_presence_semantics

            rewritten = _apply_presence_semantics(target)
            if rewritten is not target:
                return self.write(NegatedExpression(rewritten, strict_sql=strict))
        return "[6,NOT,," + self.write(target) + "]"

    def visit_presence(self, node: Any) -> str:
        return "[8,IS NOT NULL,," + self.write(node.expr) + "]"

    def visit_aliased(self, node: Any) -> str:
        expr_str = self.write(node.expr)
        return "[7," + escape(node.alias_name) + ",," + expr_str + "]"

    def visit_aggregate(self, node: Any) -> str:
        if not is_exactly(node, "AggregateExpression"):
            return self.write_text_constant(node)
        from ..concept import ConceptReference

        func = node.func
        extra = [item for item in (own_field(node, "_over") or ()) if not isinstance(item, ConceptReference)]
        if len(extra) > 0:
            raise ValueError(_MULTI_ARGUMENT_AGGREGATE_MESSAGE.format(f=func))
        child = self.write(node.arg) if node.arg is not None else ""
        separator = own_field(node, "_sep")
        if separator is not None:
            child += "[6,string_join_sep,," + self.write(separator) + "]"
        if len(node._filters) > 0:
            from .aggregate_rankings import refuse_rankings_left_among_conditions
            from .ast_serializer_query import _apply_presence_semantics

            refuse_rankings_left_among_conditions(node)
            # A bare member among the aggregate's own conditions tests that it has a value, as in a query's.
            conditions = [_apply_presence_semantics(condition) for condition in node._filters]
            child += "[11,,," + "".join(
                self._unanswered_ranking(condition) if is_exactly(condition, "TopExpression") else self.write(condition)
                for condition in conditions) + "]"
        if len(node._per) > 0:
            child += "[12,,," + self.write_children(node._per) + "]"
        if id(node) in self.scalar_aggregate_ids():
            child += "[5,vesk_scalar_agg,true]"
        return "[6," + escape(func.lower()) + ",," + child + "]"

    def _unanswered_ranking(self, node: Any) -> str:
        """A ranking among an aggregate's conditions, written whole (limit, kind, keys and partition) so that the
        plan-cache keys of two rankings differ; the engine knows no such call and refuses it."""
        from .ast_serializer_windows import sort_key_parts

        keys = ""
        for item in node.sort_keys:
            expr, direction = sort_key_parts(item, "DESC")
            keys += "[6,sort_key_" + str(direction) + ",," + self.write(expr) + "]"
        keys += "".join(self.write(g) for g in node.grouping)
        return "[6,vesk_unanswered_" + escape(str(node.kind)) + ",," + self.write(node.limit) + keys + "]"

    def visit_function_call(self, node: Any) -> str:
        from ..expression_nodes import AuthoredSqlExpression

        name = node.func_name
        args = node.args
        if str(name).lower() == "raw_source" and not isinstance(node, AuthoredSqlExpression):
            raise ValueError(
                'A "raw_source" call must come from raw_source() in code the author wrote; this one was made by '
                "renaming another call, so its SQL text is refused."
            )
        if name.lower() == "join" and len(args) >= 2 and isinstance(args[0], list):
            return "[6,join,," + self.write(args[1]) + self.write_arguments(args[0]) + "]"
        return "[6," + escape(name) + ",," + self.write_arguments(args) + "]"

    def visit_distinct(self, node: Any) -> str:
        return "[6,distinct,," + self.write_children(node.exprs) + "]"

    def visit_case_chain(self, node: Any) -> str:
        if not is_exactly(node, "_CaseChain"):
            return self.write_text_constant(node)
        return "[6,coalesce,," + self.write_children(node.arms) + "]"
