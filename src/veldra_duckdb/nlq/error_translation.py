"""Failures of generated code told in the modelling language's terms, for retry prompts and agent observations."""

from __future__ import annotations

import json
import re
from typing import Any

from .error_text import ERROR_TEXT_LIMIT, cut, described_exception, exception_text
from .sandbox import SandboxExecutionError

_KNOWN_PATTERNS = [
    (
        re.compile(r"LATERAL join cannot contain (aggregates|window functions)"),
        "a correlated aggregate/window function referencing an outer concept isn't supported in this shape -- try "
        "`.per(...)` directly on the outer concept instead, or restructure so the aggregate doesn't need to "
        "reference the outer reference.",
    ),
    (
        re.compile(r"Cannot join the WCOJ result back to concept"),
        "an internal join-strategy limit was hit joining through a concept with a composite primary key inside a "
        "filtered aggregate -- not a rule violation in the query itself, but this specific shape isn't supported "
        "yet; try restructuring the join or filing this as a repro.",
    ),
]
_ALIAS_RE = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*_\d+\b")
_DYNAMIC_QUERY_JSON_RE = re.compile(r"Failed to bind dynamic query: (\{.*\})")
_VESK_QUERY_SENTINEL_RE = re.compile(r'"?vesk_query_\[[^"\n]*"?')
_ALIAS_SUFFIX_RE = re.compile(r"_\d+$")
_INTERNAL_PREFIXES = frozenset({"query", "union", "intersect", "except"})


def _unwrap_double_encoded_json(message: str) -> str:
    """Replace the engine's JSON-wrapped parse error (and all after it) by its inner message."""
    match = _DYNAMIC_QUERY_JSON_RE.search(message)
    if match is None:
        return message
    try:
        payload = json.loads(match.group(1))
    except ValueError:
        return message
    inner = payload.get("exception_message")
    if not inner:
        return message
    position = payload.get("position")
    suffix = f" (position {position})" if position else ""
    return message[: match.start()] + "syntax error in the compiled SQL: " + str(inner) + suffix


def _elide_vesk_query_sentinel(message: str) -> str:
    """Collapse the compiled query that a failed statement quotes as its table name."""
    return _VESK_QUERY_SENTINEL_RE.sub("<compiled query>", message)


def _deobfuscate_aliases(message: str, model: Any) -> str:
    """Name generated aliases by their concept, and internal query aliases as such."""
    concept_names = set() if model is None else {concept._concept_name for concept in model.concepts}

    def _replace(match: re.Match) -> str:
        word = match.group(0)
        stripped = _ALIAS_SUFFIX_RE.sub("", word)
        if stripped in concept_names:
            # Made by a hop (`Order.customer`) as often as by `.ref()`: the text cannot tell which was written.
            return f"`{stripped}` (a reference to it in the code)"
        if stripped in _INTERNAL_PREFIXES:
            return "an internal intermediate query"
        return word

    return _ALIAS_RE.sub(_replace, message)


def translate_error(exc: BaseException, model: Any = None) -> str:
    """The exception's text with compiler artefacts removed and, for two known shapes, an explanation appended;
    at most `ERROR_TEXT_LIMIT` characters of it (with a note where it was cut) before the explanation."""
    # Only the head of a text of any size is read and rewritten, and what goes back is cut again: the rewrites
    # cost no more than a few milliseconds, whatever the failed code raised.
    if isinstance(exc, SandboxExecutionError):
        message = exception_text(exc)
    else:
        message = described_exception(exc)
    message = _unwrap_double_encoded_json(message)
    message = _elide_vesk_query_sentinel(message)
    if model is not None:
        message = _deobfuscate_aliases(message, model)
    shown = cut(message, ERROR_TEXT_LIMIT)
    for pattern, explanation in _KNOWN_PATTERNS:
        if pattern.search(message) is not None:
            return shown + "\n\nVeldra note: " + explanation
    return shown
