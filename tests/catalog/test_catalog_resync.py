"""The full resync: skip under the sync epoch, what it registers, how it reports failures."""

import sys
import threading

import duckdb
import pytest

from veldra_duckdb.catalog import Catalog
from veldra_duckdb.compiler import catalog_sync
from veldra_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

from catalog_fakes import (Concept, ForeignKey, JoinTable, Model, Prop, Rel, StubProxy, ValueBridge,
                           relationship_module)
from catalog_helpers import FakeEngine


@pytest.fixture(autouse=True)
def stub_relationship_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "veldra_duckdb.relationship", relationship_module())


@pytest.fixture
def proxy(engine_con):
    return StubProxy(engine_con)


def _registrations(engine):
    return [c for c in engine.calls if c[0] not in ("vesk_register_view", "vesk_register_constraint")]


# -- skipping and forcing ---------------------------------------------------------

def test_model_in_sync_issues_no_statement(proxy):
    model = Model(proxy, [Concept("A")], views={"V": "SELECT 1"})
    sync_catalog_to_cpp(model)
    assert model._schema_dirty is False and model._catalog_synced_epoch == catalog_sync._SYNC_EPOCH[0]
    proxy.statements.clear()
    model._plan_cache.entries["q"] = "sql"

    sync_catalog_to_cpp(model)
    assert proxy.statements == []
    assert model._plan_cache.entries == {"q": "sql"}

    sync_catalog_to_cpp(model, force=True)
    assert proxy.statements[0] == "SELECT vesk_clear_catalog();"
    assert model._plan_cache.entries == {}


@pytest.mark.parametrize(
    "make_stale",
    [
        lambda model: setattr(model, "_schema_dirty", True),
        lambda model: catalog_sync.invalidate_sync_epoch(),
        lambda model: Catalog(model).clear(),
        lambda model: model.con.execute("SELECT vesk_clear_catalog();"),  # anyone's clear through the proxy
    ],
    ids=["dirty", "invalidate", "catalog-clear", "clear-statement"],
)
def test_any_catalog_clear_forces_a_full_resync(proxy, fake_engine, make_stale):
    model = Model(proxy, [Concept("A")], views={"V": "SELECT 1"}, constraints={"c": "SELECT 0"})
    sync_catalog_to_cpp(model)
    make_stale(model)
    fake_engine.calls.clear()
    sync_catalog_to_cpp(model)
    assert [c[0] for c in fake_engine.calls] == [
        "vesk_register_view", "vesk_register_concept", "vesk_register_constraint"]
    assert model._catalog_synced_epoch == catalog_sync._SYNC_EPOCH[0]


def test_never_synced_model_resyncs_even_when_clean(proxy, fake_engine):
    model = Model(proxy)
    model._schema_dirty = False
    sync_catalog_to_cpp(model)
    assert proxy.statements == ["PRAGMA database_list", "SELECT vesk_clear_catalog();"]
    assert model._catalog_synced_epoch == catalog_sync._SYNC_EPOCH[0]


def test_resync_marks_its_own_clear_so_the_proxy_does_not_bump(proxy):
    model = Model(proxy)
    before = catalog_sync._SYNC_EPOCH[0]
    sync_catalog_to_cpp(model)
    assert proxy.internal_flags == [False, True]  # the database-key lookup, then the clear
    assert catalog_sync._SYNC_EPOCH[0] == before + 1
    assert "_vesk_internal_catalog_clear" not in vars(proxy)


def test_epoch_across_two_models_on_one_database(engine_con, fake_engine):
    a = Model(StubProxy(engine_con), [Concept("A")])
    b = Model(StubProxy(engine_con), [Concept("B")])
    sync_catalog_to_cpp(a)
    sync_catalog_to_cpp(b)  # clears the shared catalog: A's registrations are gone
    assert fake_engine.calls == [("vesk_register_concept", "B", "b", "id", "")]
    assert a._catalog_synced_epoch < catalog_sync._SYNC_EPOCH[0]
    sync_catalog_to_cpp(a)
    assert fake_engine.calls == [("vesk_register_concept", "A", "a", "id", "")]


def test_clear_during_a_resync_leaves_the_model_out_of_sync(engine_con):
    a = Model(StubProxy(engine_con), [Concept("A")])
    b = Model(StubProxy(engine_con), [Concept("B")])
    a._extra_catalog_syncs.append(lambda: sync_catalog_to_cpp(b))
    sync_catalog_to_cpp(a)
    assert b._catalog_synced_epoch == catalog_sync._SYNC_EPOCH[0]
    assert a._catalog_synced_epoch == b._catalog_synced_epoch - 1
    a.con.statements.clear()
    a._extra_catalog_syncs.clear()
    sync_catalog_to_cpp(a)
    assert a.con.statements[0] == "SELECT vesk_clear_catalog();"


