"""Raw SQL on a model's connection, answered as JSON text of the result rows."""

from __future__ import annotations

import datetime
import decimal
import json
import sys
import traceback
from typing import Any

import duckdb

_ROW_PATH_HEAD = (
    "SELECT COALESCE(to_json(list(__exec_sql_row ORDER BY __exec_sql_rownum)), '[]') FROM "
    "(SELECT sub AS __exec_sql_row, row_number() OVER () AS __exec_sql_rownum FROM ("
)
_ROW_PATH_TAIL = ") sub) __exec_sql_numbered"


def exec_sql(model: Any, query: str, raise_on_error: bool = False) -> str:
    """Run ``query`` and return a JSON array of its rows, in the query's row order.

    A query is serialised by DuckDB itself; a statement that cannot be enclosed in a query
    (DDL, PRAGMA, ...) is run as it stands and its fetched rows are encoded here. On failure
    the error propagates when ``raise_on_error`` is true; otherwise a diagnosis goes to standard
    error and "[]" is returned, so callers that check data must pass ``raise_on_error=True``.
    """
    try:
        return model.con.execute(_ROW_PATH_HEAD + query + _ROW_PATH_TAIL).fetchone()[0]
    except duckdb.InterruptException:
        raise  # the user stopped it: never run it again
    except Exception:
        pass  # not enclosable as a query: run the statement as it stands

    def default_serializer(value: Any) -> Any:
        if isinstance(value, decimal.Decimal):
            return float(value)
        if isinstance(value, (datetime.datetime, datetime.date)):
            return value.isoformat()
        raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")

    try:
        result = model.con.execute(query)
        description = result.description
        if description:
            columns = [entry[0] for entry in description]
            rows: list = [dict(zip(columns, row)) for row in result.fetchall()]
        else:
            rows = result.fetchall()
        return json.dumps(rows, default=default_serializer)
    except duckdb.InterruptException:
        raise
    except Exception:
        if raise_on_error:
            raise
        _print_diagnosis(model, query)
        return "[]"


def _print_diagnosis(model: Any, query: str) -> None:
    print("Error executing query:\n" + query, file=sys.stderr)
    for label, failed_label, sql in (
        ("ACTIVE TABLES:", "FAILED SHOW TABLES:", "show tables"),
        ("VIEWS:", "FAILED SHOW VIEWS:", "SELECT * FROM duckdb_views()"),
    ):
        try:
            print(label, model.con.execute(sql).fetchall(), file=sys.stderr)
        except Exception as exc:
            print(failed_label, exc, file=sys.stderr)
    traceback.print_exc()
