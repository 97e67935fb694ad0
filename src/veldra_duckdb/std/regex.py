"""Regular-expression functions of the modelling language: each builds a library call that the engine maps to SQL.

Every function takes the text first and the pattern second: the reverse of the host's `re` functions that share
the first five names.

Patterns are DuckDB's (RE2 syntax), and their classes mean what they mean in Python 3.11's `re` (Unicode 14.0):
``\\w`` a Unicode letter or digit (general categories L and N) or ``_``, ``\\d`` a decimal digit of any script
(category Nd), a character of a later Unicode being neither, ``\\s`` a character ``str.isspace`` counts (the ASCII
blanks, U+001C to U+001F, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), and
``\\W``, ``\\D``, ``\\S`` everything else, inside a bracket too (``[^\\W\\d_]`` is a letter of any script). This
holds for a pattern held in a member or computed in the query too.

Where the engine's regular expressions cannot mean what Python's do, the call says so or the difference is named here:

- ``\\b`` and ``\\B`` are word boundaries between ASCII word characters only; on a text holding a letter or digit
  outside ASCII (``café``), where Python's boundaries would differ, a pattern with either is refused in words.
- ``$`` (without ``(?m)``) matches at the very end of the text only; Python's also matches before a final newline.
- After an empty match the search moves one character on, where Python first tries a longer match at the same place:
  the two differ only for a pattern whose first choice is empty (``|b``, ``a*?``, ``(?:^|,)``).
- Capturing groups are numbered as Python numbers them, but lookarounds and backreferences are refused (RE2 has none).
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
    """The list of all non-overlapping matches of pattern in expr, as re.findall lists them.

    For a pattern with one capturing group the list holds the group's texts ("" where it takes no part), as
    re.findall's does; a pattern with two or more groups is refused (re.findall would give tuples), and so is a
    capturing group in a pattern that is not a constant: write such groups as non-capturing ones, (?:...).
    """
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
