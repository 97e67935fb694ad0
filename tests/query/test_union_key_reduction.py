"""Grouped embedded queries joined back on their key give DuckDB's rows, whether or not the compiler narrows them to
the keys the outer query reaches.

Random small tables of items and parts (missing values and unmatched keys included); each case is compared with a
hand-written SQL text over the same tables, with the engine's join optimiser on and off.
"""

import pytest

from query_road_support import assert_rows_of

from veldra_duckdb import ForeignKey, Integer, String, avg, concat, desc, max, min, select, top, union, where


@pytest.fixture
def shop(seeded_model):
    model, rng = seeded_model
    part = model.Concept("Part", identify_by={"pid": Integer})
    part.brand = model.Property(f"{part} has {String:brand}")
    item = model.Concept("Item", identify_by={"iid": Integer})
    item.qty = model.Property(f"{item} has {Integer:qty}")
    item.part_id = model.Property(f"{item} has {Integer:part_id}")
    item.part = model.Property(f"{item} ships {part}", mapped_to=ForeignKey("part_id"))
    model.con.executemany("INSERT INTO part (pid, brand) VALUES (?, ?)",
                          [(p, rng.choice(["a", "b", "c", None])) for p in range(1, 9)])
    model.con.executemany("INSERT INTO item (iid, qty, part_id) VALUES (?, ?, ?)",
                          [(i, rng.choice([None, 1, 2, 5, 9]), rng.choice([None, 1, 2, 3, 4, 5, 6, 7, 8, 11]))
                           for i in range(1, 40)])
    return model, part, item


def _avg_per_part(item):
    i2 = item.ref()
    return union(select(i2.part_id, avg(i2.qty)))


def _case(part, item, how):
    i, p, i2, i3 = item.ref(), part.ref(), item.ref(), item.ref()
    per_part = "SELECT part_id, avg(qty) AS a FROM item GROUP BY part_id"
    if how == "key-on-the-right":
        small = _avg_per_part(item)
        query = where(i.part(p), p.brand == "a", i.part_id == small[0], i.qty < small[1]).select(i.iid, p.brand)
        sql = (f"SELECT i.iid, p.brand FROM item i JOIN part p ON i.part_id = p.pid JOIN ({per_part}) s "
               "ON i.part_id = s.part_id AND i.qty < s.a WHERE p.brand = 'a'")
    elif how == "key-on-the-left":
        small = _avg_per_part(item)
        query = where(i.part(p), p.brand != "b", small[0] == i.part_id).select(i.iid, small[1].alias("a"))
        sql = (f"SELECT i.iid, s.a FROM item i JOIN part p ON i.part_id = p.pid JOIN ({per_part}) s "
               "ON i.part_id = s.part_id WHERE p.brand <> 'b'")
    elif how == "two-grouped-members":
        both = concat(select(i2.part_id, min(i2.qty)), where(i3.qty > 1).select(i3.part_id, max(i3.qty)))
        query = where(i.part(p), p.brand == "c", i.part_id == both[0]).select(i.iid, both[1].alias("v"))
        sql = ("SELECT i.iid, s.v FROM item i JOIN part p ON i.part_id = p.pid JOIN (SELECT part_id, min(qty) AS v "
               "FROM item GROUP BY part_id UNION ALL SELECT part_id, max(qty) FROM item WHERE qty > 1 "
               "GROUP BY part_id) s ON i.part_id = s.part_id WHERE p.brand = 'c'")
    elif how == "no-outer-condition":
        small = _avg_per_part(item)
        query = where(i.part_id == small[0], i.qty > small[1]).select(i.iid)
        sql = f"SELECT i.iid FROM item i JOIN ({per_part}) s ON i.part_id = s.part_id WHERE i.qty > s.a"
    elif how == "top-k-member":
        ranked = union(where(top(3, desc(i2.qty))).select(i2.part_id, i2.qty))
        query = where(i.part(p), p.brand == "a", i.part_id == ranked[0]).select(i.iid, ranked[1].alias("q"))
        sql = ("SELECT i.iid, s.qty FROM item i JOIN part p ON i.part_id = p.pid JOIN (SELECT part_id, qty FROM item "
               "ORDER BY qty DESC NULLS LAST LIMIT 3) s ON i.part_id = s.part_id WHERE p.brand = 'a'")
    return query, sql


@pytest.mark.parametrize("how", ["key-on-the-right", "key-on-the-left", "two-grouped-members",
                                 "no-outer-condition", "top-k-member"])
def test_grouped_embedded_query_joined_on_its_key(shop, how):
    model, part, item = shop
    query, sql = _case(part, item, how)
    assert_rows_of(model, query, sql)
