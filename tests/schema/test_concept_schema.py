import warnings

import duckdb
import pytest

from schema_fakes import (
    FLOAT, INTEGER, STRING, FakeConcept, FakeModel, FakeProperty, Role, flushed_registrations, primary_key,
    table_columns,
)
from veldra_duckdb.concept_schema import (
    _resolve_concept_identity_sql_type,
    _type_family,
    _warn_on_brownfield_identity_type_mismatch,
    sync_concept_schema,
)

GENERATED_ID = "VARCHAR"  # the generated composite `id` reads back as its value type


@pytest.mark.parametrize(("identity", "columns", "pk", "registered"), [
    ({}, [("id", "VARCHAR")], ["id"], "id"),
    ({"name": STRING}, [("name", "VARCHAR")], ["name"], "name"),
    ({"a": INTEGER, "b": STRING}, [("a", "BIGINT"), ("b", "VARCHAR"), ("id", GENERATED_ID)], ["a", "b"], "a,b"),
    ({"id": INTEGER, "b": STRING}, [("id", "BIGINT"), ("b", "VARCHAR")], ["id", "b"], "id,b"),
    ({"code": Role("Price", "DECIMAL(18,3)")}, [("code", "DECIMAL(18,3)")], ["code"], "code"),
    ({"code": object()}, [("code", "VARCHAR")], ["code"], "code"),
])
def test_new_table_layout_and_registration(model, identity, columns, pk, registered):
    concept = FakeConcept(model, "Thing", identity)
    sync_concept_schema(concept)
    assert concept._table_pre_existed is False
    assert [(name, sql_type) for name, sql_type, _ in table_columns(model.con, "thing")] == columns
    assert primary_key(model.con, "thing") == pk
    # The table keeps the registered key columns as its primary key: one entity per row.
    assert flushed_registrations(model) == [("vesk_register_concept", "Thing", "thing", registered, ""),
                                            ("vesk_mark_concept_rows_keyed", "Thing")]


def test_uuid_and_generated_ids_fill_themselves(model):
    plain = FakeConcept(model, "Plain")
    pair = FakeConcept(model, "Pair", {"a": INTEGER, "b": STRING})
    sync_concept_schema(plain)
    sync_concept_schema(pair)
    raw = model.con._con
    raw.execute('INSERT INTO plain DEFAULT VALUES')
    raw.execute("INSERT INTO pair (a, b) VALUES (1, 'x_y\\z')")
    assert len(raw.execute("SELECT id FROM plain").fetchone()[0]) == 36
    assert raw.execute("SELECT id FROM pair").fetchone()[0] == "1_x\\_y\\\\z"


def test_concept_typed_keys_take_the_referenced_key_type(model):
    country = FakeConcept(model, "Country", {"code": INTEGER})
    region = FakeConcept(model, "Region", {"country": country})
    city = FakeConcept(model, "City", {"region": region, "composite": FakeConcept(model, "Pair", {"a": INTEGER, "b": STRING})})
    sync_concept_schema(city)
    assert table_columns(model.con, "city")[:2] == [("region", "BIGINT", True), ("composite", "VARCHAR", True)]


@pytest.mark.parametrize(("child_identities", "expected"), [
    ([{"k": INTEGER}, {"k": INTEGER}], "BIGINT"),
    ([{"k": INTEGER}, {"k": STRING}], "VARCHAR"),
    ([{"k": INTEGER}, {"a": INTEGER, "b": STRING}], "BIGINT"),
    ([], "VARCHAR"),
    ([{}], "VARCHAR"),
])
def test_identityless_concept_takes_its_direct_subtypes_key_type(model, child_identities, expected):
    base = FakeConcept(model, "Base")
    for n, identity in enumerate(child_identities):
        FakeConcept(model, f"Child{n}", identity, extends=[base])
    assert _resolve_concept_identity_sql_type(base) == expected


def test_grandchildren_are_not_consulted(model):
    base = FakeConcept(model, "Base")
    middle = FakeConcept(model, "Middle", extends=[base])
    FakeConcept(model, "Leaf", {"k": INTEGER}, extends=[middle])
    assert _resolve_concept_identity_sql_type(base) == "VARCHAR"


def test_identity_cycle_is_refused_instead_of_recursing_forever(model):
    a = FakeConcept(model, "A")
    b = FakeConcept(model, "B", {"a": a})
    a.identify_by = {"b": b}
    with pytest.raises(ValueError, match=r"^Concept 'A' is keyed, through its identity, by itself \('A' -> 'B' -> 'A'\)"):
        _resolve_concept_identity_sql_type(a)


def test_subconcept_repeats_inherited_keys_and_lists_every_parent(model):
    person = FakeConcept(model, "Person", {"pid": INTEGER})
    robot = FakeConcept(model, "Robot", {"serial": STRING})
    cyborg = FakeConcept(model, "Cyborg", extends=[person, robot])
    sync_concept_schema(cyborg)
    assert primary_key(model.con, "cyborg") == ["pid", "serial"]
    assert flushed_registrations(model) == [("vesk_register_concept", "Cyborg", "cyborg", "pid,serial", "Person,Robot"),
                                            ("vesk_mark_concept_rows_keyed", "Cyborg")]


def test_registration_names_the_columns_of_identity_members(model):
    concept = FakeConcept(model, "Order", {"number": INTEGER})
    sync_concept_schema(concept)
    member = FakeProperty(model, "number", "Order", target_type=INTEGER, column_name="order_no")
    concept.properties["number"] = member
    sync_concept_schema(concept)
    assert concept._table_pre_existed is True
    # The table's primary key is not the registered column: its rows are not said to be one entity each.
    assert flushed_registrations(model) == [("vesk_register_concept", "Order", "order", "order_no", "")]


