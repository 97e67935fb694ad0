"""Requirements through members and over per-group counts, on random models with random writes, against offenders
computed here: a path to a concept that has no rows offends for every row, `model.constraints[name]` lists one row
per failing group, an aggregate's own `.where(...)` joins its concepts, and a requirement the database cannot run is
refused when declared while queries of other concepts keep running."""

import random
import re

import pytest

from veldra_duckdb import where
from veldra_duckdb.std.aggregates import count
from veldra_duckdb.types import Integer


@pytest.fixture
def chain(monkeypatch):
    """Alphas linked to betas (each with an x), betas linked to gammas (each with a y)."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    alpha = model.Concept("Alpha", identify_by={"id": Integer})
    beta = model.Concept("Beta", identify_by={"id": Integer})
    gamma = model.Concept("Gamma", identify_by={"id": Integer})
    beta.x = model.Property(f"{beta} has {Integer:x}")
    gamma.y = model.Property(f"{gamma} has {Integer:y}")
    alpha.ab = model.Relationship(f"{alpha} has {beta:ab}")
    beta.bc = model.Relationship(f"{beta} has {gamma:bc}")
    yield model, alpha, beta, gamma
    model.con.close()


class World:
    """The rows written so far, kept here to compute the offenders apart from the library."""

    def __init__(self):
        self.alphas, self.betas, self.gammas = set(), {}, {}
        self.ab, self.bc = set(), set()

    def write(self, rng, model, alpha, beta, gamma):
        for _ in range(rng.randint(0, 3)):
            self.alphas.add(rng.randrange(1, 9))
        if rng.random() < 0.6:
            for _ in range(rng.randint(1, 3)):
                self.betas[rng.randrange(1, 6)] = rng.choice([None, -1, 0, 2])
        if rng.random() < 0.5:
            for _ in range(rng.randint(1, 2)):
                self.gammas[rng.randrange(1, 5)] = rng.choice([None, 0, 3])
        if len(self.betas) > 0:
            self.ab |= {(rng.choice(sorted(self.alphas or {1})), rng.choice(sorted(self.betas)))
                        for _ in range(rng.randint(0, 3))}
            self.alphas |= {a for a, _ in self.ab}
        if len(self.betas) > 0 and len(self.gammas) > 0:
            self.bc |= {(rng.choice(sorted(self.betas)), rng.choice(sorted(self.gammas)))
                        for _ in range(rng.randint(0, 2))}
        facts = [alpha.new(id=a) for a in self.alphas]
        facts += [beta.new(id=b, **({} if x is None else {"x": x})) for b, x in self.betas.items()]
        facts += [gamma.new(id=g, **({} if y is None else {"y": y})) for g, y in self.gammas.items()]
        facts += [alpha.new(id=a, ab=beta.new(id=b)) for a, b in self.ab]
        facts += [beta.new(id=b, bc=gamma.new(id=g)) for b, g in self.bc]
        if len(facts) > 0:
            model.define(*facts)

    def positive_beta(self, a):
        return any((self.betas.get(b) or 0) > 0 for s, b in self.ab if s == a)

    def positive_gamma(self, a):
        return any((self.gammas.get(g) or 0) > 0 for s, b in self.ab if s == a for t, g in self.bc if t == b)

    def crowded_betas(self, bound):
        return sorted(b for b in self.betas if len({a for a, t in self.ab if t == b}) > bound)


def _listed(model, name):
    return sorted(row[0] for row in model.con.execute(model.constraints[name]).fetchall())


def _checked(model):
    """{requirement name: offender count} of the check."""
    try:
        model.check_requirements()
    except ValueError as exc:
        return {name: int(n.replace(",", "")) for name, n in re.findall(r"'(\w+)' violated by ([\d,]+) rows?", str(exc))}
    return {}


_PATHS = {
    "one member": (lambda alpha: alpha.ab.x > 0, World.positive_beta),
    "two members": (lambda alpha: alpha.ab.bc.y > 0, World.positive_gamma),
}


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("path", sorted(_PATHS))
def test_a_requirement_through_members_finds_every_offender(chain, path, seed):
    model, alpha, beta, gamma = chain
    condition, holds = _PATHS[path]
    rng = random.Random(seed)
    world = World()
    world.alphas |= {1, 2}  # alphas before any beta: the path's target has no rows yet
    model.define(alpha.new(id=1), alpha.new(id=2))
    model.require(condition(alpha), name="reached")
    for round_ in range(4):
        expected = sorted(a for a in world.alphas if not holds(world, a))
        assert _listed(model, "reached") == expected, (path, seed, round_)
        assert _checked(model).get("reached", 0) == len(expected)
        world.write(rng, model, alpha, beta, gamma)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("scope", ["requirement's where", "aggregate's own where"])
def test_a_count_per_group_lists_one_row_per_failing_group(chain, scope, seed):
    model, alpha, beta, gamma = chain
    rng = random.Random(seed)
    bound = rng.randint(0, 2)
    if scope == "requirement's where":
        model.require(count(alpha).per(beta) <= bound, name="crowded").where(alpha.ab == beta)
    else:
        model.require(count(alpha).per(beta).where(alpha.ab == beta) <= bound, name="crowded")
    world = World()
    for round_ in range(4):
        world.write(rng, model, alpha, beta, gamma)
        failing = world.crowded_betas(bound)
        assert len(model.con.execute(model.constraints["crowded"]).fetchall()) == len(failing), (seed, round_)
        assert _checked(model).get("crowded", 0) == len(failing)


def test_a_requirement_the_database_cannot_run_is_refused_when_declared(chain):
    model, alpha, beta, gamma = chain
    model.define(alpha.new(id=1, ab=beta.new(id=1, x=1)), gamma.new(id=1, y=1))
    a, b, g = alpha.ref(), beta.ref(), gamma.ref()
    with pytest.raises(ValueError, match=r"^Requirement 'uncheckable' cannot be checked: .*State the aggregate"):
        model.require(count(a).per(b, g).where(a.ab == b, b.bc == g) <= g.y, name="uncheckable")
    assert "uncheckable" not in model.constraints
    model.check_requirements()
    assert where(gamma.id > 0).select(gamma.id).to_df()["id"].tolist() == [1]


def test_a_scope_that_does_not_join_stops_only_the_queries_of_its_concepts(chain):
    model, alpha, beta, gamma = chain
    model.define(alpha.new(id=1, ab=beta.new(id=1, x=1)), gamma.new(id=1, y=1))
    model.require(count(alpha).per(beta) <= 1, name="unjoined")
    with pytest.raises(ValueError, match="no connecting .where"):
        model.check_requirements()
    assert where(gamma.id > 0).select(gamma.id).to_df()["id"].tolist() == [1]
    with pytest.raises(ValueError, match="no connecting .where"):
        where(alpha.id > 0).select(alpha.id).to_df()


def test_one_name_for_several_conditions_is_numbered_alike_on_both_roads(chain):
    from veldra_duckdb import require

    model, alpha, beta, gamma = chain
    model.define(*[beta.new(id=k, x=k - 2) for k in range(1, 5)])
    model.define(*[alpha.new(id=k, ab=beta.new(id=k)) for k in range(1, 5)])
    conditions = (lambda: alpha.ab.x > 0, lambda: alpha.id < 4)
    model.where(alpha.id > 0).require(*(c() for c in conditions), name="scoped")
    require(*(c() for c in conditions), name="free")
    for k, offenders in ((1, [1, 2]), (2, [4])):
        assert _listed(model, f"scoped_{k}") == _listed(model, f"free_{k}") == offenders


@pytest.mark.parametrize("road", ["aggregate's own where", "requirement's where"])
def test_a_count_compared_with_a_concept_it_does_not_group_by_is_refused(monkeypatch, road):
    """Students in sections in rooms: a count per section compared with its room's capacity would count each section
    once per room row; it is refused in words, and the form the refusal names lists one row per crowded section."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    student, section, room = (model.Concept(n, identify_by={"id": Integer}) for n in ("Student", "Section", "Room"))
    room.capacity = model.Property(f"{room} has {Integer:capacity}")
    section.capacity = model.Property(f"{section} seats {Integer:capacity}")
    student.sec = model.Relationship(f"{student} attends {section:sec}")
    section.room = model.Relationship(f"{section} is in {room:room}")
    rng = random.Random(7)
    capacity = {k: rng.randint(0, 3) for k in range(1, 4)}
    placed = {k: rng.choice(sorted(capacity)) for k in range(1, 6)}
    attends = {k: rng.randrange(1, 6) for k in range(1, 16)}
    model.define(*[room.new(id=k, capacity=c) for k, c in capacity.items()])
    model.define(*[section.new(id=k, room=room.new(id=r)) for k, r in placed.items()])
    model.define(*[student.new(id=k, sec=section.new(id=s)) for k, s in attends.items()])
    e, sec, r = student.ref(), section.ref(), room.ref()
    with pytest.raises(ValueError, match="reads Room, which the aggregate neither ranges over nor groups by"):
        if road == "aggregate's own where":
            model.require(count(e).per(sec).where(e.sec == sec, sec.room == r) <= r.capacity, name="seats")
        else:
            model.require(count(e).per(sec) <= r.capacity, name="seats").where(e.sec == sec, sec.room == r)
    assert "seats" not in model.constraints
    assert where(student.id > 0).select(student.id).to_df()["id"].count() == 15
    model.where(sec.room == r).define(sec.capacity(r.capacity))
    model.require(count(e).per(sec).where(e.sec == sec) <= sec.capacity, name="seats")
    crowded = [s for s in placed if sum(1 for t in attends.values() if t == s) > capacity[placed[s]]]
    assert len(crowded) > 0
    assert sorted(row[0] for row in model.con.execute(model.constraints["seats"]).fetchall()) == [1] * len(crowded)
    assert _checked(model) == {"seats": len(crowded)}
    model.con.close()


