"""Local post-processing of rank and top-k results fetched as records, and the `|` case-when chain.

Records of a query compiled with its hidden sort and group key columns ("__sort_key_<i>", "__group_key_<j>") are
sorted, ranked per partition by each rank node's own function and cut to k per partition here; records without those
columns keep their order and values, and only an ungrouped cut applies. Every internal column ("__" prefix) is
removed.
"""

from __future__ import annotations

from typing import Any

from .expression import BaseExpression
from .node_dispatch import is_exactly

_PARAMETER_LIMIT_MESSAGE = (
    "A top-k filter whose limit is a parameter cannot be applied to fetched records; run the query with params=... "
    "instead."
)
_ARM_SELECT_MESSAGE = "`|` case-when arms must select() exactly one value"
_MIXED_ARMS_MESSAGE = (
    "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another arm that reads a plain per-row "
    "column -- the aggregate arm collapses to one row per group, the other arm is one row per input row, and there's "
    "no way to reconcile them in the same chain. Wrap the other arm in an aggregate too (e.g. count(...)), or move "
    "the aggregate comparison outside the `|` chain entirely."
)


def _detect_rank_and_top(query: Any) -> tuple[list, list]:
    """The rank projections (node, output name) and the top-k filters of a query or union."""
    from .expression_nodes import AliasedExpression
    from .std.aggregates import RankExpression, TopExpression

    ranks, tops = [], []
    for position, projection in enumerate(getattr(query, "projections", None) or []):
        node = projection.expr if isinstance(projection, AliasedExpression) else projection
        if isinstance(node, RankExpression):
            name = projection.alias_name if node is not projection else f"rank_{position}"
            ranks.append((node, name))
    for condition in getattr(query, "filters", None) or []:
        if isinstance(condition, TopExpression):
            tops.append(condition)
    return ranks, tops


def _needs_local_postprocess(query: Any) -> bool:
    """True when the query has a rank projection or a top-k filter."""
    ranks, tops = _detect_rank_and_top(query)
    return len(ranks) > 0 or len(tops) > 0


def _sort_column(index: int) -> str:
    return f"__sort_key_{index}"


def _group_column(index: int) -> str:
    return f"__group_key_{index}"


def _remove_internal_columns(records: list) -> None:
    for record in records:
        for key in [key for key in record if isinstance(key, str) and key.startswith("__")]:
            del record[key]


def _sort_records(records: list, sort_keys: list, bottom: bool, default_direction: str) -> None:
    """Stable passes from the last sort key to the first; absent values sort last ascending, first descending."""
    first = records[0]
    for index in range(len(sort_keys) - 1, -1, -1):
        column = _sort_column(index)
        if column not in first:
            continue
        direction = getattr(sort_keys[index], "direction", None) or default_direction
        descending = (direction == "DESC") != bottom
        if descending:
            present = [record for record in records if record.get(column) is not None]
            absent = [record for record in records if record.get(column) is None]
            present.sort(key=lambda record: record[column], reverse=True)  # a reversed sort keeps ties in order
            records[:] = absent + present
        else:
            records.sort(key=lambda record: (record.get(column) is None, _absent_safe(record.get(column))))


def _absent_safe(value: Any) -> Any:
    return 0 if value is None else value


def _partitions(records: list, columns: list) -> list:
    groups: dict = {}
    for record in records:
        groups.setdefault(tuple(record.get(column) for column in columns), []).append(record)
    return list(groups.values())


def _peer_blocks(partition: list, sort_columns: list) -> list:
    """The partition's records in runs of equal sort keys (peers), in list order; absent values equal each other."""
    blocks: list = []
    remembered: Any = None
    for position, record in enumerate(partition):
        key = tuple(record.get(column) for column in sort_columns)
        if position == 0 or key != remembered:
            blocks.append([])
            remembered = key
        blocks[-1].append(record)
    return blocks


