"""Regular-expression functions of the modelling language: each builds a library call that the engine maps to SQL.

Every function takes the text first and the pattern second: the reverse of the host's `re` functions that share
the first five names.

Patterns are DuckDB's (RE2 syntax), and their classes mean what they mean in Python's `re`:
``\\w`` a Unicode letter or digit (general categories L and N) or ``_``, ``\\d`` a decimal digit of any script
(category Nd), ``\\s`` a character ``str.isspace`` counts (the ASCII blanks, U+001C to U+001F, U+0085, U+00A0, U+1680,
U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), and ``\\W``, ``\\D``, ``\\S`` everything else; ``\\W``
is refused inside a bracket. This holds for a pattern held in a member or computed in the query too. ``\\b`` is
RE2's word boundary, between ASCII word characters and others.
"""

from ..relationship import FunctionCallExpression


def match(expr, pattern):
    """True when pattern matches at the start of expr, like re.match (the match need not reach the end)."""
    return FunctionCallExpression("regex_match_anchored", [expr, pattern])


def search(expr, pattern):
    """True when expr contains a match of pattern anywhere, like re.search."""
    return FunctionCallExpression("regex_search", [expr, pattern])


def fullmatch(expr, pattern):
    """True when the whole of expr matches pattern, like re.fullmatch."""
    return FunctionCallExpression("regex_fullmatch", [expr, pattern])


def findall(expr, pattern):
    """The list of all non-overlapping matches of pattern in expr."""
    return FunctionCallExpression("regex_findall", [expr, pattern])


def sub(expr, pattern, replacement):
    """expr with every match of pattern replaced by replacement."""
    return FunctionCallExpression("regex_sub", [expr, pattern, replacement])


def regexp_extract(expr, pattern, group=0):
    """The capturing group `group` of the match of pattern in expr."""
    return FunctionCallExpression("regexp_extract", [expr, pattern, group])


def regexp_escape(expr):
    """expr with every regular-expression special character escaped."""
    return FunctionCallExpression("regexp_escape", [expr])


def regexp_split_to_array(expr, pattern):
    """expr split at the matches of pattern, as a list of the parts, as re.split(pattern, expr) splits it.

    ``^`` anchors at the start of the text only, and an empty match splits too (re.split("x*", "ab") is
    ["", "a", "b", ""]). A pattern with a capturing group is refused, since re.split would return the groups' texts
    among the parts: write the group as a non-capturing one, (?:...).
    """
    return FunctionCallExpression("regexp_split_to_array", [expr, pattern])
