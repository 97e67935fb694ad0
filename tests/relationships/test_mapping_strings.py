"""Catalog mapping strings, index-role columns, bridge-key formats and key-type realignment."""

import json
from pathlib import Path

import pytest

from rel_support import registrations
from veldra_duckdb.property import ForeignKey
from veldra_duckdb.relationship import (
    JoinTable, bridge_endpoint_key_sql, build_bridge_index_columns, jt_mapping_string,
    realign_auto_named_bridge_key_types, resolve_bridge_qualification)
from veldra_duckdb.types import Integer

_CASES = json.loads((Path(__file__).parents[1] / "data" / "mapping_strings.json").read_text())["valid"]


@pytest.mark.parametrize("case", [c for c in _CASES if c["kind"] in ("JT", "JV")], ids=lambda c: c["mapping"])
def test_bridge_strings_match_the_shared_table(case):
    mapping = JoinTable(case["table"], case["source_key"], case["target_key"], case["source_qualified"],
                        case["target_qualified"], case["index_keys"])
    assert jt_mapping_string(mapping, prefix=case["kind"], value_col=case["value_column"]) == case["mapping"]


@pytest.mark.parametrize("case", [c for c in _CASES if c["kind"] in ("FK", "FKT")], ids=lambda c: c["mapping"])
def test_foreign_key_strings_match_the_shared_table(model, case):
    model.Concept("Employee", identify_by={"id": Integer})
    model.Concept("Manager", identify_by={"id": Integer})
    model.Relationship("{Concept:Employee} reports to {Concept:Manager:boss}", mapped_to=ForeignKey(case["column"]),
                       fk_on_source=case["kind"] == "FK")
    assert registrations(model, "vesk_register_relationship")[-1][3] == case["mapping"]


@pytest.mark.parametrize("mapping, value_col, expected", [
    (JoinTable("t", "s", "v", None, None, []), "", "JT:t:s:v"),
    (JoinTable("t", "s", "v", False, False), None, "JT:t:s:v"),
])
def test_absent_parts_add_no_suffix(mapping, value_col, expected):
    assert jt_mapping_string(mapping, value_col=value_col) == expected


class _Declaration:
    name = "r"

    def __init__(self, roles):
        self.extra_primitive_roles = roles


@pytest.mark.parametrize("roles, reserved, clash", [
    ([("Integer", "Year"), ("Integer", "year")], (), "year"),
    ([("Integer", "Source_ID")], ("source_id", "target_id"), "Source_ID"),
])
def test_index_role_clashes_leave_the_mapping_untouched(roles, reserved, clash):
    mapping = JoinTable("t", "source_id", "target_id", index_keys=["old"])
    with pytest.raises(ValueError, match=f"declares an index role '{clash}', but its bridge table 't' already"):
        build_bridge_index_columns(_Declaration(roles), "t", mapping, reserved)
    assert mapping.index_keys == ["old"]


def test_index_columns_replace_mapping_index_keys():
    mapping = JoinTable("t", "source_id", "target_id", index_keys=["old"])
    assert build_bridge_index_columns(_Declaration([("Integer", "day")]), "t", mapping) == [("day", "BIGINT")]
    assert mapping.index_keys == ["day"]


def test_qualified_key_sql_escapes_the_concept_name():
    assert bridge_endpoint_key_sql("t.id", "O'Brien", True) == "concat('O''Brien:', t.id)"
    assert bridge_endpoint_key_sql("t.id", "O'Brien", False) == "t.id"


def test_resolution_never_changes_the_callers_record(model):
    animal = model.Concept("Animal")
    model.Concept("Dog", extends=[animal], identify_by={"id": Integer})
    stated = JoinTable("t", "s", "v", source_qualified=False, target_qualified=True)
    assert resolve_bridge_qualification(model, stated, "Animal", "Dog") is stated
    given = JoinTable("t", "s", "v", source_qualified=None)
    resolved = resolve_bridge_qualification(model, given, "Animal", "Dog")
    assert (resolved.source_qualified, resolved.target_qualified) == (True, False)
    assert given.source_qualified is None and resolved._stated_qualification == (None, None)


@pytest.mark.parametrize("existing, wanted, dropped", [
    ("BIGINT", "VARCHAR", True),
    ("VARCHAR", "VARCHAR", False),
    ("TEXT", "VARCHAR", False),
    ("VARCHAR", "BIGINT", False),
])
def test_realignment_drops_only_empty_tables_that_need_string_keys(model, existing, wanted, dropped):
    model.con.execute(f"CREATE TABLE b (source_id {existing}, target_id BIGINT)")
    assert realign_auto_named_bridge_key_types(model, "b", {"source_id": wanted}, {"source_id": "Item"}) is dropped
    assert realign_auto_named_bridge_key_types(model, "", {}, {}) is False


def test_realignment_refusal_lists_every_mismatched_column(model):
    model.con.execute("CREATE TABLE b (source_id BIGINT, target_id INTEGER)")
    model.con.execute("INSERT INTO b VALUES (1, 1)")
    wanted = {"source_id": "VARCHAR", "target_id": "VARCHAR"}
    with pytest.raises(ValueError) as refused:
        realign_auto_named_bridge_key_types(model, "b", wanted, {"source_id": "Item", "target_id": "Tgt"})
    assert str(refused.value) == (
        "vesk: the bridge table 'b' already holds 1 row(s) with source_id BIGINT, target_id INTEGER, but "
        "source_id VARCHAR, target_id VARCHAR is now required -- declaring a subtype of 'Item' after this "
        'relationship changed its key format to the hierarchy-global "<Concept>:<pk>". DuckDB cannot retype a '
        "primary-key column, so this needs the rows rewritten, and nothing was declared: the relationship reads its "
        "stored links as before. Over stored links, declare the subtype without an identity of its own (it then "
        "shares the identity of 'Item'), or rewrite the links: read them out, drop the table 'b', declare the "
        "subtype before the relationship, and load them again."
    )
    assert model.con._con.execute("SELECT count(*) FROM b").fetchone() == (1,)
