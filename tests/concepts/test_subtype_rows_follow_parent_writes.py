"""A subtype's entities are its parents' entities after every write of either table, whatever its road: an entity
whose parent row goes (DELETE, TRUNCATE, MERGE ... DELETE, an UPDATE of its key) is no longer of the subtypes below,
and a subtype row written for a key its parent lacks gives the parent that entity. Checked against the rows kept
here, and against DuckDB's own joins of the raw tables, after random writes in and out of transactions, rolled back
too, through the connection, its cursors, `sql`, `executemany` and appends."""

import itertools
import random

import duckdb
import pandas as pd
import pytest

from veldra_duckdb import select, where
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.std.aggregates import count
from veldra_duckdb.types import Integer, String


@pytest.fixture
def staff(model):
    """Emp and Worker (one key each), Manager extends Emp, Boss extends Manager, Lead extends both roots."""
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.name = model.Property(f"{emp} has {String:name}")
    worker = model.Concept("Worker", identify_by={"id": Integer})
    mgr = model.Concept("Manager", extends=[emp])
    mgr.level = model.Property(f"{mgr} has {Integer:level}")
    boss = model.Concept("Boss", extends=[mgr])
    lead = model.Concept("Lead", extends=[emp, worker])
    return {"emp": emp, "worker": worker, "manager": mgr, "boss": boss, "lead": lead}


class Kept:
    """The entities the writes leave, kept apart from the library."""

    def __init__(self):
        self.emp, self.manager, self.worker, self.boss, self.lead = {}, {}, set(), set(), set()

    def copy(self):
        other = Kept()
        other.emp, other.manager = dict(self.emp), dict(self.manager)
        other.worker, other.boss, other.lead = set(self.worker), set(self.boss), set(self.lead)
        return other

    def gone(self):
        """Entities whose parent row went are no longer of the subtypes below it."""
        self.manager = {k: v for k, v in self.manager.items() if k in self.emp}
        self.boss = {k for k in self.boss if k in self.manager}
        self.lead = {k for k in self.lead if k in self.emp and k in self.worker}

    def add_emp(self, k, name=None):
        self.emp.setdefault(k, name)

    def add_manager(self, k, level=None):
        if k not in self.manager:
            self.manager[k] = level
            self.add_emp(k)

    def add_boss(self, k):
        self.boss.add(k)
        self.add_manager(k)

    def add_lead(self, k):
        self.lead.add(k)
        self.add_emp(k)
        self.worker.add(k)


def _writes(rng, kept, fresh):
    """(SQL with `?` parameters, parameters, what it does to `kept`) of one random write."""
    k = rng.randint(1, 6)
    name = rng.choice(["a", "b", None])

    def delete_emp(s):
        s.emp.pop(k, None)
        s.gone()

    def delete_emp_above(s):
        s.emp = {key: v for key, v in s.emp.items() if not key > k}
        s.gone()

    new = next(fresh)

    def move_emp(s):
        if k in s.emp:
            s.emp[new] = s.emp.pop(k)
        s.gone()

    def move_manager(s):
        if k in s.manager:
            s.manager[new] = s.manager.pop(k)
            s.add_emp(new)
        s.gone()

    def delete_manager(s):
        s.manager.pop(k, None)
        s.gone()

    def delete_worker(s):
        s.worker.discard(k)
        s.gone()

    def truncate_manager(s):
        s.manager = {}
        s.gone()

    def rename(s):
        if k in s.emp:
            s.emp[k] = name

    level = rng.randint(1, 3)
    choices = [
        ("INSERT OR IGNORE INTO emp VALUES (?, ?)", [k, name], lambda s: s.add_emp(k, name)),
        ("INSERT OR IGNORE INTO worker VALUES (?)", [k], lambda s: s.worker.add(k)),
        ("INSERT OR IGNORE INTO manager VALUES (?, ?)", [k, level], lambda s: s.add_manager(k, level)),
        ("INSERT OR IGNORE INTO boss VALUES (?)", [k], lambda s: s.add_boss(k)),
        ("INSERT OR IGNORE INTO lead VALUES (?)", [k], lambda s: s.add_lead(k)),
        ("DELETE FROM emp WHERE id = ?", [k], delete_emp),
        ("DELETE FROM emp WHERE id > ?", [k], delete_emp_above),
        ("DELETE FROM manager WHERE id = ?", [k], delete_manager),
        ("DELETE FROM worker WHERE id = ?", [k], delete_worker),
        ("UPDATE emp SET name = ? WHERE id = ?", [name, k], rename),
        ("MERGE INTO emp USING (SELECT ? AS id) AS s ON emp.id = s.id WHEN MATCHED THEN DELETE", [k], delete_emp),
        ("TRUNCATE manager", [], truncate_manager),
    ]
    if rng.random() < 0.3:
        choices.append(("UPDATE emp SET id = ? WHERE id = ?", [new, k], move_emp))
        choices.append(("UPDATE manager SET id = ? WHERE id = ?", [new, k], move_manager))
    return rng.choice(choices)


