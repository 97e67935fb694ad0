"""A small real model, and a stand-in for the parts of the query road that other modules provide.

`road` replaces the serializer, the passes and the engine's compile functions: the stand-in serializer writes a
short text from a query (aliases included, so the plan-cache key's canonical names show), and every engine
statement is answered by plain SQL that the test chooses, while a spy records every statement the model runs.
"""

import re
import sys
import types

import duckdb
import pytest

from query_road_support import fake_serialize
from shop_schema import declare_shop
from veldra_duckdb import JoinTable
from veldra_duckdb.types import Integer, String

_SCAN = re.compile(r'SELECT \* FROM "vesk_query_[^"]*"')


@pytest.fixture
def model(monkeypatch):
    """People with a name and an age, and their companies."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model(require_extension=False)
    person = m.Concept("Person", identify_by={"id": Integer})
    person.name = m.Property(f"{person} has {String:name}")
    person.age = m.Property(f"{person} has {Integer:age}")
    company = m.Concept("Company", identify_by={"id": Integer})
    company.title = m.Property(f"{company} has {String:title}")
    m.con.execute("INSERT INTO person (id, name, age) VALUES (1, 'Ann', 31), (2, 'Bob', NULL), (3, 'Cy', 25)")
    return m


class Road:
    """What the stand-in engine answers, and the statements the model ran."""

    def __init__(self, model, original):
        self.model = model
        self.original = original
        self.statements = []
        self.engine_sql = "SELECT 1 AS one"
        self.contradiction = False
        self.asserted = 0
        self.bump_asserted_on_compile = False
        self.fail_with = None

    def compiles(self):
        return [s for s in self.statements if "vesk_last_compile_was_contradiction" in s]

    def execute(self, sql, *params):
        self.statements.append(sql)
        if sql == "SELECT vesk_last_compile_was_contradiction()":
            return self.original("SELECT ?", [self.contradiction])
        if sql == "SELECT vesk_asserted_key_compile_count()":
            if self.asserted is None:
                raise duckdb.CatalogException("Scalar Function with name vesk_asserted_key_compile_count does not exist!")
            return self.original("SELECT ?::BIGINT", [self.asserted])
        if sql == "SELECT vesk_compile_ast(?)":
            self._compiled()
            return self.original("SELECT ?", [self.engine_sql])
        if _SCAN.search(sql):
            self._compiled()
            if self.fail_with is not None:
                raise self.fail_with
            return self.original(_SCAN.sub(lambda _: self.engine_sql, sql), *params)
        return self.original(sql, *params)

    def _compiled(self):
        if self.bump_asserted_on_compile and self.asserted is not None:
            self.asserted += 1


@pytest.fixture
def road(model, monkeypatch):
    from veldra_duckdb.compiler import catalog_sync

    stand_ins = {
        "ast_serializer_query": {"serialize_query": fake_serialize},
        "traversal_canon": {"canonicalize_traversal_vars": lambda query: None},
        "sql_postprocess": {"postprocess_sql": lambda sql: sql},
        "query_prepasses": {
            name: (lambda query, *args: None)
            for name in (
                "rewrite_where_only_per_aggregate_filters_as_semijoin",
                "auto_inject_group_keys",
                "materialize_ungrouped_top_sort_key_aggregates",
                "materialize_grouped_top_sort_key_aggregates",
                "materialize_window_sort_key_aggregates",
                "extract_union_ctes",
                "inline_nested_queries",
                "unify_primitives",
                "run_unified_prepasses_post_unify",
            )
        },
    }
    for name, functions in stand_ins.items():
        module = types.ModuleType(f"veldra_duckdb.compiler.{name}")
        module.__dict__.update(functions)
        monkeypatch.setitem(sys.modules, module.__name__, module)
    stand_in = Road(model, model.con.execute)
    monkeypatch.setattr(model.con, "execute", stand_in.execute)
    monkeypatch.setattr(catalog_sync, "sync_catalog_to_cpp", _mark_synced)
    return stand_in


def _mark_synced(model, force=False):
    from veldra_duckdb.compiler.catalog_sync import _SYNC_EPOCH

    model._catalog_synced_epoch = _SYNC_EPOCH[0]
    model._schema_dirty = False


@pytest.fixture(params=[(seed, optimiser) for seed in range(3) for optimiser in (True, False)],
                ids=lambda p: f"seed{p[0]}-{'on' if p[1] else 'off'}")
def seeded_model(request, monkeypatch):
    """An empty model with the engine's join optimiser on or off, and a random generator of a fixed seed."""
    import random

    from veldra_duckdb.model import Model

    seed, optimiser = request.param
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    model.con.execute(f"SET enable_vesk_join = {str(optimiser).lower()}")
    return model, random.Random(seed)


@pytest.fixture(params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def shop(request, monkeypatch):
    """People working for companies (FK), managing companies (join table), with nicknames (value bridge)."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    model.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    person, company = declare_shop(model)
    run = model.con.execute
    run("INSERT INTO company (id, title) VALUES (10, 'Acme'), (20, 'Bolt')")
    run("INSERT INTO person (id, name, age, employer_id) VALUES (1, 'Ann', 31, 10), (2, 'Bob', NULL, 10), "
        "(3, 'Cy', 25, 20), (4, 'Dee', 40, NULL)")
    run("INSERT INTO manages VALUES (1, 10), (4, 20), (4, 10)")
    run("INSERT INTO rel_person_nickname VALUES (1, 'Annie'), (1, 'A'), (3, 'C')")
    return model, person, company


@pytest.fixture
def clubs(seeded_model):
    """People with missing names, ages and scores, members of clubs (a join table)."""
    model, rng = seeded_model
    club = model.Concept("Club", identify_by={"id": Integer})
    club.title = model.Property(f"{club} has {String:title}")
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.score = model.Property(f"{person} has {Integer:score}")
    person.member_of = model.Relationship(f"{person} is member of {club}",
                                          mapped_to=JoinTable("membership", "person_id", "club_id"))
    model.con.executemany("INSERT INTO club VALUES (?, ?)", [(k, f"c{k}") for k in range(1, 5)])
    model.con.executemany("INSERT INTO person VALUES (?, ?, ?, ?)",
                          [(k, rng.choice(["ann", "bob", "cy", None]), rng.choice([20, 30, 40, None]),
                            rng.choice([1, 5, 5, 9, None])) for k in range(1, 16)])
    pairs = {(rng.randint(1, 15), rng.randint(1, 4)) for _ in range(22)}
    model.con.executemany("INSERT INTO membership VALUES (?, ?)", sorted(pairs))
    return model, rng, club, person
