import duckdb
import pytest

from veldra_duckdb import catalog_batch
from schema_fakes import (
    FLOAT, INTEGER, STRING, FakeConcept, FakeProperty, flushed_registrations, primary_key, table_columns,
)
from veldra_duckdb.concept_schema import sync_concept_schema
from veldra_duckdb.property_schema import apply_required_not_null, sync_property_schema


def declare(model, name, identity=None, **kwargs):
    concept = FakeConcept(model, name, identity, **kwargs)
    sync_concept_schema(concept)
    return concept


def fresh_registrations(model):
    model._pending_catalog_batch = None
    return model


@pytest.fixture
def shop(model):
    """Customer keyed by an Integer, Order keyed by a String, both tables empty, nothing queued."""
    declare(model, "Customer", {"cid": INTEGER})
    declare(model, "Order", {"number": STRING})
    model.con.statements.clear()
    return fresh_registrations(model)


def test_value_member_gets_its_column_and_property_registration(shop):
    price = FakeProperty(shop, "price", "Order", target_type=FLOAT)
    assert sync_property_schema(price, shop._concepts["Order"]) is True
    assert table_columns(shop.con, "order")[-1] == ("price", "DOUBLE", False)
    assert flushed_registrations(shop) == [("vesk_register_property", "Order", "price", "price")]
    shop.con.statements.clear()
    assert sync_property_schema(price, shop._concepts["Order"]) is True
    assert shop.con.ddl() == []
    assert flushed_registrations(shop) == [("vesk_register_property", "Order", "price", "price")]


def test_default_foreign_key_column_registration_and_not_null_order(shop, neighbours, monkeypatch):
    ForeignKey, _ = neighbours
    events = []
    real_queue = catalog_batch.queue
    monkeypatch.setattr(catalog_batch, "queue", lambda m, fn, p: (events.append(fn), real_queue(m, fn, p)))
    real_execute = shop.con.execute
    monkeypatch.setattr(shop.con, "execute", lambda sql, *a: (events.append(sql.split()[0:5]), real_execute(sql, *a))[1])

    customer = FakeProperty(shop, "customer", "Order", "Customer", required=True)
    assert sync_property_schema(customer, shop._concepts["Order"]) is True
    assert isinstance(customer.mapped_to, ForeignKey) and customer.mapped_to.column_name == "customer_id"
    assert table_columns(shop.con, "order")[-1] == ("customer_id", "BIGINT", True)
    assert flushed_registrations(shop) == [
        ("vesk_register_relationship", "Order", "customer", "Customer", "FK:customer_id"),
        ("vesk_register_fk", "order", "customer_id", "customer", "cid"),
    ]
    not_null_at = events.index(["ALTER", "TABLE", '"order"', "ALTER", "COLUMN"])
    assert not_null_at < events.index("vesk_register_fk")


@pytest.mark.parametrize(("sync", "target"), [(False, "Customer"), (True, "Nobody")])
def test_early_exits_do_nothing(shop, sync, target):
    shop._concepts["Order"]._synced = sync
    member = FakeProperty(shop, "buyer", "Order", target)
    assert sync_property_schema(member, shop._concepts["Order"]) is None
    assert member.mapped_to is None
    assert shop.con.ddl() == [] and flushed_registrations(shop) == []


class _OddMapping:
    def __repr__(self):
        return "OddMapping()"


_ODD_MAPPING = _OddMapping()


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"target_type": FLOAT},
     "Property 'owes' (source 'Order', target 'Customer') is a weighted-binary property (2 concepts + 1 value) "
     "and needs an explicit mapped_to=JoinTable(table_name, src_key, tgt_key) -- auto-naming isn't safe here "
     "since multiple weighted properties often share the same value-role name."),
    ({"mapped_to": _ODD_MAPPING},
     "Property 'owes' (source 'Order', target 'Customer') has an unrecognized mapped_to (_OddMapping: "
     "OddMapping()) -- expected a ForeignKey or JoinTable instance."),
])
def test_mapping_refusals_before_any_change(shop, kwargs, message):
    owes = FakeProperty(shop, "owes", "Order", "Customer", **kwargs)
    with pytest.raises(ValueError) as err:
        sync_property_schema(owes, shop._concepts["Order"])
    assert str(err.value) == message
    assert owes.mapped_to is kwargs.get("mapped_to") and shop.con.ddl() == []
    assert flushed_registrations(shop) == []


