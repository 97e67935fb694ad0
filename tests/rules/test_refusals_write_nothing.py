"""An evaluation refused for two values of one member writes no value of it, also when its rules read a member a
define without conditions gives (a sum per department): random departments against a fixpoint computed here, which
either gives each department one level or finds the two values the evaluation must refuse."""

import random
import warnings

import pandas as pd
import pytest

from veldra_duckdb import where
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Integer


def _levels(parents, totals, bound):
    """{dept: level}, or None when some department is given two levels."""
    levels: dict = {1: {0}}
    for _ in range(len(parents) + 2):
        grown = {1: {0}}
        for dept, parent in parents.items():
            if totals.get(dept, 0) > bound and parent in levels:
                grown.setdefault(dept, set()).update(v + 2 for v in levels[parent])
        if any(len(values) > 1 for values in grown.values()):
            return None
        if grown == levels:
            break
        levels = grown
    return {dept: next(iter(values)) for dept, values in levels.items()}


@pytest.mark.parametrize("seed", range(8))
def test_a_refused_evaluation_leaves_the_member_unwritten(model, seed):
    rng = random.Random(seed)
    dept = model.Concept("Dept", identify_by={"id": Integer})
    emp = model.Concept("Emp", identify_by={"eid": Integer})
    dept.parent = model.Property(f"{dept} has parent {dept:parent}")
    dept.lvl = model.Property(f"{dept} has {Integer:lvl}")
    dept.tot = model.Property(f"{dept} has {Integer:tot}")
    emp.dept = model.Property(f"{emp} works in {dept:dept}")
    emp.sal = model.Property(f"{emp} has {Integer:sal}")
    keys = list(range(1, rng.randint(3, 6)))
    parents = {k: rng.choice(keys) for k in keys}
    if seed % 2 == 0:
        parents[1] = 1  # its own parent: a second level for the first department once its total is over the bound
    model.define(*[dept.new(id=k) for k in keys])
    model.define(*[dept.new(id=k, parent=dept.new(id=p)) for k, p in parents.items()])
    staff = [(i, rng.choice(keys), rng.randint(1, 3)) for i in range(rng.randint(2, 8))]
    model.define(*[emp.new(eid=i, dept=dept.new(id=d), sal=s) for i, d, s in staff])
    totals = {}
    for _, d, s in staff:
        totals[d] = totals.get(d, 0) + s
    e = emp.ref()
    model.define(dept.tot(agg.sum(e.sal).per(dept).where(e.dept == dept)))
    d, p = dept.ref(), dept.ref()
    model.where(d.id == 1).define(d.lvl(0))
    model.where(d.parent == p, d.tot > 2).define(d.lvl(p.lvl + 2))
    expected = _levels(parents, totals, 2)
    if expected is None:
        with pytest.raises(RuntimeError, match="two values of 'Dept.lvl'"):
            where(d.id > 0).select(d.id, d.lvl).to_df()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            stored = model.con.execute("SELECT id, lvl FROM dept WHERE lvl IS NOT NULL").fetchall()
        assert stored == [], (parents, totals)
    else:
        frame = where(d.id > 0).select(d.id, d.lvl).to_df()
        got = {int(k): int(v) for k, v in zip(frame["id"], frame["lvl"]) if not pd.isna(v)}
        assert got == expected, (parents, totals)


def test_the_seeds_refuse_some_programs_and_evaluate_others():
    # The table above is worth running only while it holds both outcomes.
    outcomes = set()
    for seed in range(8):
        rng = random.Random(seed)
        keys = list(range(1, rng.randint(3, 6)))
        parents = {k: rng.choice(keys) for k in keys}
        if seed % 2 == 0:
            parents[1] = 1
        staff = [(i, rng.choice(keys), rng.randint(1, 3)) for i in range(rng.randint(2, 8))]
        totals: dict = {}
        for _, d, s in staff:
            totals[d] = totals.get(d, 0) + s
        outcomes.add(_levels(parents, totals, 2) is None)
    assert outcomes == {True, False}
