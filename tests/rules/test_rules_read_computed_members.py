"""Rules that read a member given by a define without conditions see its value on the current data after every
write (no lag of one evaluation), and a refused evaluation over such a member writes nothing; checked against a plain
evaluation written here after random writes."""

import random

import pytest

from veldra_duckdb.types import Integer


def _expected(ages):
    y0 = {k: None if a is None else a - 5 for k, a in ages.items()}
    y1 = {k: (v * 2 if v is not None and v > 0 else None) for k, v in y0.items()}
    return y0, y1


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_rule_over_a_computed_member_follows_every_write(model, seed):
    rng = random.Random(seed)
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.age = model.Property(f"{emp} has {Integer:age}")
    emp.y0 = model.Property(f"{emp} has {Integer:y0}")
    emp.y1 = model.Property(f"{emp} has {Integer:y1}")
    ages = {1: 30}
    model.define(emp.new(id=1, age=30))
    model.define(emp.y0(emp.age - 5))
    model.where(emp.y0 > 0).define(emp.y1(emp.y0 * 2))
    for step in range(8):
        key = rng.randrange(1, 6)
        age = rng.choice([None, 3, 5, 20, 41])
        if key in ages:
            model.con.execute("UPDATE emp SET age = ? WHERE id = ?", [age, key])
        elif rng.random() < 0.5:
            model.con.execute("INSERT INTO emp (id, age) VALUES (?, ?)", [key, age])
        else:
            model.define(emp.new(id=key, age=age))
        ages[key] = age
        y0, y1 = _expected(ages)
        got = {k: (a, b) for k, a, b in model.con.execute("SELECT id, y0, y1 FROM emp").fetchall()}
        assert got == {k: (y0[k], y1[k]) for k in ages}, f"after write {step}"


def test_a_refused_evaluation_over_a_computed_member_writes_nothing(model):
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.age = model.Property(f"{emp} has {Integer:age}")
    emp.boss = model.Property(f"{emp} has {Integer:boss}")
    emp.y0 = model.Property(f"{emp} has {Integer:y0}")
    emp.lvl = model.Property(f"{emp} has {Integer:lvl}")
    model.define(emp.new(id=1, age=30), emp.new(id=2, age=40, boss=1), emp.new(id=3, age=50, boss=2))
    model.define(emp.y0(emp.age - 5))
    a, b = emp.ref(), emp.ref()
    model.where(a.id == 1).define(a.lvl(a.y0))
    model.where(a.id == 2).define(a.lvl(a.y0))
    model.where(b.boss == a.id).define(b.lvl(a.lvl + 1))
    with pytest.raises(ValueError, match="two values of 'Emp.lvl'"):
        model.flush_and_evaluate()
    assert model.con.execute("SELECT count(lvl) FROM emp").fetchone() == (0,)