@pytest.mark.parametrize("existing", ["CREATE TABLE thing (name VARCHAR, n INTEGER)", "CREATE VIEW thing AS SELECT 'x' AS name, 1 AS n"])
def test_existing_table_or_view_is_adopted_without_ddl(model, existing):
    model.con._con.execute(existing)
    concept = FakeConcept(model, "Thing", {"name": STRING, "n": INTEGER})
    sync_concept_schema(concept)
    assert concept._table_pre_existed is True
    assert model.con.ddl() == []
    assert flushed_registrations(model)[0][:2] == ("vesk_register_concept", "Thing")


def test_mixed_case_table_is_not_found_but_left_untouched(model):
    model.con._con.execute('CREATE TABLE "Thing" (x INTEGER)')
    concept = FakeConcept(model, "Thing", {"name": STRING}, table_name="Thing")
    sync_concept_schema(concept)
    assert concept._table_pre_existed is False
    assert table_columns(model.con, "Thing") == [("x", "INTEGER", False)]


def test_refused_key_type_runs_nothing_and_queues_nothing(model):
    concept = FakeConcept(model, "Thing", {"name": Role("Evil", "INT); DROP TABLE x; --")})
    with pytest.raises(ValueError, match=r'^invalid thing\.name "INT\); DROP TABLE x; --": disallowed character'):
        sync_concept_schema(concept)
    assert model.con.ddl() == []
    assert flushed_registrations(model) == []


def test_plain_connection_creates_the_table_and_absorbs_a_failed_registration():
    raw = duckdb.connect()
    model = FakeModel(raw)  # no catalog-neutral path, no engine functions
    concept = FakeConcept(model, "Thing", {"name": STRING})
    sync_concept_schema(concept)
    assert concept._table_pre_existed is False
    assert raw.execute("SELECT count(*) FROM thing").fetchone() == (0,)


@pytest.mark.parametrize(("sql_type", "family"), [
    ("DECIMAL(10,2)", "fractional"),
    ("varchar(50)", "string"),
    ("  BIGINT  ", "integer"),
    ("TIMESTAMP WITH TIME ZONE", "temporal"),
    ("INTEGER[]", "integer"),
    ("INTEGER[3]", "integer"),
    ("UUID", "string"),
    ("ENUM", "string"),
    ("BIT", "binary"),
    ("INTERVAL", "temporal"),
    ("BOOL", "boolean"),
    ("LIST<INTEGER>", None),
    ("STRUCT(a INTEGER)", None),
    ("MAP(VARCHAR, INTEGER)", None),
    ("JSON", None),
    ("CHARACTER VARYING", None),
    ("(INTEGER)", None),
    ("", None),
    (None, None),
])
def test_type_family(sql_type, family):
    assert _type_family(sql_type) == family


@pytest.mark.parametrize(("columns", "identity", "details"), [
    ("a VARCHAR, v INTEGER", {"a": INTEGER}, "'a' declared BIGINT but column 'a' is VARCHAR"),
    ("a INTEGER", {"a": INTEGER}, None),
    ("a HUGEINT", {"a": INTEGER}, None),
    ("a DECIMAL(18,3)", {"a": FLOAT}, None),
    ("a UUID", {"a": STRING}, None),
    ("a JSON", {"a": INTEGER}, None),
    ("b INTEGER", {"a": STRING}, None),
    ("ID VARCHAR", {"id": INTEGER}, "'id' declared BIGINT but column 'id' is VARCHAR"),
    ("a VARCHAR, b BOOLEAN", {"a": INTEGER, "b": STRING},
     "'a' declared BIGINT but column 'a' is VARCHAR; 'b' declared VARCHAR but column 'b' is BOOLEAN"),
])
def test_brownfield_identity_type_check(model, columns, identity, details):
    model.con._con.execute(f"CREATE TABLE b ({columns})")
    concept = FakeConcept(model, "B", identity, table_name="b")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _warn_on_brownfield_identity_type_mismatch(concept, concept.get_identity_scheme())
    if details is None:
        assert caught == []
        return
    assert len(caught) == 1 and caught[0].category is UserWarning
    assert str(caught[0].message) == (
        f"vesk: concept 'B' is declared over the pre-existing table 'b' with an identify_by type that disagrees "
        f"with the real column: {details}. Comparisons still work (DuckDB casts across types), but the model's "
        "idea of the key's type is what propagates to generated identity columns and to any concept keyed on "
        "this one, so the two will stay out of step. Declare the type the column actually has, or change the column."
    )


def test_brownfield_check_compares_concept_typed_keys_and_member_columns(model):
    model.con._con.execute("CREATE TABLE b (owner_ref VARCHAR)")
    owner = FakeConcept(model, "Owner", {"n": INTEGER})
    concept = FakeConcept(model, "B", {"owner": owner}, table_name="b")
    concept.properties["owner"] = FakeProperty(model, "owner", "B", "Owner", column_name="owner_ref")
    with pytest.warns(UserWarning, match="'owner' declared BIGINT but column 'owner_ref' is VARCHAR"):
        _warn_on_brownfield_identity_type_mismatch(concept, concept.get_identity_scheme())


def test_adopted_table_warns_on_sync_and_a_failing_check_keeps_the_registration(model):
    model.con._con.execute("CREATE TABLE b (a VARCHAR)")
    concept = FakeConcept(model, "B", {"a": INTEGER}, table_name="b")
    with pytest.warns(UserWarning, match="^vesk: concept 'B'"):
        sync_concept_schema(concept)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sync_concept_schema(concept)
    assert flushed_registrations(model) == [("vesk_register_concept", "B", "b", "a", "")]
