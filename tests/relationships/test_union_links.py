"""Links to a concept union after its members came to share keys: entities of the union's members and links to them
written at random by facts, frames and SQL; every query and rule that reads the links answers what DuckDB's own SQL
over the member tables gives, or, while a link stores a key several members hold, is refused in words."""

import random
import warnings

import pandas as pd
import pytest

from veldra_duckdb.concept_union import concept_union
from veldra_duckdb.property import ForeignKey
from veldra_duckdb.types import Integer

KEYS = list(range(1, 7))
ACCOUNTS = list(range(1, 6))
MEMBERS = {"Individual": ("individual", "id"), "Organization": ("organization", "org_id")}
REFUSAL = (r"was refused: Account\.owner links to the concept union union_individual_organization over "
           r"\['Individual', 'Organization'\].* keys that more than one member holds: '{key}' \(Individual and "
           r"Organization\)")


@pytest.fixture
def owners(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    individual = model.Concept("Individual", identify_by={"id": Integer})
    organization = model.Concept("Organization", identify_by={"org_id": Integer})
    account = model.Concept("Account", identify_by={"aid": Integer})
    union = concept_union(individual, organization)
    account.owner = model.Relationship(f"{account} owned by {union:owner}", mapped_to=ForeignKey("owner_id"))
    owning = model.Concept("OwningIndividual", extends=[individual])
    a, i = account.ref(), individual.ref()
    model.where(account.owner(a, i)).define(owning(i))
    model.define(*[account.new(aid=k) for k in ACCOUNTS])
    concepts = {"Individual": individual, "Organization": organization, "Account": account, "union": union}
    yield model, concepts
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # closing settles the rules, which may still be refused
        model.flush_pending_rules("skip")
        model.con._con.close()


def _new_entity(model, concepts, rng, member, key):
    table, column = MEMBERS[member]
    road = rng.choice(["fact", "frame", "sql"])
    if road == "fact":
        model.define(concepts[member].new(**{column: key}))
    elif road == "frame":
        data = model.data(pd.DataFrame({"k": [key]}))
        model.define(concepts[member].new(**{column: data.k}))
    else:
        model.con.execute(f"INSERT INTO {table} VALUES (?)", [key])


def _new_link(model, concepts, rng, account, member, key):
    if rng.random() < 0.5:
        column = MEMBERS[member][1]
        model.define(concepts["Account"].lookup(aid=account).owner(concepts[member].lookup(**{column: key})))
    else:
        model.con.execute("UPDATE account SET owner_id = ? WHERE aid = ?", [str(key), account])


def _write(model, concepts, rng):
    """An entity added to or removed from a member, or an account given an owner, by a road picked at random."""
    member = rng.choice(list(MEMBERS))
    table, column = MEMBERS[member]
    held = [row[0] for row in model.con.execute(f"SELECT {column} FROM {table}").fetchall()]
    kind = rng.choice(["entity", "entity", "gone", "link", "link"])
    if kind == "entity" or len(held) == 0:
        fresh = [k for k in KEYS if k not in held]
        if len(fresh) > 0:
            _new_entity(model, concepts, rng, member, rng.choice(fresh))
    elif kind == "gone":
        model.con.execute(f"DELETE FROM {table} WHERE {column} = ?", [rng.choice(held)])
    else:
        _new_link(model, concepts, rng, rng.choice(ACCOUNTS), member, rng.choice(held))


def _oracle(model):
    """(links by member: sorted (account, key)), or the keys links store that several members hold."""
    con = model.con
    holders = {}
    for member, (table, column) in MEMBERS.items():
        for (key,) in con.execute(f"SELECT CAST({column} AS VARCHAR) FROM {table}").fetchall():
            holders.setdefault(key, []).append(member)
    links = con.execute("SELECT aid, owner_id FROM account WHERE owner_id IS NOT NULL").fetchall()
    shared = sorted({key for _, key in links if len(holders.get(key, [])) > 1})
    owned = {member: sorted((aid, int(key)) for aid, key in links if holders.get(key) == [member])
             for member in MEMBERS}
    owned["union"] = sorted((aid, key, holders[key][0]) for aid, key in links if len(holders.get(key, [])) == 1)
    return owned, shared


def _asked(model, concepts):
    account = concepts["Account"]
    answers = {}
    for member, (_table, column) in MEMBERS.items():
        a, owner = account.ref(), concepts[member].ref()
        frame = model.where(account.owner(a, owner)).select(a.aid, getattr(owner, column)).to_df()
        answers[member] = sorted(map(tuple, frame.to_numpy().tolist()))
    a, owner = account.ref(), concepts["union"].ref()
    frame = model.where(account.owner(a, owner)).select(a.aid, owner.id, owner.concept_type).to_df()
    answers["union"] = sorted(map(tuple, frame.to_numpy().tolist()))
    return answers


@pytest.mark.parametrize("seed", range(6))
def test_links_to_a_union_read_as_stored_or_refused(owners, seed):
    model, concepts = owners
    rng = random.Random(seed)
    individual, account = concepts["Individual"], concepts["Account"]
    refused = 0
    for step in range(25):
        _write(model, concepts, rng)
        owned, shared = _oracle(model)
        if len(shared) > 0:
            refused += 1
            with pytest.raises(ValueError, match=REFUSAL.format(key=shared[0])):
                _asked(model, concepts)
            with pytest.raises(ValueError, match=r"The rule where\(owner\(Account, Individual\)\)\.define\(OwningIndividual"):
                model.flush_and_evaluate()
            continue
        assert _asked(model, concepts) == owned, step
        model.flush_and_evaluate()
        members = model.con.execute("SELECT id FROM owningindividual ORDER BY id").fetchall()
        assert [row[0] for row in members] == sorted({key for _, key in owned["Individual"]}), step
        a, i, chosen = account.ref(), individual.ref(), rng.choice(ACCOUNTS)
        frame = model.where(account.owner(a, i), a.aid == chosen).select(i.id).to_df()
        assert frame["id"].tolist() == [key for aid, key in owned["Individual"] if aid == chosen], step
    assert refused > 0


def test_a_union_view_replaced_on_the_models_connection_is_refused(owners):
    model, _concepts = owners
    with pytest.raises(ValueError, match=r"reads 'union_individual_organization' as where the model keeps the "
                                         r"members of the concept union union_individual_organization"):
        model.con.execute("CREATE OR REPLACE VIEW union_individual_organization AS SELECT '1' AS id, 'X' AS "
                          "concept_type")
    assert model.con.execute("SELECT count(*) FROM union_individual_organization").fetchone() == (0,)