def test_weighted_binary_mapped_to_a_foreign_key_gets_no_value_column(shop, neighbours):
    ForeignKey, _ = neighbours
    owes = FakeProperty(shop, "owes", "Order", "Customer", target_type=FLOAT, mapped_to=ForeignKey("owed_to"))
    assert sync_property_schema(owes, shop._concepts["Order"]) is True
    assert [c[:2] for c in table_columns(shop.con, "order")] == [("number", "VARCHAR"), ("owed_to", "BIGINT")]
    assert flushed_registrations(shop) == [
        ("vesk_register_relationship", "Order", "owes", "Customer", "FK:owed_to"),
        ("vesk_register_fk", "order", "owed_to", "customer", "cid"),
    ]


def test_weighted_binary_join_table_with_index_role(shop, neighbours):
    _, JoinTable = neighbours
    mapping = JoinTable("owes_by_day", "order_number", "customer_cid", False, False)
    owes = FakeProperty(shop, "amount", "Order", "Customer", target_type=FLOAT, mapped_to=mapping,
                        extra_primitive_roles=[("Integer", "day")], required=True)
    assert sync_property_schema(owes, shop._concepts["Order"]) is True
    assert table_columns(shop.con, "owes_by_day") == [
        ("order_number", "VARCHAR", True), ("customer_cid", "BIGINT", True), ("day", "BIGINT", True),
        ("amount", "DOUBLE", True),
    ]
    assert primary_key(shop.con, "owes_by_day") == ["order_number", "customer_cid", "day"]
    assert flushed_registrations(shop) == [
        ("vesk_register_relationship", "Order", "amount", "Customer", "JT:owes_by_day:order_number:customer_cid!day#amount"),
        ("vesk_register_fk", "owes_by_day", "order_number", "order", "number"),
        ("vesk_register_fk", "owes_by_day", "customer_cid", "customer", "cid"),
    ]


@pytest.mark.parametrize(("source_q", "target_q", "fk_rows"), [
    (True, True, []),
    (False, True, [("vesk_register_fk", "links", "src", "order", "number")]),
])
def test_qualified_join_table_ends_are_text_and_unregistered(shop, neighbours, source_q, target_q, fk_rows):
    _, JoinTable = neighbours
    link = FakeProperty(shop, "link", "Order", "Customer", mapped_to=JoinTable("links", "src", "tgt", source_q, target_q))
    sync_property_schema(link, shop._concepts["Order"])
    assert [c[1] for c in table_columns(shop.con, "links")] == ["VARCHAR", "VARCHAR" if target_q else "BIGINT"]
    assert [r for r in flushed_registrations(shop) if r[0] == "vesk_register_fk"] == fk_rows


def test_index_role_named_like_the_value_column_is_refused_without_a_table(shop, neighbours):
    _, JoinTable = neighbours
    clash = FakeProperty(shop, "amount", "Order", "Customer", target_type=FLOAT,
                         mapped_to=JoinTable("owed", "s", "t", False, False),
                         extra_primitive_roles=[("Integer", "Amount")])
    with pytest.raises(ValueError, match="index role 'Amount'"):
        sync_property_schema(clash, shop._concepts["Order"])
    assert shop.con._con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'owed'").fetchone() == (0,)


@pytest.mark.parametrize(("column", "error"), [("A", True), ("pair_ref", False)])
def test_single_column_reference_to_a_composite_identity(model, neighbours, column, error):
    ForeignKey, _ = neighbours
    declare(model, "Pair", {"a": INTEGER, "b": STRING})
    holder = declare(model, "Holder", {"h": INTEGER})
    ref = FakeProperty(model, "pair", "Holder", "Pair", mapped_to=ForeignKey(column))
    if not error:
        sync_property_schema(ref, holder)
        assert table_columns(model.con, "holder")[-1] == ("pair_ref", "VARCHAR", False)
        return
    with pytest.raises(ValueError) as err:
        sync_property_schema(ref, holder)
    assert str(err.value) == (
        "Property 'pair' maps to column 'A', the same name as one of 'Pair''s OWN identity columns -- but 'Pair''s "
        "identity is composite (['a', 'b']), so a single column can't express a reference to it. Composite-key "
        "foreign key references aren't supported yet -- reference the target through a separately-named column instead."
    )
    assert [c[0] for c in table_columns(model.con, "holder")] == ["h"]