def _run(model, road, sql, params):
    if road == "execute":
        model.con.execute(sql, params)
    elif road == "executemany":
        model.con.executemany(sql, [params])
    elif road == "sql":
        model.con.sql(sql, params=params)
    else:
        with model.con.cursor() as cursor:
            cursor.execute(sql, params)


def _raw(model, sql):
    return sorted(tuple(row) for row in model.con.execute(sql).fetchall())


def _ids(frame, column="id"):
    return sorted(int(v) for v in frame[column].tolist())


def _check(model, staff, kept):
    emp, mgr, boss, lead = staff["emp"], staff["manager"], staff["boss"], staff["lead"]
    managers = sorted(kept.manager)
    # DuckDB's own reading of the tables: every subtype row has its parents' rows.
    assert _raw(model, "SELECT m.id FROM manager m JOIN emp e ON e.id = m.id") == [(k,) for k in managers]
    assert _raw(model, "SELECT id FROM manager") == [(k,) for k in managers]
    assert _raw(model, "SELECT b.id FROM boss b JOIN manager m ON m.id = b.id") == [(k,) for k in sorted(kept.boss)]
    assert _raw(model, "SELECT l.id FROM lead l JOIN emp e ON e.id = l.id JOIN worker w ON w.id = l.id") == \
        [(k,) for k in sorted(kept.lead)]
    assert _raw(model, "SELECT id FROM emp") == [(k,) for k in sorted(kept.emp)]
    # The model's queries of the subtypes.
    assert _ids(select(mgr.id).to_df()) == managers
    assert int(select(count(mgr).alias("n")).to_df()["n"][0]) == len(managers)
    named = select(mgr.id, mgr.name, mgr.level).to_df()
    assert sorted((int(i), None if pd.isna(n) else n, None if pd.isna(v) else int(v))
                  for i, n, v in zip(named["id"], named["name"], named["level"])) == \
        sorted((k, kept.emp[k], kept.manager[k]) for k in managers)
    assert _ids(where(not_(mgr.name == "a")).select(mgr.id).to_df()) == \
        sorted(k for k in managers if kept.emp[k] != "a")
    assert _ids(select(boss.id).to_df()) == sorted(kept.boss)
    assert _ids(select(lead.id).to_df()) == sorted(kept.lead)
    assert _ids(select(emp.id).to_df()) == sorted(kept.emp)


@pytest.mark.parametrize("seed", range(6))
def test_subtype_entities_follow_random_writes_of_their_tables(model, staff, seed):
    rng = random.Random(seed)
    kept, fresh = Kept(), itertools.count(100)  # keys no write has used, for key moves
    for block in range(14):
        mode = rng.choice(["autocommit", "commit", "rollback"])
        before = kept.copy()
        if mode != "autocommit":
            model.con.execute("BEGIN TRANSACTION")
        failed = False
        for _ in range(rng.randint(1, 5)):
            sql, params, apply = _writes(rng, kept, fresh)
            road = rng.choice(["execute", "executemany", "sql"] + (["cursor"] if mode == "autocommit" else []))
            trial = kept.copy()
            try:
                _run(model, road, sql, params)
            except duckdb.ConstraintException:
                # DuckDB refuses a key deleted and written again in one transaction: the transaction is aborted.
                assert mode != "autocommit", (sql, params)
                failed = True
                break
            apply(trial)
            kept = trial
            if mode == "autocommit":
                _check(model, staff, kept)
        if mode != "autocommit":
            if mode == "rollback" or failed:
                model.con.execute("ROLLBACK")
                kept = before
            else:
                _check(model, staff, kept)  # inside the transaction, before its end
                model.con.execute("COMMIT")
        _check(model, staff, kept)


