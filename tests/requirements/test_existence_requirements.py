"""Requirements whose condition is an existence test: checked once per row of the requirement's own concepts, the
test's references ranging inside the test, compared with the offenders computed here."""

import random
import re

import pytest

from veldra_duckdb.std.aggregates import exists, not_exists
from veldra_duckdb.types import Integer


def _violation(model):
    """The offenders' count and keys the check reports, or None when every requirement holds."""
    try:
        model.check_requirements()
    except ValueError as exc:
        found = re.search(r"violated by (\d+) rows?(?: \(id: ([^)]*)\))?", str(exc))
        assert found is not None, str(exc)
        keys = [] if found.group(2) is None else [int(k) for k in found.group(2).split(", ")]
        return int(found.group(1)), keys
    return None


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_every_part_has_a_supplier_is_checked_per_part(warehouse, seed):
    model, part, offer = warehouse
    rng = random.Random(seed)
    parts = list(range(1, rng.randint(2, 7)))
    model.define(*[part.new(id=k) for k in parts])
    of = offer.ref()
    model.where(part.id > 0).require(exists(of).where(of.part == part.id), name="every_part_has_a_supplier")
    offers: list = []
    for _ in range(4):
        lacking = [k for k in parts if k not in {p for _, p in offers}]
        got = _violation(model)
        if len(lacking) == 0:
            assert got is None
        else:
            # The message lists the first offenders' keys.
            assert got[0] == len(lacking) and len(got[1]) > 0 and got[1] == lacking[:len(got[1])]
        new = [(len(offers) + i, rng.choice(parts)) for i in range(rng.randint(1, 3))]
        model.define(*[offer.new(oid=o, part=p) for o, p in new])
        offers += new


def test_three_offers_of_one_part_report_the_other_part_once(warehouse):
    model, part, offer = warehouse
    model.define(part.new(id=1), part.new(id=2))
    of = offer.ref()
    model.where(part.id > 0).require(exists(of).where(of.part == part.id), name="supplied")
    assert _violation(model) == (2, [1, 2])
    model.define(*[offer.new(oid=i, part=1) for i in range(3)])
    assert _violation(model) == (1, [2])


@pytest.mark.parametrize(("build", "holds_before", "holds_after"), [
    (lambda of: exists(of).where(of.part == 1), False, True),
    (lambda of: not_exists(of).where(of.part == 1), True, False),
])
def test_an_existence_test_as_a_whole_model_requirement(warehouse, build, holds_before, holds_after):
    model, part, offer = warehouse
    model.define(part.new(id=1))
    model.require(build(offer.ref()), name="offer_of_part_one")
    assert (_violation(model) is None) == holds_before
    model.define(offer.new(oid=1, part=1))
    assert (_violation(model) is None) == holds_after