@pytest.mark.parametrize(("columns", "key", "message"), [
    ('"Date received" DATE, other INTEGER', "date_received",
     "identify_by key 'date_received' on concept 'Parcel' has no matching column 'date_received' on the existing "
     "table 'parcel' -- did you mean 'Date received'?"),
    ("x INTEGER, y INTEGER", "code",
     "identify_by key 'code' on concept 'Parcel' has no matching column 'code' on the existing table 'parcel'"),
])
def test_phantom_identity_column_on_an_existing_table_is_refused(model, columns, key, message):
    model.con._con.execute(f"CREATE TABLE parcel ({columns})")
    parcel = declare(model, "Parcel", {key: STRING})
    member = FakeProperty(model, key, "Parcel", target_type=STRING)
    with pytest.raises(ValueError) as err:
        sync_property_schema(member, parcel)
    assert str(err.value) == message
    assert model.con.ddl() == []


def test_non_identity_member_extends_an_existing_table(model):
    model.con._con.execute("CREATE TABLE parcel (code VARCHAR)")
    parcel = declare(model, "Parcel", {"code": STRING})
    assert sync_property_schema(FakeProperty(model, "weight", "Parcel", target_type=FLOAT), parcel) is True
    assert [c[0] for c in table_columns(model.con, "parcel")] == ["code", "weight"]


def test_member_reaches_every_subconcept_once_in_catalog_order(model):
    # Subconcepts with identities of their own keep their own entities, so each gets the member's storage.
    a = declare(model, "A", {"k": INTEGER})
    b = declare(model, "B", {"k": INTEGER}, extends=[a])
    c = declare(model, "C", {"k": INTEGER}, extends=[a])
    d = declare(model, "D", {"k": INTEGER}, extends=[b, c])
    own = FakeProperty(model, "label", "C", target_type=STRING)
    c.properties["label"] = own
    fresh_registrations(model)
    label = FakeProperty(model, "label", "A", target_type=STRING)
    assert sync_property_schema(label, a) is True
    for concept in (b, c, d):
        assert table_columns(model.con, concept.table_name)[-1] == ("label", "VARCHAR", False)
    assert b.properties["label"] is label and d.label.prop_obj is label
    assert c.properties["label"] is own
    assert [r[1] for r in flushed_registrations(model)] == ["A", "B", "C", "D"]


@pytest.mark.parametrize("subtype_first", [True, False])
def test_subtype_storage_is_the_same_in_either_declaration_order(shop, subtype_first):
    # A rush order is the order of the same key: the foreign key stays in the order's column, registered there.
    order = shop._concepts["Order"]
    customer = FakeProperty(shop, "customer", "Order", "Customer")
    if subtype_first:
        rush = declare(shop, "RushOrder", extends=[order])
        sync_property_schema(customer, order)
    else:
        sync_property_schema(customer, order)
        rush = declare(shop, "RushOrder", extends=[order])
        rush.properties["customer"] = customer
        sync_property_schema(customer, rush)  # a new subtype syncs its parents' members onto its table
    assert table_columns(shop.con, "rushorder") == [("number", "VARCHAR", True)]
    registered = flushed_registrations(shop)
    concept_level = ("vesk_register_concept", "vesk_mark_concept_rows_keyed")
    assert [r for r in registered if r[0] not in concept_level and r[1] in ("RushOrder", "rushorder")] == []
    assert ("vesk_register_relationship", "Order", "customer", "Customer", "FK:customer_id") in registered


def test_failed_column_on_one_subconcept_leaves_the_others_whole(model):
    a = declare(model, "A", {"k": INTEGER})
    model.con._con.execute("CREATE VIEW b AS SELECT 1::BIGINT AS k")  # ADD COLUMN fails on a view
    b = declare(model, "B", {"k": INTEGER}, extends=[a])
    c = declare(model, "C", {"k": INTEGER}, extends=[a])
    fresh_registrations(model)
    label = FakeProperty(model, "label", "A", target_type=STRING)
    assert sync_property_schema(label, a) is True
    assert "label" not in b.properties and c.properties["label"] is label
    assert [c[0] for c in table_columns(model.con, "c")] == ["k", "label"]
    assert [r[1] for r in flushed_registrations(model)] == ["A", "C"]


def test_identity_column_is_refused_on_a_pre_existing_subconcept_table(model):
    a = declare(model, "A", {"k": INTEGER})
    model.con._con.execute("CREATE TABLE legacy_b (K_ INTEGER)")
    declare(model, "B", extends=[a], table_name="legacy_b")
    declare(model, "C", extends=[a])
    model.con.statements.clear()
    with pytest.raises(ValueError) as err:
        sync_property_schema(FakeProperty(model, "k", "A", target_type=INTEGER), a)
    assert str(err.value) == (
        "identify_by key 'k' on concept 'A' has no matching column 'k' on the existing table 'legacy_b'")
    assert model.con.ddl() == []


