"""One define that creates entities from a frame and states members of them: every shape of member call beside the
creation writes the frame's values (checked against the frame's own rows), and a shape a load cannot write is
refused in words with nothing written: a frame given to `new` by position names no field, and a value computed from
the frame's columns is no column of it. A member value stated on a creation, `Emp.new(...).salary(...)`, creates the
entity with it, from a frame or a literal."""

import random

import pandas as pd
import pytest

from veldra_duckdb.types import Integer, String


def _staff(model):
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.name = model.Property(f"{emp} has {String:name}")
    emp.salary = model.Property(f"{emp} has {Integer:salary}")
    return emp


def _frame(seed):
    rng = random.Random(seed)
    keys = rng.sample(range(1, 40), 5)
    return pd.DataFrame({"id": keys, "name": [rng.choice(["a", "b", None]) for _ in keys],
                         "salary": pd.array([rng.choice([None, rng.randint(0, 99)]) for _ in keys], dtype="Int64")})


def _created(emp, r):
    return emp.new(id=r.id, name=r.name)


def _created_with_its_stated_value(emp, r):
    creation = _created(emp, r)
    return [creation, creation.salary(r.salary)]


# name -> the define's items over (Emp, the frame's rows).
WRITTEN = {
    "member call on a lookup": lambda emp, r: [_created(emp, r), emp.lookup(id=r.id).salary(r.salary)],
    "direct call on a lookup": lambda emp, r: [_created(emp, r), emp.salary(emp.lookup(id=r.id), r.salary)],
    "direct call on the concept": lambda emp, r: [_created(emp, r), emp.salary(emp, r.salary)],
    "call on the concept's member": lambda emp, r: [_created(emp, r), emp.salary(r.salary)],
    "direct call on a creation": lambda emp, r: [_created(emp, r), emp.salary(emp.new(id=r.id), r.salary)],
    "value stated on the creation": lambda emp, r: [_created(emp, r).salary(r.salary)],
    "creation and its stated value": _created_with_its_stated_value,
}


@pytest.mark.parametrize("shape", list(WRITTEN))
@pytest.mark.parametrize("seed", range(2))
def test_member_calls_beside_a_frame_creation_write_the_frame(model, seed, shape):
    frame = _frame(seed)
    emp = _staff(model)
    model.define(*WRITTEN[shape](emp, model.data(frame)))
    model.flush_pending_rules()
    stored = sorted(model.con.execute("SELECT id, name, salary FROM emp").fetchall())
    assert stored == sorted((int(k), None if pd.isna(n) else n, None if pd.isna(s) else int(s))
                            for k, n, s in frame[["id", "name", "salary"]].itertuples(index=False))


REFUSED = {
    "frame given to new by position": (lambda emp, r: [emp.new(r), emp.lookup(id=r.id).salary(r.salary)],
                                       TypeError, r"Emp\.new\(\.\.\.\) takes its fields by name"),
    "frame alone by position": (lambda emp, r: [emp.new(r)], TypeError, r"names no field, so nothing was created"),
    "value computed from the frame": (lambda emp, r: [_created(emp, r), emp.lookup(id=r.id).salary(r.salary + 1)],
                                      ValueError, r"which a load from a frame cannot write"),
    "the frame as a value": (lambda emp, r: [_created(emp, r), emp.salary(emp.lookup(id=r.id), r)],
                             ValueError, r"which a load from a frame cannot write"),
}


@pytest.mark.parametrize("shape", list(REFUSED))
def test_shapes_a_load_cannot_write_are_refused_in_words(model, shape):
    build, error, message = REFUSED[shape]
    emp = _staff(model)
    model.define(emp.new(id=100, name="kept", salary=1))
    rows = model.data(_frame(0))
    with pytest.raises(error, match=message):
        model.define(*build(emp, rows))
        model.flush_pending_rules()
    model.flush_pending_rules("skip")
    assert model.con.execute("SELECT id, name, salary FROM emp").fetchall() == [(100, "kept", 1)]


def test_a_literal_value_stated_on_a_creation_creates_the_entity_with_it(model):
    emp = _staff(model)
    model.define(emp.new(id=1, name="a").salary(5), emp.new(id=2).name("b"))
    assert sorted(model.con.execute("SELECT id, name, salary FROM emp").fetchall()) == [(1, "a", 5), (2, "b", None)]
