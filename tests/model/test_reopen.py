"""A model closed and declared again over its database file reads back exactly the rows it wrote.

Rows come from defines whose values are looked up from other entities (these are queued and written when rules
are next settled), the connection is closed with no statement in between, and the file is read again by plain
SQL and by a model declared the same way on a new connection.
"""

import random

import duckdb
import pytest

from veldra_duckdb import ForeignKey, Model
from veldra_duckdb.types import Float, Integer, String

# Declaring a model again over its own file has nothing to move: a warning about rows left behind is a fault here.
pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")


def _link_assigned(model, customer, order):
    order.customer = model.Property(f"{order} placed by {customer}")
    return "customer"


def _link_under_its_reading_name(model, customer, order):
    model.Property(f"{order} placed by {customer}")
    return "placed_by"


def _link_short_name(model, customer, order):
    model.Property(f"{order} placed by {customer}", short_name="customer")
    return "customer"


def _link_column_name(model, customer, order):
    order.customer = model.Property(f"{order} placed by {customer}", column_name="buyer_ref")
    return "customer"


def _link_foreign_key(model, customer, order):
    order.customer = model.Property(f"{order} placed by {customer}", mapped_to=ForeignKey("buyer_ref"))
    return "customer"


def _link_foreign_key_named_like_the_reading(model, customer, order):
    order.customer = model.Property(f"{order} placed by {customer}", mapped_to=ForeignKey("placed_by_id"))
    return "customer"


def _link_role(model, customer, order):
    order.customer = model.Property(f"{order} placed by {customer:buyer}")
    return "customer"


def _link_relationship(model, customer, order):
    order.customer = model.Relationship(f"{order} placed by {customer}")
    return "customer"


LINKS = [_link_assigned, _link_under_its_reading_name, _link_short_name, _link_column_name, _link_foreign_key,
         _link_foreign_key_named_like_the_reading, _link_role, _link_relationship]


def _declare(model, link):
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.name = model.Property(f"{customer} has {String:name}")
    order = model.Concept("Order", identify_by={"oid": Integer})
    order.total = model.Property(f"{order} has {Float:total}")
    return customer, order, link(model, customer, order)


def _navigated(model, member):
    order, customer = model._concepts["Order"], model._concepts["Customer"]
    frame = model.where(getattr(order, member) == customer).select(order.oid, customer.id, order.total).to_df()
    return sorted((int(oid), int(cid), float(total)) for oid, cid, total in frame.itertuples(index=False))


def _reopened(path, how):
    if how == "model":
        return Model("shop", db_path=path)
    connection = duckdb.connect(path, read_only=how == "read-only", config={"allow_unsigned_extensions": "true"})
    return Model("shop", connection=connection)


def _file_rows(path, sql):
    with duckdb.connect(path, read_only=True) as connection:
        return sorted(connection.execute(sql).fetchall())


@pytest.mark.parametrize("how", ["read-only", "read-write", "model"])
@pytest.mark.parametrize("link", LINKS, ids=lambda link: link.__name__.removeprefix("_link_"))
def test_a_model_declared_again_reads_the_links_the_first_one_wrote(tmp_path, link, how):
    path = str(tmp_path / "shop.duckdb")
    written = [(10, 1, 5.0), (11, 1, 7.5), (12, 2, 1.0)]
    first = Model("shop", db_path=path)
    customer, order, member = _declare(first, link)
    first.define(customer.new(id=1, name="Ann"), customer.new(id=2, name="Bob"))
    first.define(*[order.new(oid=oid, total=total, **{member: customer.lookup(id=cid)})
                   for oid, cid, total in written])
    first.con.close()

    again = _reopened(path, how)
    try:
        _declare(again, link)
        assert _navigated(again, member) == written
    finally:
        again.con.close()


def _declare_tags(model):
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.tags = model.Relationship(f"{customer} tagged {String:tag}")  # stored first under "tag", then moved
    return customer


@pytest.mark.parametrize("how", ["read-only", "read-write", "model"])
def test_a_model_declared_again_reads_the_values_the_first_one_wrote(tmp_path, how):
    path = str(tmp_path / "shop.duckdb")
    written = [(1, "a"), (1, "b"), (2, "b")]
    first = Model("shop", db_path=path)
    customer = _declare_tags(first)
    first.define(customer.new(id=1), customer.new(id=2))
    first.define(*[customer.tags(customer.lookup(id=cid), tag) for cid, tag in written])
    first.con.close()

    again = _reopened(path, how)
    try:
        customer = _declare_tags(again)
        frame = again.select(customer.id, customer.tags).to_df()
        assert sorted((int(cid), tag) for cid, tag in frame.itertuples(index=False)) == written
    finally:
        again.con.close()


