"""The stand-in serializer of the query road tests: a short deterministic text of a query, aliases included."""


def fake_serialize(node):
    """A deterministic text of a query or union, written from the live aliases (a union node omits its own)."""
    kind = type(node).__name__
    if kind == "UnionQuery":
        return f"U({node.set_op};" + ",".join(fake_serialize(m) for m in node.queries) + ")"
    if kind == "Query":
        return "Q(" + ";".join(_w(f) for f in node.filters) + "|" + ";".join(_w(p) for p in node.projections) + ")"
    return _w(node)


def _w(node):
    kind = type(node).__name__
    if kind in ("Query", "UnionQuery"):
        return fake_serialize(node)
    if kind == "ConceptReference":
        return str(node.__dict__["alias"])
    if kind == "Concept":
        return node._concept_name
    if kind == "PropertyReference":
        return _w(node.__dict__["concept_ref"]) + "." + node.__dict__["_name"]
    if kind in ("Expression", "ExistsExpression"):
        return f"({_w(node.left)}{node.op}{_w(node.right)})"
    if kind == "AggregateExpression":
        return f"{node.func}({_w(node.arg)})"
    if kind == "AliasedExpression":
        return f"{_w(node.expr)} AS {node.alias_name}"
    if kind == "NegatedExpression":
        return f"NOT({_w(node.expr)})"
    if kind == "UnionColumnReference":
        return f"{node.union_query.alias}[{node.idx}]"
    if kind == "Parameter":
        return "$" + node.name
    return repr(node)


def plain_row(row):
    """A result row as plain Python values: numbers as floats, every missing value as None."""
    out = []
    for value in row:
        if value is None or value != value:
            out.append(None)
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            out.append(float(value))
        else:
            out.append(value.item() if hasattr(value, "item") else value)
    return tuple(out)


def assert_rows_of(model, query, sql):
    """The query's rows are, as a multiset, the rows DuckDB gives for the SQL text ``sql`` on the same tables."""
    want = sorted((plain_row(row) for row in model.con.execute(sql).fetchall()), key=repr)
    got = sorted((plain_row(row) for row in query.to_df().itertuples(index=False)), key=repr)
    assert got == want


def _missing(value):
    import pandas as pd

    return value is None or value is pd.NA or (isinstance(value, float) and value != value)


def sorted_rows(frame):
    """The rows of ``frame`` as tuples, missing values as None, sorted with missing values last."""
    rows = [tuple(None if _missing(value) else value for value in row) for row in frame.itertuples(index=False)]
    return sorted(rows, key=null_last)


def null_last(row):
    return tuple((value is None, value if value is not None else 0) for value in row)