def test_concurrent_bumps_are_consecutive():
    results = []
    barrier = threading.Barrier(8)

    def bump():
        barrier.wait()
        results.append(catalog_sync._bump_sync_epoch())

    threads = [threading.Thread(target=bump) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == list(range(min(results), min(results) + 8))
    assert catalog_sync._SYNC_EPOCH[0] == max(results)


# -- what gets registered -----------------------------------------------------------

def test_concept_keys_parents_and_synthetic_marks(proxy, fake_engine):
    base = Concept("Base")
    other = Concept("Other")
    person = Concept(
        "Person", table="people", extends=[base, other],
        identity={"first": str, "last": str, "code": str},
        properties={"first": Prop("first_name"), "last": Prop(None)},
    )
    cte = Concept("Tmp", cte=True)
    model = Model(proxy, [base, other, person, cte])
    sync_catalog_to_cpp(model)
    concepts = [c for c in fake_engine.calls if c[0] in ("vesk_register_concept", "vesk_mark_concept_synthetic")]
    assert concepts == [
        ("vesk_register_concept", "Base", "base", "id", ""),
        ("vesk_register_concept", "Other", "other", "id", ""),
        ("vesk_register_concept", "Person", "people", "first_name,last,code", "Base,Other"),
        ("vesk_register_concept", "Tmp", "tmp", "id", ""),
        ("vesk_mark_concept_synthetic", "Tmp"),
    ]


def test_members_are_registered_under_each_concept_that_has_them(proxy, fake_engine):
    bridge = JoinTable("friends", "src", "dst", True, True)
    person = Concept("Person", properties={
        "name": Prop("name"),
        "nick": Prop("nick", exists=False),                   # only the subtype's table lacks it
        "employer": Rel("Company", ForeignKey("employer_id")),
        "friend": Rel("Person", bridge, value_type=int, properties={"since": object()}, algebraic={"symmetric"}),
        "tags": ValueBridge("tags"),
    })
    student = Concept("Student", extends=[person], properties={"school": Prop("school")})
    model = Model(proxy, [person, student])
    sync_catalog_to_cpp(model)
    rows = _registrations(fake_engine)
    expected_member_rows = {
        ("vesk_register_property", "Person", "name", "name"),
        ("vesk_register_property", "Person", "nick", "nick"),
        ("vesk_register_relationship", "Person", "employer", "Company", "FKT:employer_id"),
        ("vesk_register_relationship", "Person", "friend", "Person", "JT:friends:src:dst#value@qq"),
        ("vesk_register_relationship", "Person", "tags", "", "JV:tags_person:id:value"),
        ("vesk_register_relationship_property", "friend", "since"),
        ("vesk_register_relationship_property", "friend", "symmetric"),
        ("vesk_register_property", "Student", "name", "name"),
        ("vesk_register_relationship", "Student", "employer", "Company", "FKT:employer_id"),
        ("vesk_register_relationship", "Student", "friend", "Person", "JT:friends:src:dst#value@qq"),
        ("vesk_register_relationship", "Student", "tags", "", "JV:tags_student:id:value"),
        ("vesk_register_property", "Student", "school", "school"),
    }
    assert set(rows) - {r for r in rows if r[0] == "vesk_register_concept"} == expected_member_rows
    assert model._schema_dirty is False


@pytest.mark.parametrize(
    "member, concept_name, mapping",
    [
        (Rel("Company", ForeignKey("cid")), "Person", "FKT:cid"),
        (Rel("Company", ForeignKey("cid"), fk_on_source=True), "Person", "FK:cid"),
        (Rel("Person", ForeignKey("boss_id")), "Person", "FK:boss_id"),      # self reference
        (Prop(target="Company", mapped_to=ForeignKey("cid")), "Person", "FK:cid"),
        (Prop("company_id", target="Company"), "Person", "FK:company_id"),   # no mapping
        (Rel("Company", JoinTable("w", "s", "t", False, False), value_type=float, value_column_name="wt"),
         "Person", "JT:w:s:t#wt"),
        (Prop("score", target="Company", mapped_to=JoinTable("w", "s", "t", False, False), target_type=int),
         "Person", "JT:w:s:t#score"),
        (Prop(None, target="Company", mapped_to=JoinTable("w", "s", "t", False, False), target_type=int),
         "Person", "JT:w:s:t#m"),
    ],
)
def test_mapping_strings(proxy, fake_engine, member, concept_name, mapping):
    model = Model(proxy, [Concept(concept_name, properties={"m": member})])
    sync_catalog_to_cpp(model)
    assert [c[4] for c in fake_engine.calls if c[0] == "vesk_register_relationship"] == [mapping]


def test_resolved_bridge_is_written_back(proxy, fake_engine):
    shared = JoinTable("f", "s", "t")
    own = JoinTable("f_sub", "s", "t")
    rel = Rel("Person", shared, concept_bridges={"Sub": own})
    sub = Concept("Sub", properties={"friend": rel})
    model = Model(proxy, [Concept("Other", properties={"friend": rel}), sub])
    sync_catalog_to_cpp(model)
    assert rel.mapped_to is not shared and rel.mapped_to.target_qualified is True
    assert rel._concept_bridges["Sub"] is not own and rel._concept_bridges["Sub"].table_name == "f_sub"
    assert [c[4] for c in fake_engine.calls if c[0] == "vesk_register_relationship"] == [
        "JT:f:s:t@-q", "JT:f_sub:s:t@-q"]


# -- failures -------------------------------------------------------------------------

class Broken:
    """A member whose every attribute read fails."""

    def __getattr__(self, name):
        raise RuntimeError("member exploded")


class BrokenConcept(Concept):
    def get_identity_scheme(self):
        raise RuntimeError("no identity")


def test_failures_are_printed_and_leave_the_model_dirty(proxy, fake_engine, capsys):
    fake_engine.refuse["vesk_register_view"] = {("bad", "SELECT 1"): "view refused"}
    fake_engine.refuse["vesk_register_property"] = {("A", "x", "it's"): "column refused"}
    fake_engine.refuse["vesk_register_constraint"] = {("c1", "SELECT 0"): "constraint refused"}
    fake_engine.refuse["vesk_mark_concept_synthetic"] = {("S",): "no"}

    def extra():
        raise RuntimeError("extra failed")

    model = Model(
        proxy,
        [Concept("A", properties={"x": Prop("it's"), "y": Broken()}), BrokenConcept("B"), Concept("S", cte=True)],
        views={"bad": "SELECT 1"}, constraints={"c1": "SELECT 0"},
    )
    model._extra_catalog_syncs.append(extra)
    sync_catalog_to_cpp(model)
    warnings = [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING: ")]
    expected_prefixes = [
        "WARNING: failed to register property y on A: member exploded",
        "WARNING: failed to register concept B: no identity",
        "WARNING: failed to register vesk_mark_concept_synthetic('S',): ",
        "WARNING: failed to register vesk_register_property('A', 'x', 'it''s'): ",
        "WARNING: failed to re-run extra catalog sync: extra failed",
        "WARNING: failed to re-register constraint c1: ",
    ]
    assert len(warnings) == len(expected_prefixes)  # the failed view prints nothing
    for line, prefix in zip(warnings, expected_prefixes):
        assert line.startswith(prefix)
    assert getattr(model, "_schema_dirty", True) is True and not hasattr(model, "_catalog_synced_epoch")


def test_failed_view_alone_keeps_model_dirty_silently(proxy, fake_engine, capsys):
    fake_engine.refuse["vesk_register_view"] = {("v", "SELECT 1"): "refused"}
    model = Model(proxy, views={"v": "SELECT 1"})
    sync_catalog_to_cpp(model)
    assert capsys.readouterr().out == ""
    assert getattr(model, "_schema_dirty", True) is True


def test_failing_catalog_clear_is_ignored(capsys):
    con = duckdb.connect()  # no engine at all: the clear fails
    model = Model(StubProxy(con))
    sync_catalog_to_cpp(model)
    assert capsys.readouterr().out == ""
    assert model._schema_dirty is False
    assert "_vesk_internal_catalog_clear" not in vars(model.con)


def test_propagating_error_releases_both_locks(proxy):
    model = Model(proxy)

    class ExplodingCache:
        def clear(self):
            raise RuntimeError("cache broke")

    model._plan_cache = ExplodingCache()
    with pytest.raises(RuntimeError, match="cache broke"):
        sync_catalog_to_cpp(model)
    acquired = []

    def take_both_elsewhere():
        statement_lock, db_lock = proxy.statement_lock(), catalog_sync._catalog_lock(model)
        ok = statement_lock.acquire(timeout=5) and db_lock.acquire(timeout=5)
        acquired.append(ok)
        if ok:
            db_lock.release()
            statement_lock.release()

    t = threading.Thread(target=take_both_elsewhere)
    t.start()
    t.join()
    assert acquired == [True]


def test_datalog_rules_are_synced_after_the_clear(proxy, monkeypatch):
    import types as _types

    seen = []
    module = _types.ModuleType("veldra_duckdb.compiler.datalog_catalog_sync")
    module.sync_datalog_rules = lambda model: seen.append(list(proxy.statements))
    monkeypatch.setitem(sys.modules, "veldra_duckdb.compiler.datalog_catalog_sync", module)
    model = Model(proxy)
    sync_catalog_to_cpp(model)
    assert seen == []
    model.datalog_rules.append("rule")
    sync_catalog_to_cpp(model, force=True)
    assert seen and seen[0][-1] == "SELECT vesk_clear_catalog();"


# -- resync locks ------------------------------------------------------------------------

class PragmaConnection:
    def __init__(self, rows=None, error=None):
        self.rows, self.error, self.count = rows, error, 0

    def execute(self, sql, *args):
        self.count += 1
        if self.error:
            raise self.error

        class Result:
            def fetchall(inner):
                return self.rows
        return Result()


def test_database_key_selects_a_shared_lock():
    rows = [(0, "memory", None), (1, "aux", "/tmp/aux.db")]
    a, b = Model(PragmaConnection(rows)), Model(PragmaConnection(list(reversed(rows))))
    other = Model(PragmaConnection([(0, "memory", "")]))
    assert catalog_sync._catalog_lock(a) is catalog_sync._catalog_lock(b)
    assert catalog_sync._catalog_lock(a) is not catalog_sync._catalog_lock(other)
    assert catalog_sync._database_key(Model(PragmaConnection([(0, "memory", None)]))) != other._vesk_database_key
    assert a.con.count == 1  # computed once


@pytest.mark.parametrize("con", [None, PragmaConnection(error=RuntimeError("no pragma"))])
def test_failed_database_key_uses_the_fallback_lock_for_good(con):
    model = Model(con)
    assert catalog_sync._catalog_lock(model) is catalog_sync._CATALOG_RESYNC_LOCK
    assert model._vesk_database_key == ""
    assert catalog_sync._catalog_lock(model) is catalog_sync._CATALOG_RESYNC_LOCK
    assert con is None or con.count == 1


def test_raw_connection_gets_no_statement_lock_and_keeps_its_key(tmp_path):
    con = duckdb.connect()
    model = Model(con)
    with catalog_sync._connection_lock(model):
        pass
    key = catalog_sync._database_key(model)
    assert "memory" in key
    con.execute(f"ATTACH '{tmp_path / 'late.db'}' AS late")
    assert catalog_sync._database_key(model) == key


# -- foreign-key retry ---------------------------------------------------------------------

ORPHAN = {"params": ("child", "pid", "parent", "id"), "error": "pid does not reference parent"}
STRUCTURAL = {"params": ("child", "cid", "combo", "id"), "error": "referenced column is not unique"}


@pytest.mark.parametrize(
    "record, parents_loaded, expected",
    [
        ([ORPHAN], True, None),
        ([ORPHAN], False, [ORPHAN["params"]]),
        ([STRUCTURAL, ORPHAN], True, [STRUCTURAL["params"]]),
        ([STRUCTURAL, ORPHAN], False, [STRUCTURAL["params"], ORPHAN["params"]]),
    ],
)
def test_retry_of_refused_foreign_keys(engine_con, fake_engine, record, parents_loaded, expected):
    if not parents_loaded:
        fake_engine.refuse["vesk_register_fk"] = {ORPHAN["params"]: "still does not reference parent"}
    proxy = StubProxy(engine_con)
    model = Model(proxy)
    model._fk_registration_failures = [dict(r) for r in record]
    sync_catalog_to_cpp(model)
    retried = [s for s in proxy.statements if "vesk_register_fk" in s]
    assert len(retried) == 1  # the structural refusal is never asked again
    if expected is None:
        assert not hasattr(model, "_fk_registration_failures")
    else:
        assert [r["params"] for r in model._fk_registration_failures] == expected
    if not parents_loaded:
        assert "still does not reference" in model._fk_registration_failures[-1]["error"]
    assert model._schema_dirty is False  # a refused key is not a failed resync


def test_no_record_issues_nothing(engine_con):
    spy = StubProxy(engine_con)
    model = Model(spy)
    model._fk_registration_failures = []
    catalog_sync._retry_recorded_fk_failures(model)
    assert spy.statements == []
    assert model._fk_registration_failures == []


# -- query-made concepts -------------------------------------------------------------------

def test_cte_concept_registers_directly(engine_con, fake_engine):
    model = Model(engine_con)
    model._schema_dirty = False
    cte = Concept("Q_1", table="q_1")
    catalog_sync.register_cte_concept(model, cte, {"a": Prop("col_a"), "b": Prop("col_b")})
    assert fake_engine.calls == [
        ("vesk_register_concept", "Q_1", "q_1", "id", ""),
        ("vesk_mark_concept_synthetic", "Q_1"),
        ("vesk_register_property", "Q_1", "a", "col_a"),
        ("vesk_register_property", "Q_1", "b", "col_b"),
    ]
    assert model._schema_dirty is False


def test_cte_concept_without_engine_returns_quietly():
    spy = StubProxy(duckdb.connect())
    catalog_sync.register_cte_concept(Model(spy), Concept("Q"), {"a": Prop("a")})
    assert len(spy.statements) == 1