def _number_partition(partition: list, sort_columns: list, func: str, output: str) -> None:
    """Write the rank function's value per record, as SQL's window function of that name gives it."""
    size = len(partition)
    position = 0
    for dense, block in enumerate(_peer_blocks(partition, sort_columns), start=1):
        first, last = position + 1, position + len(block)
        for offset, record in enumerate(block):
            if func == "dense_rank":
                record[output] = dense
            elif func == "row_number":
                record[output] = first + offset
            elif func == "percent_rank":
                record[output] = 0.0 if size == 1 else (first - 1) / (size - 1)
            elif func == "cume_dist":
                record[output] = last / size
            else:
                record[output] = first
        position = last


def _write_ranks(records: list, rank_node: Any, output: str, key_count: int) -> None:
    first = records[0]
    group_columns = [_group_column(key_count + k) for k in range(len(getattr(rank_node, "grouping", None) or []))]
    sort_columns = [_sort_column(i) for i in range(key_count)]
    if key_count == 0 or any(column not in first for column in sort_columns + group_columns):
        return
    func = str(getattr(rank_node, "func", "rank") or "rank").lower()
    for partition in _partitions(records, group_columns):
        _number_partition(partition, sort_columns, func, output)


def _same_window(node: Any, other: Any) -> bool:
    """Whether two rank nodes order and partition by the very same expressions in the same directions."""
    if node is other:
        return True
    keys, other_keys = list(node.sort_keys), list(other.sort_keys)
    if len(keys) != len(other_keys) or len(node.grouping) != len(other.grouping):
        return False
    for key, other_key in zip(keys, other_keys):
        if getattr(key, "expr", key) is not getattr(other_key, "expr", other_key):
            return False
        if getattr(key, "direction", None) != getattr(other_key, "direction", None):
            return False
    return all(item is other_item for item, other_item in zip(node.grouping, other.grouping))


def _cut(records: list, top: Any, key_count: int) -> list:
    group_columns = [_group_column(key_count + k) for k in range(len(getattr(top, "grouping", None) or []))]
    if len(group_columns) > 0 and any(column not in records[0] for column in group_columns):
        return records
    limit = top.limit
    if limit is not None and not isinstance(limit, int):
        raise ValueError(_PARAMETER_LIMIT_MESSAGE)
    kept: list = []
    for partition in _partitions(records, group_columns):
        kept.extend(partition if limit is None else partition[:limit])
    return kept


def frame_needs_records(query: Any, frame: Any) -> bool:
    """Whether a frame fetched for ``query`` carries hidden sort or group key columns, which only the record road
    reads (to sort, rank and cut per partition)."""
    return any(isinstance(name, str) and name.startswith(("__sort_key_", "__group_key_")) for name in frame.columns)


def post_process_frame(query: Any, frame: Any) -> Any:
    """``frame`` as `post_process_results` leaves its records when they carry no sort or group key column: in the
    fetched order with the fetched ranks, cut to the top filter's k when the filter is ungrouped. Internal columns
    stay for the caller to drop."""
    _, tops = _detect_rank_and_top(query)
    if len(tops) == 0 or len(frame) == 0 or len(getattr(tops[0], "grouping", None) or []) > 0:
        return frame
    limit = tops[0].limit
    if limit is not None and not isinstance(limit, int):
        raise ValueError(_PARAMETER_LIMIT_MESSAGE)
    return frame if limit is None else frame.iloc[:limit]


def post_process_results(query: Any, records: list) -> list:
    """Sort, rank and cut the records as the query's rank projections and top filter ask; drop internal columns."""
    ranks, tops = _detect_rank_and_top(query)
    if len(ranks) == 0 and len(tops) == 0:
        _remove_internal_columns(records)
        return records
    if len(records) == 0:
        return records
    # The hidden key columns hold the last rank node's keys (the compiler appends that node's); a rank node that
    # orders by other keys keeps the value the database computed for it.
    source = ranks[-1][0] if len(ranks) > 0 else None
    if source is not None:
        sort_keys, bottom, default_direction = list(source.sort_keys), False, "ASC"
    else:
        sort_keys = list(tops[0].sort_keys)
        bottom, default_direction = getattr(tops[0], "kind", "top") == "bottom", "DESC"
    key_count = len(sort_keys)
    _sort_records(records, sort_keys, bottom, default_direction)
    for rank_node, output in ranks:
        if _same_window(rank_node, source):
            _write_ranks(records, rank_node, output, key_count)
    if len(tops) > 0:
        records = _cut(records, tops[0], key_count)
    _remove_internal_columns(records)
    return records


