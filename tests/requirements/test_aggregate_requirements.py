"""Requirements over an aggregate that its own filters tie to each row of the requirement (`count(of).where(of.part
== part.id) <= 1`): checked once per part, as the same aggregate is computed in a query, against offenders worked
out here from the same random rows."""

import builtins
import random

import pytest

from veldra_duckdb.std.aggregates import count, max, min, sum
from veldra_duckdb.types import Integer


def _offenders(model, name):
    return sorted(row[0] for row in model.con.execute(model.constraints[name]).fetchall())


# (aggregate of an offer reference, the same over a list of the part's quantities, bound)
_FORMS = {
    "count": (lambda of: count(of), lambda qtys: len(qtys), 1),
    "sum": (lambda of: sum(of.qty), lambda qtys: _known(qtys, lambda xs: builtins.sum(xs)), 6),
    "min": (lambda of: min(of.qty), lambda qtys: _known(qtys, lambda xs: builtins.min(xs)), 2),
    "max": (lambda of: max(of.qty), lambda qtys: _known(qtys, lambda xs: builtins.max(xs)), 4),
}


def _known(qtys, reduce):
    """An aggregate of the quantities present, missing when none is."""
    present = [q for q in qtys if q is not None]
    return None if len(present) == 0 else reduce(present)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("form", sorted(_FORMS))
def test_a_per_part_aggregate_is_checked_once_per_part(warehouse, form, seed):
    model, part, offer = warehouse
    aggregate, oracle, bound = _FORMS[form]
    rng = random.Random(seed)
    parts = list(range(1, rng.randint(2, 8)))
    model.define(*[part.new(id=k) for k in parts])
    of = offer.ref()
    model.where(part.id > 0).require(aggregate(of).where(of.part == part.id) <= bound, name="bounded")
    offers: list = []
    for round_ in range(3):
        # Offers of parts that exist, of parts that do not, and without a part; quantities sometimes missing.
        for _ in range(rng.randint(0, 6)):
            offers.append((len(offers), rng.choice(parts + [99, None]), rng.choice([None, 0, 1, 2, 3, 5])))
        if len(offers) > 0:
            model.define(*[offer.new(oid=o, **({} if p is None else {"part": p}), **({} if q is None else {"qty": q}))
                           for o, p, q in offers])
        expected = []
        for k in parts:
            value = oracle([q for _, p, q in offers if p == k])
            if value is not None and not value <= bound:
                expected.append(k)
        assert _offenders(model, "bounded") == expected, (form, seed, round_, offers)


def test_a_count_per_part_beside_the_whole_models_count(warehouse):
    model, part, offer = warehouse
    model.define(part.new(id=1), part.new(id=2), part.new(id=3))
    model.define(*[offer.new(oid=i, part=1, qty=5) for i in range(3)], offer.new(oid=9, part=2, qty=1))
    of = offer.ref()
    model.where(part.id > 0).require(count(of).where(of.part == part.id) <= 1, name="one_offer_each")
    # Not tied to a part: one count over every offer of part 1.
    model.require(count(offer).where(offer.part == 1) <= 2, name="few_of_part_one")
    with pytest.raises(ValueError, match=r"'one_offer_each' violated by 1 row \(id: 1\)"):
        model.check_requirements()
    assert _offenders(model, "one_offer_each") == [1]
    assert len(model.con.execute(model.constraints["few_of_part_one"]).fetchall()) == 1