def _random_steps(rng):
    """A random sequence of writes: customers, orders placed by existing customers, and new totals."""
    customers, orders, steps = [], {}, []
    for _ in range(rng.randint(3, 7)):
        kind = rng.choice(["customers", "orders", "orders", "totals"])
        if kind == "totals" and not orders:
            kind = "orders"
        if kind == "customers" or not customers:
            new = [(len(customers) + k + 1, rng.choice(["Ann", "Bob", "Cy"])) for k in range(rng.randint(1, 3))]
            customers.extend(new)
            steps.append(("customers", new))
        elif kind == "orders":
            new = [(100 + len(orders) + k, rng.choice(customers)[0], float(rng.randint(1, 50)))
                   for k in range(rng.randint(1, 4))]
            orders.update({oid: (cid, total) for oid, cid, total in new})
            steps.append(("orders", new))
        else:
            oid = rng.choice(sorted(orders))
            total = float(rng.randint(51, 99))
            orders[oid] = (orders[oid][0], total)
            steps.append(("totals", [(oid, total)]))
        steps[-1] += (sorted(customers), sorted((oid, cid, total) for oid, (cid, total) in orders.items()))
    return steps


def _write(model, customer, order, kind, rows):
    if kind == "customers":
        model.define(*[customer.new(id=cid, name=name) for cid, name in rows])
    elif kind == "orders":
        model.define(*[order.new(oid=oid, total=total, customer=customer.lookup(id=cid)) for oid, cid, total in rows])
    else:
        model.define(*[order.total(order.lookup(oid=oid), total) for oid, total in rows])


@pytest.mark.parametrize("seed", range(6))
def test_each_close_keeps_every_write_and_the_next_model_continues_from_it(tmp_path, seed):
    path = str(tmp_path / "shop.duckdb")
    for kind, rows, customers, orders in _random_steps(random.Random(seed)):
        model = Model("shop", db_path=path)
        customer, order, _ = _declare(model, _link_assigned)
        _write(model, customer, order, kind, rows)
        model.con.close()  # no statement since the write: closing must write what the define queued

        assert _file_rows(path, "SELECT id, name FROM customer") == customers
        assert _file_rows(path, 'SELECT oid, customer_id, total FROM "order"') == orders
        reader = _reopened(path, "read-only")
        try:
            _declare(reader, _link_assigned)
            assert _navigated(reader, "customer") == orders
        finally:
            reader.con.close()


@pytest.mark.parametrize("deferred", [False, True], ids=["plain", "in-a-deferred-block"])
def test_closing_writes_the_queued_defines(tmp_path, deferred):
    path = str(tmp_path / "shop.duckdb")
    model = Model("shop", db_path=path)
    customer, order, _ = _declare(model, _link_assigned)
    model.define(customer.new(id=1, name="Ann"))
    if deferred:
        with model.deferred_evaluation():
            model.define(order.new(oid=10, total=5.0, customer=customer.lookup(id=1)))
            model.con.close()
    else:
        model.define(order.new(oid=10, total=5.0, customer=customer.lookup(id=1)))
        model.con.close()
    assert _file_rows(path, 'SELECT oid, customer_id, total FROM "order"') == [(10, 1, 5.0)]


def test_a_queued_write_that_fails_at_close_keeps_the_connection_open(tmp_path):
    path = str(tmp_path / "shop.duckdb")
    model = Model("shop", db_path=path)
    customer, order, _ = _declare(model, _link_assigned)
    model.define(customer.new(id=1, name="Ann"))
    model.define(order.new(oid=10, total=5.0, customer=customer.lookup(id=1)))
    model.define(order.new(oid="ten", total=5.0, customer=customer.lookup(id=1)))
    with pytest.warns(RuntimeWarning, match="could not be written"), \
            pytest.raises(ValueError, match=r"model 'shop' was not closed: 1 queued define\(s\) could not be written") \
            as raised:
        model.con.close()
    assert isinstance(raised.value.__cause__, duckdb.ConversionException)
    # The write before the failing one is in; the failing one is still queued and the connection still works.
    assert model.con.execute('SELECT oid, customer_id FROM "order"').fetchall() == [(10, 1)]
    assert len(model._pending_rules) == 1
    assert model.flush_pending_rules("skip")[0].ok is False
    model.con.close()
    assert _file_rows(path, 'SELECT oid, customer_id FROM "order"') == [(10, 1)]
