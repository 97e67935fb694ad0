"""DuckDB's errors on a query, told in the terms of the query the user wrote.

A query runs as one statement over the engine's scan, whose table name is the query's text AST, and DuckDB quotes
that statement (`LINE 1: SELECT * FROM "vesk_query_[9,,,...`) and names the engine's aliases (`Person_2`) in its
errors. `explained_query_error` keeps DuckDB's sentence without the quoted statement, the AST text and the AST
offsets, names the aliases by their concepts, names the parts of the query the error is about (the comparison with
the literal DuckDB could not convert, the function it found no form of, the member it wants grouped) or else the
query itself, and says what to write instead. The error keeps its DuckDB class.
"""

from __future__ import annotations

import contextlib
import re
from typing import Any, Iterator

import duckdb

# DuckDB's quote of the statement: its line and the caret under the place.
_STATEMENT_CONTEXT = re.compile(r"\n*LINE \d+:[^\n]*(\n[ \t]*\^[ \t]*)?")
_BLANK_LINES = re.compile(r"\n{3,}")
_SCAN_TEXT = re.compile(r'"?vesk_query_\[[^"\n]*"?')
_AST_OFFSET = re.compile(r"\s*\(?AST offset \d+\)?")
_SCAN_PREFIX = "Error in replacement scan: "
_QUOTED_LITERAL = re.compile(r"'([^'\n]{1,200})'")
_CALLED_NAME = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\(")
_COLUMN_NAME = re.compile(r'column "?([A-Za-z_][A-Za-z0-9_]*)"?')
_MOST_PARTS = 3
_QUERY_TEXT_LIMIT = 400
_NODE_KIND = re.compile(r"\bThe ([A-Z_]+) node\b")
_NODE_KIND_WORDS = {"FUNCTION_CALL": "call", "COLUMN": "member read", "SCAN": "reference",
                    "RELATIONSHIP_CALL": "relationship", "VALUE_RELATIONSHIP_CALL": "relationship"}
_QUOTED_NAME = re.compile(r'"([A-Za-z_][A-Za-z0-9_]*)"')

# What to write, by a phrase of DuckDB's message; the first that matches applies.
_ADVICE = (
    ("Could not convert", "Compare or combine it with a value of the member's own type (a number with a number "
                          "member, a date with a date member), or convert the value first, as in "
                          "std.numbers.cast(<value>, \"DOUBLE\")."),
    ("No function matches", "The function takes other types of arguments (DuckDB's candidates are listed above): "
                            "convert the argument first, for example to a whole number with "
                            "std.numbers.cast(<value>, \"BIGINT\")."),
    ("must appear in the GROUP BY", "A value read beside an aggregate grouped by .per(...) must be one of its keys: to "
                                    "keep every row and read its group's value, use the window form "
                                    "(max_over(...).per(...)), or give the aggregate references of its own."),
    ("Out of Range", "A value does not fit the type the computation has: convert it to a wider type first, as in "
                     "std.numbers.cast(<value>, \"DOUBLE\")."),
    ("which no equality binds", "Bind the variable with an equality to a value of the query, or give the value itself. "
                                "The index of a member kept per index (read as \"{Town} in {Integer:year} has "
                                "{Integer:pop}\") is not read from a variable that nothing else binds: give each "
                                "index as a value, or as a member of another concept of the query (a concept of "
                                "years read as t.pop(y.year, p))."),
)
_DEFAULT_ADVICE = "Change the part named above, or ask for it in a query of its own."
_ABORTED_TRANSACTION = "transaction is aborted"
_ABORTED_ADVICE = ("An earlier statement of the transaction you opened failed, and DuckDB runs nothing more in it "
                   "until it ends; neither the query nor the rules are at fault. Run ROLLBACK (nothing of the "
                   "transaction can be committed now: its COMMIT would roll it back), then make its writes again.")

# DuckDB's refusal of an arithmetic operator over text ("+(VARCHAR, STRING_LITERAL)"), and the list of the operator's
# forms it adds, which names every numeric type and helps nobody here.
_TEXT_OPERATOR = re.compile(r"""(?:types '|function call ")([-+*/])\(([^)]*\b(?:VARCHAR|STRING_LITERAL)\b[^)]*)\)""")
_CANDIDATES = re.compile(r"\n\s*Candidate functions:(?:\n\t[^\n]*)*")
# DuckDB's failure to convert a value into a list, as when a member that holds one value is compared with a list.
_CAST_TO_LIST = re.compile(r"(?:-> |destination type )[^\s)]*\[\d*\]")
_TEXT_OPERATOR_ADVICE = ("Text has no arithmetic: join texts with std.strings.concat(a, b), or read a number from "
                         "the text first, as in std.numbers.parse_float(text).")


def explained_query_error(query: Any, error: BaseException) -> BaseException:
    """The error to raise for ``error``, a DuckDB error met while compiling or running ``query`` (a `Query` or a
    `UnionQuery`); an error told this way already is told again from its original for this (outer) query."""
    original = getattr(error, "_query_error_original", error)
    from .model_errors import missing_storage_advice, named_link_tables

    text = named_link_tables(query.model, without_internals(str(original)))
    text = _named_aliases(text, _alias_names(query))
    # The library's own advice on such an error follows DuckDB's sentence, a paragraph apart: the context goes
    # between them; without it, the advice for the kind of error ends the message.
    head, gap, advice = text.partition("\n\n")
    text_operator = _TEXT_OPERATOR.search(head)
    if text_operator is not None:
        head, gap, advice = _CANDIDATES.sub("", head), "\n\n", _TEXT_OPERATOR_ADVICE
        parts = _operations_of(query, text_operator.group(1))
    else:
        parts = _parts_at_fault(query, head)
    where = "in " + ", ".join(parts) if len(parts) > 0 else "in the query"
    context = f"This happened {where}, while answering {_query_text(query)}."
    missing = missing_storage_advice(query.model, head)
    if _ABORTED_TRANSACTION in head.lower():
        message = f"{head}\n{_ABORTED_ADVICE}"  # no part of the query is at fault
    elif gap == "":
        message = f"{head}\n{context} {missing if missing != '' else _advice(head, query)}"
    elif missing != "":
        message = f"{head}\n{context} {missing}\n\n{advice}"
    else:
        message = f"{head}\n{context}\n\n{advice}"
    try:
        told = type(original)(message)
    except TypeError:
        told = duckdb.Error(message)
    told._query_error_original = original
    return told


@contextlib.contextmanager
def told_in_query_terms(query: Any) -> Iterator[None]:
    """Raise a DuckDB error of the block as `explained_query_error` tells it for ``query``; an interrupt (the user's
    own stop) and every other error pass unchanged."""
    try:
        yield
    except duckdb.InterruptException:
        raise
    except duckdb.Error as error:
        raise explained_query_error(query, error) from None


def without_internals(text: str) -> str:
    """DuckDB's message without the statement it quotes, the engine's scan text and the AST's offsets and kinds."""
    text = _BLANK_LINES.sub("\n\n", _STATEMENT_CONTEXT.sub("", text))
    text = text.replace(_SCAN_PREFIX, "")
    text = _SCAN_TEXT.sub("the query", text)
    text = _NODE_KIND.sub(lambda found: "The " + _NODE_KIND_WORDS.get(found.group(1), "part"), text)
    return _AST_OFFSET.sub("", text).strip()


def _advice(text: str, query: Any) -> str:
    if _CAST_TO_LIST.search(text) is not None:
        from .list_comparisons import list_comparison_advice

        advice = list_comparison_advice(query)
        if advice is not None:
            return advice
    for phrase, advice in _ADVICE:
        if phrase in text:
            return advice
    return _DEFAULT_ADVICE


# -- the query's own words --------------------------------------------------------------------------------------------


def _query_text(query: Any) -> str:
    from .readable_text import readable

    return readable(query, _QUERY_TEXT_LIMIT)


def _roots(query: Any) -> list:
    members = query.__dict__.get("queries")
    if members is not None:
        return [root for member in members for root in _roots(member)]
    return list(query.__dict__.get("filters") or ()) + list(query.__dict__.get("projections") or ())


_CHILD_FIELDS = ("left", "right", "expr", "exprs", "arg", "args", "_filters", "_per")


def _nodes(node: Any, depth: int = 0) -> list:
    """``node`` and the expression nodes below it, pre-order; member reads and concepts are leaves."""
    from .compiler.prepass_walk import operand_state

    if node is None or depth > 40:
        return []
    found = [node]
    if type(node).__name__ in ("Query", "UnionQuery"):
        for root in _roots(node):
            found.extend(_nodes(root, depth + 1))
        return found
    state = operand_state(node)
    if type(node).__name__ == "UnionColumnReference":
        found.extend(_nodes(state.get("union_query"), depth + 1))
    for name in _CHILD_FIELDS:
        value = state.get(name)
        for item in value if isinstance(value, (list, tuple)) else (value,):
            for inner in item if isinstance(item, list) else (item,):
                found.extend(_nodes(inner, depth + 1))
    return found


def _alias_names(query: Any) -> dict:
    """The alias the library made for each concept reference the query reads (`Person_2`), and how the user reads
    that reference; an alias the user chose stays as it is."""
    from .compiler.utils import get_alias
    from .readable_text import readable

    names: dict = {}
    for root in _roots(query):
        for node in _nodes(root):
            if type(node).__name__ not in ("Concept", "ConceptReference"):
                continue
            alias, shown = get_alias(node), readable(node)
            if isinstance(alias, str) and re.fullmatch(re.escape(shown) + r"_\d+", alias) is not None:
                names.setdefault(alias, shown)
    return names


def _named_aliases(text: str, names: dict) -> str:
    for alias in sorted(names, key=len, reverse=True):
        text = re.sub(r'"?\b' + re.escape(alias) + r'\b"?', names[alias], text)
    return text


def _parts_at_fault(query: Any, text: str) -> list:
    """The user's expressions DuckDB's message is about: a comparison or call with a literal it quotes, a function
    call it names, a member it names as a column; at most three, in the query's order."""
    from .readable_text import readable

    literals = set(_QUOTED_LITERAL.findall(text))
    called = set(_CALLED_NAME.findall(text)) | set(_QUOTED_NAME.findall(text))
    columns = set(_COLUMN_NAME.findall(text))
    parts: list = []
    for root in _roots(query):
        for node in _nodes(root):
            if _is_at_fault(node, literals, called, columns):
                shown = readable(node)
                if shown not in parts:
                    parts.append(shown)
            if len(parts) == _MOST_PARTS:
                return parts
    return parts


def _operations_of(query: Any, op: str) -> list:
    """The user's ``op`` operations over a text literal or a call's value: those an operator over text can be."""
    from .readable_text import readable

    parts: list = []
    for root in _roots(query):
        for node in _nodes(root):
            if type(node).__name__ != "Expression" or node.__dict__.get("op") != op:
                continue
            operands = (node.__dict__.get("left"), node.__dict__.get("right"))
            if any(isinstance(value, str) or type(value).__name__ == "FunctionCallExpression" for value in operands):
                shown = readable(node)
                if shown not in parts and len(parts) < _MOST_PARTS:
                    parts.append(shown)
    return parts


def _is_at_fault(node: Any, literals: set, called: set, columns: set) -> bool:
    kind = type(node).__name__
    if kind == "Expression":
        operands = (node.__dict__.get("left"), node.__dict__.get("right"))
        return any(isinstance(value, str) and value in literals for value in operands)
    if kind == "FunctionCallExpression":
        name = node.__dict__.get("func_name")
        if not isinstance(name, str):
            return False
        if any(call == name or call.endswith("_" + name) for call in called):
            return True
        return any(isinstance(arg, str) and arg in literals for arg in node.__dict__.get("args") or ())
    if kind == "AggregateExpression":
        return str(node.__dict__.get("func")).lower() in called
    if kind == "PropertyReference":
        return node.__dict__.get("_name") in columns
    return False