def test_foreign_key_member_reaches_subconcepts_with_their_own_fk_rows(shop):
    special = declare(shop, "RushOrder", {"number": STRING}, extends=[shop._concepts["Order"]])
    fresh_registrations(shop)
    customer = FakeProperty(shop, "customer", "Order", "Customer")
    sync_property_schema(customer, shop._concepts["Order"])
    assert table_columns(shop.con, "rushorder")[-1] == ("customer_id", "BIGINT", False)
    assert special.properties["customer"] is customer
    assert sorted(flushed_registrations(shop)) == sorted([
        ("vesk_register_relationship", "Order", "customer", "Customer", "FK:customer_id"),
        ("vesk_register_relationship", "RushOrder", "customer", "Customer", "FK:customer_id"),
        ("vesk_register_fk", "order", "customer_id", "customer", "cid"),
        ("vesk_register_fk", "rushorder", "customer_id", "customer", "cid"),
    ])


def test_join_table_member_reaches_subconcept_maps_without_registrations(shop, neighbours):
    _, JoinTable = neighbours
    special = declare(shop, "RushOrder", extends=[shop._concepts["Order"]])
    fresh_registrations(shop)
    link = FakeProperty(shop, "link", "Order", "Customer", mapped_to=JoinTable("links", "src", "tgt", False, False))
    sync_property_schema(link, shop._concepts["Order"])
    assert special.properties["link"] is link
    assert [r[1] for r in flushed_registrations(shop) if r[0] == "vesk_register_relationship"] == ["Order"]


def test_required_member_makes_later_null_inserts_fail(shop):
    sync_property_schema(FakeProperty(shop, "price", "Order", target_type=FLOAT, required=True), shop._concepts["Order"])
    with pytest.raises(duckdb.ConstraintException):
        shop.con._con.execute("INSERT INTO \"order\" (number) VALUES ('n1')")


def test_required_refusal_drops_the_columns_the_refused_sync_added(model):
    a = declare(model, "A", {"k": INTEGER})
    b = declare(model, "B", {"k": INTEGER}, extends=[a])
    model.con._con.execute("INSERT INTO b VALUES (1)")
    price = FakeProperty(model, "price", "A", target_type=FLOAT, required=True)
    with pytest.raises(ValueError, match=r"^b\.price was declared required=True, but it could not be made NOT NULL: "):
        sync_property_schema(price, a)
    assert [c[0] for c in table_columns(model.con, "a")] == ["k"]
    assert [c[0] for c in table_columns(model.con, "b")] == ["k"]
    assert "price" not in b.properties


def test_required_refusal_keeps_a_column_that_was_already_there(model):
    model.con._con.execute("CREATE TABLE a (k BIGINT, price DOUBLE)")
    model.con._con.execute("INSERT INTO a VALUES (1, NULL)")
    a = declare(model, "A", {"k": INTEGER})
    with pytest.raises(ValueError, match="NOT NULL"):
        sync_property_schema(FakeProperty(model, "price", "A", target_type=FLOAT, required=True), a)
    assert table_columns(model.con, "a") == [("k", "BIGINT", False), ("price", "DOUBLE", False)]


HINT = (" The usual cause is that the column already contains NULL rows -- declare the property before loading data, "
        "or fix the rows that have no value for it.")


@pytest.mark.parametrize(("rows", "column", "expected_end"), [
    (["INSERT INTO \"t\"\"x\" VALUES (NULL)"], 'c"1', HINT),
    ([], "missing", '"missing"'),
])
def test_not_null_refusal_message(model, rows, column, expected_end):
    model.con._con.execute('CREATE TABLE "t""x" ("c""1" INTEGER)')
    for row in rows:
        model.con._con.execute(row)
    member = FakeProperty(model, "p", "T", target_type=INTEGER, required=True)
    with pytest.raises(ValueError) as err:
        apply_required_not_null(member, 't"x', column)
    assert str(err.value).startswith(f't"x.{column} was declared required=True, but it could not be made NOT NULL: ')
    assert expected_end in str(err.value)
    assert err.value.__cause__ is not None
    if not rows:
        assert HINT not in str(err.value)


def test_not_required_member_issues_no_statement(model):
    apply_required_not_null(FakeProperty(model, "p", "T", target_type=INTEGER), "no_such_table", "c")
    assert model.con.statements == []
