"""The write interception that tells the engine's edge cache about the edges a statement writes."""

from .sql_scanning import _first_match_outside_literals, _strip_leading_ctes
from .statement_patterns import _INSERT_PATTERN, _INSERT_SELECT_PATTERN, _UPDATE_FROM_PATTERN, _UPDATE_PATTERN
from .view_interception import _quote_identifier

_ADD_EDGE_SQL = "SELECT vesk_add_edge(?, ?, ?, ?, ?)"
_ADD_EDGES_SQL = (
    "SELECT vesk_add_edge($1, $2, $3, pair.a, pair.b) FROM "
    "(SELECT unnest(CAST($4 AS VARCHAR[])) AS a, unnest(CAST($5 AS VARCHAR[])) AS b) AS pair"
)


def _strip_quotes(text):
    return text.strip().strip("'\"")


class _EdgeInterception:
    """The connection proxy's edge-cache upkeep, mixed into ConnectionProxy.

    Relies on the proxy's `_con`, `_model`, `_run_own`, `_shield_unread_results` and `_fivm_table_columns`.
    Only writes to the columns that link two concepts (a join table's ends, a foreign-key column) are
    edges: a two-column write to any other table, such as a concept's key and one property, sends nothing.
    """

    def _is_edge_write(self, tbl, col1, col2):
        model = self.__dict__.get("_model")
        edge_columns = getattr(model, "_edge_columns", None) if model is not None else None
        if edge_columns is None:
            return False
        columns = edge_columns()
        table = tbl.lower()
        return (table, col1.lower()) in columns or (table, col2.lower()) in columns

    def _edge_insert_select_match(self, query_str):
        """The two-column INSERT ... SELECT edge shape, when it is the statement itself and writes edges."""
        m = _INSERT_SELECT_PATTERN.match(_strip_leading_ctes(query_str).lstrip())
        if m is None or not self._is_edge_write(m.group(1), m.group(2), m.group(3)):
            return None
        return m

    def _edge_cache_intercept(self, query_str, params, written_rows=None):
        """Tell the engine about the edge rows of the four recognised two-column write shapes."""
        m = _first_match_outside_literals(_INSERT_PATTERN, query_str)
        if m is not None:
            if not self._is_edge_write(m.group(1), m.group(2), m.group(3)):
                return
            vals = [_strip_quotes(item) for item in m.group(4).split(",")]
            if len(vals) != 2:
                return
            first, second = _resolve_edge_placeholders(vals[0], vals[1], params)
            self._add_edge_both_ways(m.group(1), m.group(2), m.group(3), first, second)
            return
        m = _first_match_outside_literals(_UPDATE_PATTERN, query_str)
        if m is not None:
            if not self._is_edge_write(m.group(1), m.group(2), m.group(4)):
                return
            where_val = _strip_quotes(m.group(5).strip().rstrip(";"))
            set_val, where_val = _resolve_edge_placeholders(_strip_quotes(m.group(3)), where_val, params)
            self._add_edge_both_ways(m.group(1), m.group(2), m.group(4), set_val, where_val)
            return
        m = _first_match_outside_literals(_INSERT_SELECT_PATTERN, query_str)
        if m is not None:
            if self._is_edge_write(m.group(1), m.group(2), m.group(3)):
                self._add_inserted_edges(m, written_rows)
            return
        m = _first_match_outside_literals(_UPDATE_FROM_PATTERN, query_str)
        if m is not None:
            tbl, set_col, val_col, from_tbl, pk_col, src_col = m.groups()
            if not self._is_edge_write(tbl, set_col, pk_col):
                return
            self._add_edges_from_table(tbl, pk_col, set_col, src_col, val_col, from_tbl)
            self._add_edges_from_table(tbl, set_col, pk_col, val_col, src_col, from_tbl)

    def _add_edge_both_ways(self, tbl, col1, col2, val1, val2):
        for params in ((tbl, col1, col2, val1, val2), (tbl, col2, col1, val2, val1)):
            try:
                self._run_own(_ADD_EDGE_SQL, list(params)).fetchall()
            except Exception:
                pass  # the write already succeeded; failing to tell the edge cache does not fail it

    def _add_inserted_edges(self, m, written_rows):
        """Edges of an INSERT ... SELECT, from the rows its RETURNING clause gave back."""
        if written_rows is None:
            return
        tbl, col1, col2 = m.group(1), m.group(2), m.group(3)
        columns = self._fivm_table_columns(tbl)
        if columns is None:
            return
        lowered = [column.lower() for column in columns]
        if col1.lower() not in lowered or col2.lower() not in lowered:
            return
        first, second = lowered.index(col1.lower()), lowered.index(col2.lower())
        rows = [(row[first], row[second]) for row in written_rows if len(row) == len(columns)]
        if not rows:
            return
        firsts = [None if a is None else str(a) for a, _ in rows]
        seconds = [None if b is None else str(b) for _, b in rows]
        # One statement per direction, however many rows the statement wrote.
        for params in ([tbl, col1, col2, firsts, seconds], [tbl, col2, col1, seconds, firsts]):
            try:
                self._run_own(_ADD_EDGES_SQL, params).fetchall()
            except Exception:
                pass  # the write already succeeded; failing to tell the edge cache does not fail it

    def _add_edges_from_table(self, tbl, key_col, other_col, src_col, tgt_col, from_tbl):
        sql = (
            "SELECT vesk_add_edge(?, ?, ?, CAST(" + _quote_identifier(src_col) + " AS VARCHAR), CAST("
            + _quote_identifier(tgt_col) + " AS VARCHAR)) FROM " + _quote_identifier(from_tbl)
        )
        try:
            self._run_own(sql, [tbl, key_col, other_col]).fetchall()
        except Exception:
            pass  # the write already succeeded; failing to tell the edge cache does not fail it


def _resolve_edge_placeholders(first, second, params):
    if first == "?" and second == "?" and len(params) >= 2:
        return str(params[0]), str(params[1])
    if first == "?" and len(params) >= 1:
        return str(params[0]), second
    if second == "?" and len(params) >= 1:
        return first, str(params[0])
    return first, second
