"""Small models for the split tests: departments with employees and projects, and scored items."""

import pytest

from veldra_duckdb.types import Integer, String


@pytest.fixture
def declared(monkeypatch):
    """A model declared without the engine: enough for the shape tests, which run no query."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    return _company(Model(require_extension=False))


def _company(m):
    dept = m.Concept("Dept", identify_by={"did": Integer})
    dept.dname = m.Property(f"{dept} has {String:dname}")
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.dept_id = m.Property(f"{emp} has {Integer:dept_id}")
    emp.salary = m.Property(f"{emp} has {Integer:salary}")
    proj = m.Concept("Proj", identify_by={"pid": Integer})
    proj.dept_id = m.Property(f"{proj} has {Integer:dept_id}")
    proj.budget = m.Property(f"{proj} has {Integer:budget}")
    item = m.Concept("Item", identify_by={"id": Integer})
    item.name = m.Property(f"{item} has {String:name}")
    item.score = m.Property(f"{item} has {Integer:score}")
    item.category = m.Property(f"{item} has {String:category}")
    return m, dept, emp, proj, item


@pytest.fixture
def company(monkeypatch):
    """The same model on the engine, with rows."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    m, dept, emp, proj, item = _company(m)
    run = m.con.execute
    run("INSERT INTO dept (did, dname) VALUES (1, 'R&D'), (2, 'Sales'), (3, 'Ops')")
    run("INSERT INTO emp (eid, dept_id, salary) VALUES (1, 1, 100), (2, 1, 200), (3, 2, 50)")
    run("INSERT INTO proj (pid, dept_id, budget) VALUES (1, 1, 10), (2, 2, 20), (3, 2, 30), (4, 3, 5)")
    run("INSERT INTO item (id, name, score, category) VALUES (1, 'a1', 9, 'a'), (2, 'a2', 8, 'a'), "
        "(3, 'b1', 7, 'b'), (4, 'c1', 50, 'c'), (5, 'c2', 50, 'c'), (6, 'd1', 40, 'd'), (7, 'd2', 40, 'd'), "
        "(8, 'e1', 30, 'e'), (9, 'f1', 20, 'f')")
    return m, dept, emp, proj, item


@pytest.fixture(params=[(seed, optimiser) for seed in range(3) for optimiser in (True, False)],
                ids=lambda p: f"seed{p[0]}-join-optimiser-{'on' if p[1] else 'off'}")
def departments(request, monkeypatch):
    """Departments with employees and projects (keys and values missing at random), unrelated sites, and a random
    generator of a fixed seed; the engine's join optimiser on or off."""
    import random

    from split_support import insert_employee, insert_project
    from veldra_duckdb import ForeignKey
    from veldra_duckdb.model import Model

    seed, optimiser = request.param
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    m.con.execute(f"SET enable_vesk_join = {str(optimiser).lower()}")
    rng = random.Random(seed)
    dept = m.Concept("Dept", identify_by={"did": Integer})
    dept.region = m.Property(f"{dept} has {String:region}")
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.salary = m.Property(f"{emp} has {Integer:salary}")
    emp.level = m.Property(f"{emp} has {Integer:level}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    proj = m.Concept("Proj", identify_by={"pid": Integer})
    proj.budget = m.Property(f"{proj} has {Integer:budget}")
    proj.level = m.Property(f"{proj} has {Integer:level}")
    proj.dept = m.Property(f"{proj} belongs to {dept}", mapped_to=ForeignKey("dept_id"))
    site = m.Concept("Site", identify_by={"sid": Integer})
    site.x = m.Property(f"{site} has {Integer:x}")
    m.con.executemany("INSERT INTO dept (did, region) VALUES (?, ?)",
                      [(i, rng.choice([None, "n", "s"])) for i in range(1, 7)])
    for i in range(1, 13):
        insert_employee(m, rng, i)
    for i in range(1, 11):
        insert_project(m, rng, i)
    m.con.executemany("INSERT INTO site (sid, x) VALUES (?, ?)", [(i, rng.choice([None, 2, 7])) for i in range(1, 4)])
    return m, rng, dept, emp, proj, site