def processed_columns(query: Any, columns: list) -> list:
    """The columns `post_process_results` leaves records of ``columns`` with: the rank values it writes under a name
    of their own added, every internal column removed."""
    ranks, tops = _detect_rank_and_top(query)
    names = list(columns)
    if len(ranks) > 0:
        source = ranks[-1][0]
        key_count = len(list(source.sort_keys))
        for rank_node, output in ranks:
            group_count = len(getattr(rank_node, "grouping", None) or [])
            needed = [_sort_column(i) for i in range(key_count)] + [
                _group_column(key_count + k) for k in range(group_count)]
            if (_same_window(rank_node, source) and key_count > 0 and all(column in names for column in needed)
                    and output not in names):
                names.append(output)
    return [name for name in names if not (isinstance(name, str) and name.startswith("__"))]


# The date and date-time types that a frame read directly holds as datetime64[us], and JSON records as text.
_TEMPORAL_TYPES = frozenset(("DATE", "TIMESTAMP"))


def with_temporal_columns(model: Any, sql: str, frame: Any) -> Any:
    """``frame``, built from the JSON records of ``sql``, with its date and date-time columns as datetime64[us], as a
    frame read directly from ``sql`` holds them, whatever the query's shape."""
    if not any(dtype.kind in "OUT" for dtype in frame.dtypes):
        return frame
    described = model.con.execute("DESCRIBE " + sql).fetchall()
    temporal = [row[0] for row in described if row[1] in _TEMPORAL_TYPES and row[0] in frame.columns]
    for column in temporal:
        if frame[column].dtype.kind in "OUT":
            frame[column] = frame[column].astype(object).astype("datetime64[us]")
    return frame


def _to_case_arm(x: Any) -> Any:
    """A query operand becomes a carrier (an aggregate with no function, its conditions as filters); others stay."""
    from .aggregate_expression import AggregateExpression
    from .query import Query

    if not isinstance(x, Query):
        return x
    if len(x.projections) != 1:
        raise ValueError(_ARM_SELECT_MESSAGE)
    carrier = AggregateExpression.__new__(AggregateExpression)
    carrier.func = ""
    carrier.arg = x.projections[0]
    carrier._per = []
    carrier._filters = []
    carrier.where(*x.filters)
    return carrier


def _case_chain_arm_value(arm: Any) -> Any:
    if is_exactly(arm, "AggregateExpression") and not arm.func:
        return arm.arg
    return arm


def _validate_case_chain_arms(arms: list) -> None:
    from .compiler.utils import extract_variables, is_aggregate_or_window_shaped

    values = [_case_chain_arm_value(arm) for arm in arms]
    if not any(is_aggregate_or_window_shaped(value) for value in values):
        return
    for value in values:
        if is_aggregate_or_window_shaped(value):
            continue
        found: set = set()
        extract_variables(value, found)
        if len(found) > 0:
            raise ValueError(_MIXED_ARMS_MESSAGE)


class _CaseChain(BaseExpression):
    """Per row, the value of the first arm whose conditions hold (SQL coalesce over CASE WHEN arms)."""

    __visit_name__ = "case_chain"

    def __init__(self, arms: list) -> None:
        _validate_case_chain_arms(arms)
        self.arms = arms

    @staticmethod
    def _arms_of(other: Any) -> list:
        if isinstance(other, _CaseChain):
            return other.arms
        return [_to_case_arm(other)]

    def __or__(self, other: Any) -> "_CaseChain":
        return _CaseChain(self.arms + _CaseChain._arms_of(other))

    def __ror__(self, other: Any) -> "_CaseChain":
        return _CaseChain(_CaseChain._arms_of(other) + self.arms)
