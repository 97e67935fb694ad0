"""Error texts of bounded size: what a failed run sends back to the language model, and what the isolated child
sends to its parent.

Generated code can raise an error whose text is of any size (a key error quoting a 55 MB key, a tuple of ten
million items as a key): the text is never built whole, only its head is read, rewritten and sent on.
"""

from __future__ import annotations

import reprlib

# What a retry prompt or an agent observation carries of one error.
ERROR_TEXT_LIMIT = 8000
# What the rewrites of error translation, and the child's reply, see of one error: enough for a compiled query
# quoted in a database error and the lines after it.
WORKING_TEXT_LIMIT = 64 * 1024


def _bounded_repr(limit: int) -> reprlib.Repr:
    shown = reprlib.Repr()
    shown.maxstring = shown.maxother = limit
    shown.maxlong = 100
    shown.maxlevel = 4
    shown.maxtuple = shown.maxlist = shown.maxset = shown.maxfrozenset = shown.maxdeque = shown.maxarray = 20
    shown.maxdict = 10
    return shown


def _shown(value: object, limit: int) -> str:
    try:
        return _bounded_repr(limit).repr(value)
    except Exception:
        # An integer past the digit limit, or an object whose repr fails: name its type only.
        return f"<{type(value).__name__}>"


def _text_of(exc: BaseException, limit: int) -> str:
    """The exception's text form, built from at most about `limit` characters of its arguments where the class
    keeps the base class's text form (so nothing larger is made first)."""
    args = exc.args
    text_form = type(exc).__str__
    if text_form is KeyError.__str__ and len(args) == 1:
        return _shown(args[0], limit)
    if text_form is BaseException.__str__:
        if not args:
            return ""
        if len(args) == 1:
            return args[0][:limit] if isinstance(args[0], str) else _shown(args[0], limit)
        return _shown(args, limit)
    return str(exc)


def cut(text: str, limit: int) -> str:
    """`text` itself when it is at most `limit` characters long, else its head with a note that the rest is cut."""
    if len(text) <= limit:
        return text
    return text[:limit] + f" ... [error text cut at {limit} characters]"


def exception_text(exc: BaseException, limit: int = WORKING_TEXT_LIMIT) -> str:
    """The exception's text form, at most `limit` characters (plus the note of `cut`)."""
    return cut(_text_of(exc, limit + 1), limit)


def described_exception(exc: BaseException, limit: int = WORKING_TEXT_LIMIT) -> str:
    """The exception's type name, ": " and its bounded text."""
    return f"{type(exc).__name__}: {exception_text(exc, limit)}"
