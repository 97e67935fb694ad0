"""Text functions of the modelling language: each builds a library call that the engine maps to SQL.

`like`, `ilike` and `glob` first cast a Date or DateTime property to text, since the database's pattern operators
accept only text operands.
"""

from ..relationship import FunctionCallExpression


def _cast_date_like_to_varchar(expr):
    member = getattr(expr, "prop_obj", None)
    if member is None:
        return expr
    target_type = getattr(member, "target_type", None)
    if target_type is None:
        return expr
    if hasattr(target_type, "name"):
        type_name = target_type.name
    elif isinstance(target_type, str):
        type_name = target_type
    else:
        return expr
    if isinstance(type_name, str) and type_name in ("Date", "DateTime"):
        from .numbers import cast

        return cast(expr, "VARCHAR")
    return expr


def length(expr):
    """The length of the text."""
    return FunctionCallExpression("length", [expr])


def lower(expr):
    """The text in lower case, as Python's str.lower writes it: Unicode's full mappings ("İ" becomes "i" and a
    combining dot), and a capital sigma that ends a word becomes a final sigma (lower("ΟΔΟΣ") is "οδος")."""
    return FunctionCallExpression("lower", [expr])


def upper(expr):
    """The text in upper case, as Python's str.upper writes it: one character may become several (upper("straße") is
    "STRASSE", upper("ﬁ") is "FI")."""
    return FunctionCallExpression("upper", [expr])


def strip(expr):
    """The text without whitespace at both ends."""
    return FunctionCallExpression("strip", [expr])


def concat(expr1, expr2):
    """The two texts joined end to end."""
    return FunctionCallExpression("concat", [expr1, expr2])


def join(exprs, separator):
    """The texts of a list of expressions joined, with the separator between neighbours."""
    return FunctionCallExpression("join", [exprs, separator])


def replace(expr, old, new):
    """The text with occurrences of the substring old replaced by new."""
    return FunctionCallExpression("replace", [expr, old, new])


def like(expr, pattern):
    """SQL LIKE pattern match."""
    return FunctionCallExpression("like", [_cast_date_like_to_varchar(expr), pattern])


def startswith(expr, prefix):
    """True when the text begins with the prefix."""
    return FunctionCallExpression("startswith", [expr, prefix])


def endswith(expr, suffix):
    """True when the text ends with the suffix."""
    return FunctionCallExpression("endswith", [expr, suffix])


def split_part(expr, delim, part):
    """The piece at position part (counted from 1) of the text split on the delimiter."""
    return FunctionCallExpression("split_part", [expr, delim, part])


def contains(expr, search_expr):
    """True when the text contains the substring."""
    return FunctionCallExpression("contains", [expr, search_expr])


def substring(expr, start, length=None):
    """The part that begins at position start (from 1), length characters long or to the end of the text."""
    args = [expr, start]
    if length is not None:
        args.append(length)
    return FunctionCallExpression("substring", args)


def levenshtein(expr1, expr2):
    """Levenshtein (edit) distance between the two texts."""
    return FunctionCallExpression("levenshtein", [expr1, expr2])


def split(expr, delim):
    """The list of pieces of the text between delimiters."""
    return FunctionCallExpression("split", [expr, delim])


def regex_match(expr, pattern):
    """True when the text contains a match of the regular expression anywhere."""
    return FunctionCallExpression("regex_match", [expr, pattern])


def soundex(expr):
    """The Soundex code of the text."""
    return FunctionCallExpression("soundex", [expr])


def instr(string, substring):
    """Position (from 1) of the first occurrence of the substring; 0 when there is none."""
    return FunctionCallExpression("instr", [string, substring])


def left(string, count):
    """The first count characters."""
    return FunctionCallExpression("left", [string, count])


def right(string, count):
    """The last count characters."""
    return FunctionCallExpression("right", [string, count])


def lpad(string, width, pad_string=" "):
    """The text padded on the left with pad_string to width characters."""
    return FunctionCallExpression("lpad", [string, width, pad_string])


def rpad(string, width, pad_string=" "):
    """The text padded on the right with pad_string to width characters."""
    return FunctionCallExpression("rpad", [string, width, pad_string])


def _trim_call(name, string, characters):
    args = [string]
    if characters is not None:
        args.append(characters)
    return FunctionCallExpression(name, args)


def trim(string, characters=None):
    """Whitespace removed from both ends; with characters, every leading and trailing character of that set."""
    return _trim_call("trim", string, characters)


def ltrim(string, characters=None):
    """As trim(), at the start of the text only."""
    return _trim_call("ltrim", string, characters)


def rtrim(string, characters=None):
    """As trim(), at the end of the text only."""
    return _trim_call("rtrim", string, characters)


def md5(string):
    """The MD5 digest of the text as 32 hexadecimal characters."""
    return FunctionCallExpression("md5", [string])


def sha256(string):
    """The SHA-256 digest of the text as 64 hexadecimal characters."""
    return FunctionCallExpression("sha256", [string])


def reverse(string):
    """The characters in reverse order."""
    return FunctionCallExpression("reverse", [string])


def repeat(string, count):
    """The text repeated count times."""
    return FunctionCallExpression("repeat", [string, count])


def ascii(string):
    """The numeric ASCII code of the first character."""
    return FunctionCallExpression("ascii", [string])


def chr(code):
    """The character of the numeric ASCII or Unicode code."""
    return FunctionCallExpression("chr", [code])


def ilike(expr, pattern):
    """Pattern match that ignores case."""
    return FunctionCallExpression("ilike", [_cast_date_like_to_varchar(expr), pattern])


def glob(expr, pattern):
    """Match against a file-system-style glob pattern, character by character as fnmatch.fnmatchcase does."""
    return FunctionCallExpression("glob", [_cast_date_like_to_varchar(expr), pattern])