@pytest.mark.parametrize("seed", range(3))
def test_a_count_with_its_own_where_finds_empty_groups_when_nothing_is_counted(chain, seed):
    """Betas that at least one alpha must name, and betas whose x bounds their alphas: with no alpha at all every
    beta is a group of none, and the groups that offend are listed."""
    model, alpha, beta, gamma = chain
    rng = random.Random(seed)
    xs = {k: rng.choice([-1, 0, 2]) for k in range(1, rng.randint(2, 6))}
    model.define(*[beta.new(id=k, x=x) for k, x in xs.items()])
    a, b = alpha.ref(), beta.ref()
    model.require(count(a).per(b).where(a.ab == b) >= 1, name="named")
    model.require(count(a).per(b).where(a.ab == b) <= b.x, name="bounded")
    assert len(model.con.execute(model.constraints["named"]).fetchall()) == len(xs)
    assert len(model.con.execute(model.constraints["bounded"]).fetchall()) == sum(1 for x in xs.values() if x < 0)
    assert _checked(model).get("named") == len(xs)
    model.define(*[alpha.new(id=k, ab=beta.new(id=k)) for k in xs if k % 2 == 0])
    assert len(model.con.execute(model.constraints["named"]).fetchall()) == sum(1 for k in xs if k % 2 == 1)
    assert len(model.con.execute(model.constraints["bounded"]).fetchall()) == sum(
        1 for k, x in xs.items() if (1 if k % 2 == 0 else 0) > x)
