"""A proxied connection with Python stand-ins for the engine functions the proxy calls."""

import duckdb
import pytest
from duckdb.sqltypes import BOOLEAN, INTEGER, VARCHAR

from veldra_duckdb.proxy import ConnectionProxy

TEXT_LIST = duckdb.list_type(VARCHAR)


class FakeModel:
    """The model members the proxy reads and writes."""

    def __init__(self):
        self.datalog_dirty = False
        self._datalog_data_dirty = False
        self.settled = 0

    def flush_and_evaluate(self):
        self.settled += 1


class FakeEngine:
    """Records engine calls; `views` and `other_views` map table names to their view lists."""

    def __init__(self, con):
        self.calls = []
        self.views = {}
        self.other_views = {}
        self.failing_views = set()
        self.edge_failures = 0
        con.create_function(
            "vesk_fivm_propagate", self._propagate, [VARCHAR, VARCHAR, INTEGER, TEXT_LIST, VARCHAR, BOOLEAN],
            BOOLEAN, null_handling="special", side_effects=True,
        )
        con.create_function(
            "vesk_fivm_boolean_views_for_table", self._boolean_views, [VARCHAR], TEXT_LIST, side_effects=True,
        )
        con.create_function(
            "vesk_fivm_views_for_table", self._all_views, [VARCHAR], TEXT_LIST, side_effects=True,
        )
        con.create_function(
            "vesk_add_edge", self._add_edge, [VARCHAR] * 5, BOOLEAN, null_handling="special", side_effects=True,
        )

    def _propagate(self, view, table, op, values, payload, _flag):
        self.calls.append(("propagate", view, table, op, list(values), payload))
        if view in self.failing_views:
            raise ValueError("bad value")
        return True

    def _boolean_views(self, table):
        self.calls.append(("lookup", table))
        return self.views.get(table.lower(), [])

    def _all_views(self, table):
        return self.views.get(table.lower(), []) + self.other_views.get(table.lower(), [])

    def _add_edge(self, table, source_key, target_key, source_id, target_id):
        self.calls.append(("edge", table, source_key, target_key, source_id, target_id))
        if self.edge_failures:
            self.edge_failures -= 1
            raise ValueError("edge refused")
        return True

    def of(self, kind):
        return [call[1:] for call in self.calls if call[0] == kind]


@pytest.fixture
def raw():
    con = duckdb.connect()
    yield con
    con.close()


@pytest.fixture
def engine(raw):
    return FakeEngine(raw)


@pytest.fixture
def model():
    return FakeModel()


@pytest.fixture
def proxy(raw, engine, model):
    model.con = ConnectionProxy(raw, model)
    return model.con