def _seeded(model, staff):
    """Emp 1 ('a'), 2 (no name), 3 ('c'); all three managers, 1 and 3 bosses; 2 a worker and a lead."""
    model.con.execute("INSERT INTO emp VALUES (1, 'a'), (2, NULL), (3, 'c')")
    model.con.execute("INSERT INTO manager VALUES (1, 1), (2, 2), (3, 3)")
    model.con.execute("INSERT INTO boss VALUES (1), (3)")
    model.con.execute("INSERT INTO worker VALUES (2)")
    model.con.execute("INSERT INTO lead VALUES (2)")
    kept = Kept()
    kept.emp, kept.manager, kept.boss, kept.worker, kept.lead = {1: "a", 2: None, 3: "c"}, {1: 1, 2: 2, 3: 3}, \
        {1, 3}, {2}, {2}
    return kept


def _prepared_delete(con):
    con.execute("PREPARE drop_emp AS DELETE FROM emp WHERE id = $1")
    con.execute("EXECUTE drop_emp(1)")


def _cursor_transaction(con, end):
    with con.cursor() as cursor:
        cursor.execute("BEGIN TRANSACTION")
        cursor.execute("DELETE FROM emp WHERE id = 1")
        cursor.execute(end)


def _elsewhere(con):
    """Writes of same-named tables of another database, by their full names and through a cursor that uses it."""
    con.execute("ATTACH ':memory:' AS other")
    con.execute("CREATE TABLE other.main.emp (id BIGINT, name VARCHAR)")
    con.execute("CREATE TABLE other.main.manager (id BIGINT, level BIGINT)")
    con.execute("INSERT INTO other.main.manager VALUES (5, 1)")
    con.execute("DELETE FROM other.main.emp")
    with con.cursor() as cursor:
        cursor.execute("USE other")
        cursor.execute("INSERT INTO manager VALUES (6, 1)")
        cursor.execute("DELETE FROM emp")


def _forget_emp_1(s):
    s.emp.pop(1)
    s.gone()


def _add_boss_7_forget_emp_1(s):
    _forget_emp_1(s)
    s.add_boss(7)


ROADS = [
    ("truncate", lambda con: con.execute("TRUNCATE emp"), lambda s: (s.emp.clear(), s.gone())),
    ("prepared statement", _prepared_delete, _forget_emp_1),
    ("script", lambda con: con.execute("DELETE FROM emp WHERE id = 1; INSERT INTO boss VALUES (7)"),
     _add_boss_7_forget_emp_1),
    ("script through sql", lambda con: con.sql("DELETE FROM emp WHERE id = 1; INSERT INTO boss VALUES (7)"),
     _add_boss_7_forget_emp_1),
    ("append", lambda con: con.append("boss", pd.DataFrame({"id": [7]})), lambda s: s.add_boss(7)),
    ("relation insert", lambda con: con.sql("SELECT 8 AS id, 2 AS level").insert_into("manager"),
     lambda s: s.add_manager(8, 2)),
    ("cursor transaction committed", lambda con: _cursor_transaction(con, "COMMIT"), _forget_emp_1),
    ("cursor transaction rolled back", lambda con: _cursor_transaction(con, "ROLLBACK"), lambda s: None),
    ("another database's tables", _elsewhere, lambda s: None),
    ("worker deleted", lambda con: con.execute("DELETE FROM worker"), lambda s: (s.worker.clear(), s.gone())),
]


