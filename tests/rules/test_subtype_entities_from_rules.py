"""An entity a rule creates through a subtype is an entity of its parents too: queries over Emp see the Managers and
Bosses the rules make from candidates, whatever road declared the rule (where(...).define, model.define(...).where,
define_facts). Those parent rows are the rules' own: they go when the rules stop deriving the entity, unless the user
stated the parent's entity, and go with remove_rule; a rolled-back removal brings them back. Checked against the
entities worked out here from the same random data after random writes."""

import random

import pytest

from veldra_duckdb import where
from veldra_duckdb.types import Integer, String


def _staff(model):
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.name = model.Property(f"{emp} has {String:name}")
    cand = model.Concept("Cand", identify_by={"cid": Integer})
    cand.rank = model.Property(f"{cand} has {Integer:rank}")
    mgr = model.Concept("Manager", extends=[emp])
    boss = model.Concept("Boss", extends=[mgr])
    return emp, cand, mgr, boss


def _promote_by_query(model, cand, mgr, boss):
    c, d = cand.ref(), cand.ref()
    where(c.rank < 3).define(mgr.new(id=c.cid))
    where(d.rank < 1).define(boss.new(id=d.cid))


def _promote_by_model_define(model, cand, mgr, boss):
    c, d = cand.ref(), cand.ref()
    model.define(mgr.new(id=c.cid)).where(c.rank < 3)
    model.define(boss.new(id=d.cid)).where(d.rank < 1)


ROADS = {"where().define": _promote_by_query, "model.define().where": _promote_by_model_define}


class Kept:
    """Candidates' ranks and the Emp rows the user stated (key -> name), kept apart from the library."""

    def __init__(self):
        self.ranks, self.stated = {}, {}

    def expected(self):
        bosses = {k for k, rank in self.ranks.items() if rank is not None and rank < 1}
        managers = {k for k, rank in self.ranks.items() if rank is not None and rank < 3}
        emps = {k: self.stated.get(k) for k in set(self.stated) | managers}
        return {"emp": sorted(emps), "manager": sorted(managers), "boss": sorted(bosses),
                "emp rows": sorted(emps.items(), key=repr)}


def _found(model, emp, mgr, boss):
    def keys(concept):
        x = concept.ref()
        return sorted(int(k) for k in where(x).select(x.id).to_df()["id"])

    return {"emp": keys(emp), "manager": keys(mgr), "boss": keys(boss),
            "emp rows": sorted(model.con.execute("SELECT id, name FROM emp").fetchall(), key=repr)}


def _write(rng, model, kept):
    """One random write of the candidates or the stated Emp rows."""
    k = rng.randint(1, 8)
    choice = rng.randrange(4)
    if choice == 0:
        kept.ranks[k] = rng.choice([None, 0, 1, 2, 3, 5])
        model.con.execute("INSERT OR REPLACE INTO cand VALUES (?, ?)", [k, kept.ranks[k]])
    elif choice == 1:
        kept.ranks.pop(k, None)
        model.con.execute("DELETE FROM cand WHERE cid = ?", [k])
    elif choice == 2 and k not in kept.stated:
        kept.stated[k] = rng.choice(["a", "b"])
        model.con.execute("INSERT OR REPLACE INTO emp VALUES (?, ?)", [k, kept.stated[k]])
    elif choice == 3 and k in kept.stated:
        # A stated row the rules also derive stays as the rules' row, with no name.
        name = kept.stated.pop(k)
        model.con.execute("DELETE FROM emp WHERE id = ? AND name = ?", [k, name])


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("seed", range(3))
def test_rule_made_subtype_entities_are_parent_entities(model, seed, road, bridged):
    model.enable_fivm_bridge = bridged
    rng = random.Random(seed)
    emp, cand, mgr, boss = _staff(model)
    kept = Kept()
    kept.ranks = {k: rng.choice([None, 0, 1, 2, 5]) for k in range(1, 7)}
    kept.stated = {k: rng.choice(["a", "b"]) for k in rng.sample(range(1, 9), 3)}
    model.define(*[cand.new(cid=k, rank=r) if r is not None else cand.new(cid=k) for k, r in kept.ranks.items()],
                 *[emp.new(id=k, name=name) for k, name in kept.stated.items()])
    ROADS[road](model, cand, mgr, boss)
    assert _found(model, emp, mgr, boss) == kept.expected()
    for _ in range(8):
        _write(rng, model, kept)
        assert _found(model, emp, mgr, boss) == kept.expected()


def _fixture(model):
    emp, cand, mgr, boss = _staff(model)
    model.define(cand.new(cid=1, rank=0), cand.new(cid=2, rank=2), cand.new(cid=3, rank=5), emp.new(id=3, name="s"))
    return emp, cand, mgr, boss


def test_a_fact_stated_through_a_subtype_gives_its_parent_the_entity(model):
    emp, cand, mgr, boss = _fixture(model)
    model.define_facts(boss.new(id=9))
    assert _found(model, emp, mgr, boss)["emp"] == [3, 9]
    assert _found(model, emp, mgr, boss)["manager"] == [9]


@pytest.mark.parametrize("ending", ["ROLLBACK", "COMMIT"])
def test_removing_the_rule_takes_the_parent_rows_it_gave(model, ending):
    emp, cand, mgr, boss = _fixture(model)
    _promote_by_query(model, cand, mgr, boss)
    promoted = {"emp": [1, 2, 3], "manager": [1, 2], "boss": [1], "emp rows": [(1, None), (2, None), (3, "s")]}
    assert _found(model, emp, mgr, boss) == promoted
    managers_rule = model.datalog_rules[0]
    model.con.execute("BEGIN")
    model.remove_rule(managers_rule)
    inside = {"emp": [1, 3], "manager": [1], "boss": [1], "emp rows": [(1, None), (3, "s")]}
    assert _found(model, emp, mgr, boss) == inside
    model.con.execute(ending)
    assert _found(model, emp, mgr, boss) == (promoted if ending == "ROLLBACK" else inside)


def test_a_body_over_the_parent_adds_no_rule(model):
    emp, cand, mgr, boss = _fixture(model)
    e = emp.ref()
    where(e.name == "s").define(mgr.new(id=e.id))
    assert len(model.datalog_rules) == 1
    assert _found(model, emp, mgr, boss)["manager"] == [3]
