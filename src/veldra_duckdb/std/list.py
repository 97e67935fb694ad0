"""List functions of the modelling language: each builds a library call that the engine maps to SQL."""

from ..relationship import FunctionCallExpression


def list_value(*args):
    """A list of the given values."""
    return FunctionCallExpression("list_value", list(args))


def list_append(list_expr, element):
    """The list with element added at its end."""
    return FunctionCallExpression("list_append", [list_expr, element])


def list_prepend(element, list_expr):
    """The list with element added at its front."""
    return FunctionCallExpression("list_prepend", [element, list_expr])


def list_concat(list1, list2):
    """The two lists joined."""
    return FunctionCallExpression("list_concat", [list1, list2])


def list_slice(list_expr, start, end):
    """The part of the list from index start to index end."""
    return FunctionCallExpression("list_slice", [list_expr, start, end])


def list_sort(list_expr):
    """The elements sorted."""
    return FunctionCallExpression("list_sort", [list_expr])


def list_distinct(list_expr):
    """The list with duplicate elements removed and its NULL elements dropped: [1, NULL, 1] gives [1].

    The elements left come in no fixed order.
    """
    return FunctionCallExpression("list_distinct", [list_expr])


def list_filter(list_expr, lambda_expr):
    """The elements that the function argument keeps.

    `lambda_expr` is a lambda written as text over its own parameters, such as "x -> x > 1" or "lambda x: x > 1".
    Its body may use the parameters and their fields (p.name), numbers, texts, operators, brackets and CASE, and
    cannot call functions: "x -> lower(x) = 'a'" is refused.
    """
    return FunctionCallExpression("list_filter", [list_expr, lambda_expr])


def list_contains(list_expr, element):
    """Whether the list holds element."""
    return FunctionCallExpression("list_contains", [list_expr, element])


def list_position(list_expr, element):
    """The 1-based position of the first occurrence of element in the list."""
    return FunctionCallExpression("list_position", [list_expr, element])


def list_reverse(list_expr):
    """The elements in reverse order."""
    return FunctionCallExpression("list_reverse", [list_expr])


def list_transform(list_expr, lambda_expr):
    """Each element replaced by what the function argument makes of it.

    `lambda_expr` is a lambda written as text over its own parameters, such as "x -> x * 2" or "lambda x: x * 2".
    Its body may use the parameters and their fields (p.name), numbers, texts, operators, brackets and CASE, and
    cannot call functions: "x -> upper(x)" is refused.
    """
    return FunctionCallExpression("list_transform", [list_expr, lambda_expr])


def list_reduce(list_expr, lambda_expr):
    """The elements folded into a single value by the function argument.

    `lambda_expr` is a lambda written as text over two parameters, the value folded so far and the next element,
    such as "(acc, x) -> acc + x" or "lambda acc, x: acc + x". Its body may use the parameters and their fields,
    numbers, texts, operators, brackets and CASE, and cannot call functions: "(acc, x) -> greatest(acc, x)" is
    refused.
    """
    return FunctionCallExpression("list_reduce", [list_expr, lambda_expr])


def list_dot_product(list1, list2):
    """The dot product of two numeric vectors."""
    return FunctionCallExpression("list_dot_product", [list1, list2])


def list_inner_product(list1, list2):
    """The inner product of two numeric vectors."""
    return FunctionCallExpression("list_inner_product", [list1, list2])


def list_cosine_similarity(list1, list2):
    """The cosine similarity of two numeric vectors."""
    return FunctionCallExpression("list_cosine_similarity", [list1, list2])


def list_distance(list1, list2):
    """The Euclidean (L2) distance between two numeric vectors."""
    return FunctionCallExpression("list_distance", [list1, list2])