@pytest.mark.parametrize("write, expect", [(w, e) for _, w, e in ROADS], ids=[name for name, _, _ in ROADS])
def test_each_road_of_a_write_keeps_subtype_entities_their_parents(model, staff, write, expect):
    kept = _seeded(model, staff)
    write(model.con)
    expect(kept)
    _check(model, staff, kept)


def test_a_deleted_parent_row_takes_the_entity_out_of_every_subtype_query(model, staff):
    _seeded(model, staff)
    mgr = staff["manager"]
    model.con.execute("DELETE FROM emp WHERE id = 1")
    assert _ids(select(mgr.id).to_df()) == [2, 3]
    assert int(select(count(mgr).alias("n")).to_df()["n"][0]) == 2
    assert _ids(where(not_(mgr.name == "a")).select(mgr.id).to_df()) == [2, 3]


def test_a_script_that_ends_a_transaction_among_its_writes_is_refused_before_it_runs(model, staff):
    kept = _seeded(model, staff)
    with pytest.raises(ValueError, match=r"opens or ends a transaction among its statements .* nothing was run"):
        model.con.sql("BEGIN TRANSACTION; DELETE FROM emp WHERE id = 1; COMMIT")
    _check(model, staff, kept)


@pytest.mark.parametrize("in_transaction", [False, True], ids=["alone", "in a transaction"])
def test_a_parent_row_that_cannot_be_added_refuses_the_subtype_write_whole(model, staff, in_transaction):
    kept = _seeded(model, staff)
    model.con.execute("DELETE FROM emp WHERE id = 2")
    kept.emp.pop(2)
    kept.gone()
    model.con.execute("ALTER TABLE emp ALTER COLUMN name SET NOT NULL")  # an emp row of a key alone is refused
    if in_transaction:
        model.con.execute("BEGIN TRANSACTION")
    with pytest.raises(duckdb.ConstraintException, match=r"adding to 'emp' the Emp rows .* NOT NULL"):
        model.con.execute("INSERT INTO manager VALUES (4, 1), (9, 1)")
    if in_transaction:
        model.con.execute("ROLLBACK")
    _check(model, staff, kept)


def test_membership_a_rule_derives_goes_with_the_parent_row_and_comes_back_on_roll_back(model, staff):
    emp, mgr = staff["emp"], staff["manager"]
    model.con.execute("INSERT INTO emp VALUES (1, 'a'), (2, 'a'), (3, 'c')")
    e = emp.ref()
    model.where(e.name == "a").define(mgr(e))
    assert _ids(select(mgr.id).to_df()) == [1, 2]
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("DELETE FROM emp WHERE id = 1")
    assert _ids(select(mgr.id).to_df()) == [2]
    assert _raw(model, "SELECT id FROM manager") == [(2,)]
    model.con.execute("ROLLBACK")
    assert _ids(select(mgr.id).to_df()) == [1, 2]
    model.con.execute("UPDATE emp SET id = 5 WHERE id = 2")
    assert _ids(select(mgr.id).to_df()) == [1, 5]
    assert _raw(model, "SELECT m.id FROM manager m JOIN emp USING (id)") == [(1,), (5,)]


def test_an_entity_rules_create_of_a_subtype_keeps_its_stated_values_across_writes_of_the_parent(model, staff):
    boss = staff["boss"]
    boss.note = model.Property(f"{boss} has {String:note}")
    source = model.Concept("Source", identify_by={"sid": Integer})
    s = source.ref()
    model.where(s.sid > 0).define(boss.new(id=s.sid))
    model.con.execute("INSERT INTO source VALUES (5), (6)")
    assert _ids(select(boss.id).to_df()) == [5, 6]
    model.con.execute("INSERT INTO emp VALUES (1, 'a')")
    model.con.execute("UPDATE boss SET note = 'kept' WHERE id = 5")
    model.con.execute("DELETE FROM emp WHERE id = 1")
    model.con.execute("DELETE FROM manager")
    assert _ids(select(boss.id).to_df()) == [5, 6]
    assert _raw(model, "SELECT id, note FROM boss WHERE id = 5") == [(5, "kept")]
    model.con.execute("DELETE FROM source WHERE sid = 6")
    assert _ids(select(boss.id).to_df()) == [5]
