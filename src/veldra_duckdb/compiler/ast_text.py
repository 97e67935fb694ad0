"""Field encoding of the text AST: percent-encoded fields, string literals and the text form of plain values."""

from __future__ import annotations

from decimal import Decimal
from typing import Any

from ..loader_helpers import sql_string_literal

__all__ = ["escape", "sql_string_literal", "plain_value_text", "constant_node", "NULL_CONSTANT", "text_with_nul_node"]

# Bytes written as themselves: RFC 3986's unreserved characters and "/".
_KEPT_BYTES = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-~/")
_BYTE_TEXT = tuple(chr(b) if b in _KEPT_BYTES else f"%{b:02X}" for b in range(256))

# A NULL among the items of a collection or the arguments of a call: the fixed word "null", raw.
NULL_CONSTANT = "[5,,null]"


def escape(s: Any) -> str:
    """Percent-encode one field: None and the empty text give ""; anything else is encoded from its text form.

    The result holds no ",", "[", "]" or white space, so it cannot break the node syntax.
    """
    if s is None:
        return ""
    text = s if isinstance(s, str) else str(s)
    if text == "":
        return ""
    return "".join(_BYTE_TEXT[b] for b in text.encode("utf-8"))


def plain_value_text(value: Any) -> str | None:
    """The literal text of an integer, float, Boolean, decimal or text value (derived types included), else None.

    Texts become quoted SQL string literals; floats keep the shortest digits that read back as the same number.
    """
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, float):
        return _float_text(value)
    if isinstance(value, Decimal):
        return Decimal.__str__(value)
    if isinstance(value, str):
        # Quoted as one literal even when it holds a NUL: the engine refuses that with its own message.
        return "'" + str.__str__(value).replace("'", "''") + "'"
    return None


# Significant digits up to which DuckDB's DECIMAL-to-DOUBLE conversion is exact (the digits fit a double's mantissa).
_EXACT_DECIMAL_DIGITS = 15


def _float_text(value: float) -> str:
    """The shortest text of a float; with an exponent (which the engine writes as a DOUBLE) when a DECIMAL of its
    digits would not convert back to the same float. Shorter floats stay DECIMAL literals, as DuckDB's own SQL reads
    them, so arithmetic over DECIMAL columns keeps its type."""
    text = float.__repr__(value)
    if "e" in text or "n" in text:
        return text
    if text == "-0.0":
        return "-0.0e0"  # a DECIMAL has no negative zero
    digits = text.lstrip("-").replace(".", "").lstrip("0")
    return text + "e0" if len(digits) > _EXACT_DECIMAL_DIGITS else text


def constant_node(text: Any) -> str:
    """A `CONSTANT` node with an empty name whose value is the escaped ``text``."""
    return "[5,," + escape(text) + "]"


def text_with_nul_node(text: str) -> str:
    """A text holding NUL characters as the call that puts them back: a field of a node cannot hold a NUL, so the
    text travels with a mark in place of each NUL, `replace(<text>, <mark>, chr(0))`, one flat call however many
    NULs it holds. The mark is a private-use character that the text does not hold (`nul_marks`)."""
    from ..nul_marks import nul_mark_for

    mark = nul_mark_for(text)
    marked = text.replace("\x00", mark)
    nul = "[6,chr,," + constant_node("0") + "]"
    quoted = [constant_node("'" + part.replace("'", "''") + "'") for part in (marked, mark)]
    return "[6,replace,," + quoted[0] + quoted[1] + nul + "]"
