import pandas as pd
import pytest

from veldra_duckdb.wrapper import DataFrameWrapper


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


def test_data_frames_become_numbered_tables(model):
    first = pd.DataFrame({"a": [1, 2]})
    w1, w2 = model.data(first), model.data(pd.DataFrame({"b": ["x"]}))
    assert (w1._wrapper_name, w2._wrapper_name) == ("df_1", "df_2")
    assert w1.df is first and w1._model is model
    assert _rows(model, "SELECT a FROM df_1 ORDER BY a") == [(1,), (2,)]
    assert _rows(model, "SELECT b FROM df_2") == [("x",)]


def test_data_keeps_relations_of_its_generated_names_that_it_did_not_create(model):
    model.con.execute("CREATE TABLE df_1 AS SELECT 'kept' AS s")
    model.con.execute("CREATE VIEW df_2 AS SELECT 'kept too' AS s")
    first = model.data(pd.DataFrame({"a": [1]}))
    second = model.data(pd.DataFrame({"a": [2]}))
    assert (first._wrapper_name, second._wrapper_name) == ("df_3", "df_4")
    assert _rows(model, "SELECT s FROM main.df_1 UNION ALL SELECT s FROM main.df_2 ORDER BY 1") == [("kept",), ("kept too",)]
    assert _rows(model, "SELECT a FROM df_3 UNION ALL SELECT a FROM df_4 ORDER BY 1") == [(1,), (2,)]


def test_ranges_and_second_names_never_replace_a_relation_they_did_not_create(model):
    model.con.execute("CREATE TABLE vesk_range_1 AS SELECT 'kept' AS s")
    model.con.execute("CREATE TABLE df_2 AS SELECT 'kept' AS s")
    model.con.execute("CREATE TABLE pairs AS SELECT 'kept' AS s")
    assert model.range(2)._wrapper_name == "vesk_range_2"
    wrapper = model.data(pd.DataFrame({"a": [1, 2]}))
    assert (wrapper._wrapper_name, wrapper.ref()._wrapper_name) == ("df_1", "df_3")
    with pytest.raises(ValueError, match=r"ref\('pairs'\) would replace the table or view 'pairs', which the model "
                                         r"did not create"):
        wrapper.ref("pairs")
    assert wrapper.ref("twice")._wrapper_name == wrapper.ref("twice")._wrapper_name == "twice"  # its own view again
    kept = "SELECT s FROM vesk_range_1 UNION ALL SELECT s FROM df_2 UNION ALL SELECT s FROM pairs"
    assert _rows(model, kept) == [("kept",)] * 3


def test_failed_registration_uses_up_its_number(model):
    with pytest.raises(Exception):
        model.data(object())
    assert model.data(pd.DataFrame({"a": [1]}))._wrapper_name == "df_2"


def test_table_leaves_the_users_table_untouched(model):
    model.con.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, total DOUBLE DEFAULT 0)")
    model.con.execute("INSERT INTO orders (id) VALUES (1)")
    wrapper = model.Table("orders")
    assert wrapper._wrapper_name == "orders" and list(wrapper.df["id"]) == [1]
    # still the user's own table: key, default and writes intact
    model.con.execute("INSERT INTO orders (id) VALUES (2)")
    with pytest.raises(Exception, match="(?i)duplicate|constraint"):
        model.con.execute("INSERT INTO orders (id) VALUES (2)")
    assert _rows(model, "SELECT id, total FROM orders ORDER BY id") == [(1, 0.0), (2, 0.0)]


def test_table_of_default_schema_by_qualified_name_is_the_same_table(model):
    model.con.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY)")
    assert model.Table("main.orders")._wrapper_name == "orders"
    assert _rows(model, "SELECT count(*) FROM duckdb_constraints() WHERE table_name = 'orders'") != [(0,)]


def test_table_of_another_schema_never_overwrites_an_unrelated_table(model):
    model.con.execute("CREATE SCHEMA sales")
    model.con.execute("CREATE TABLE sales.orders AS SELECT 7 AS id")
    model.con.execute("CREATE TABLE orders AS SELECT 'mine' AS note")
    with pytest.raises(ValueError, match="never replaces a table it did not create"):
        model.Table("sales.orders")
    assert _rows(model, "SELECT note FROM main.orders") == [("mine",)]


def test_table_of_another_schema_is_copied_under_its_last_name(model):
    model.con.execute("CREATE SCHEMA sales")
    model.con.execute('CREATE TABLE sales."or""ders" AS SELECT 7 AS id')
    wrapper = model.Table('sales.or"ders')
    assert wrapper._wrapper_name == 'or"ders' and list(wrapper.df["id"]) == [7]
    model.con.execute('INSERT INTO sales."or""ders" VALUES (8)')
    again = model.Table('sales.or"ders')  # the model's own copy is refreshed
    assert sorted(again.df["id"]) == [7, 8]
    assert _rows(model, 'SELECT count(*) FROM main."or""ders"') == [(2,)]


def test_table_missing_fails_before_anything_is_made(model):
    with pytest.raises(Exception, match="nowhere"):
        model.Table("nowhere")
    assert _rows(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'nowhere'") == [(0,)]


@pytest.mark.parametrize(
    ("args", "values"),
    [((5,), [0, 1, 2, 3, 4]), ((2, 10, 3), [2, 5, 8]), ((10, 0, -3), [10, 7, 4, 1]), ((0,), []), ((5, 5), []), ((2.9,), [0, 1]), ((True,), [0])],
)
def test_plain_ranges(model, args, values):
    wrapper = model.range(*args)
    assert wrapper._wrapper_name == "vesk_range_1"
    assert list(wrapper.df.columns) == ["range"]
    assert [r[0] for r in _rows(model, 'SELECT "range" FROM vesk_range_1')] == values


@pytest.mark.parametrize("args", [(), (1, 2, 3, 4)])
def test_range_arity_is_checked_before_anything_runs(model, args):
    with pytest.raises(ValueError, match=r"range\(\) takes 1 to 3 integer arguments"):
        model.range(*args)
    assert model.range(3)._wrapper_name == "vesk_range_1"


def test_rejected_range_uses_up_its_number(model):
    with pytest.raises(Exception):
        model.range(0, 5, 0)
    assert model.range(3)._wrapper_name == "vesk_range_2"


def test_ref_names_a_view_over_the_same_rows(model):
    wrapper = model.data(pd.DataFrame({"a": [1, 2]}))
    drawn = wrapper.ref()
    named = wrapper.ref("pairs")
    assert (drawn._wrapper_name, named._wrapper_name) == ("df_2", "pairs")
    assert drawn.df is wrapper.df and named._model is model
    assert _rows(model, "SELECT count(*) FROM pairs") == [(2,)]
    assert _rows(model, "SELECT table_type FROM information_schema.tables WHERE table_name = 'pairs'") == [("VIEW",)]
    with pytest.raises(ValueError, match=r"requires the wrapper to know its model"):
        DataFrameWrapper(wrapper.df).ref()


@pytest.fixture
def spans(model):
    from veldra_duckdb.types import Integer

    span = model.Concept("Span", identify_by={"id": Integer})
    span.lo = model.Property(f"{span} has {Integer:lo}")
    span.hi = model.Property(f"{span} has {Integer:hi}")
    model.con.execute("INSERT INTO span (id, lo, hi) VALUES (1, 2, 5), (2, 3, 3), (3, 0, 1)")
    return span


@pytest.mark.parametrize(
    ("bounds", "rows"),
    [
        (lambda s: (s.lo, s.hi), [(1, 2), (1, 3), (1, 4), (3, 0)]),
        (lambda s: (0, s.hi), [(1, 0), (1, 1), (1, 2), (1, 3), (1, 4), (2, 0), (2, 1), (2, 2), (3, 0)]),
    ],
    ids=["both-properties", "number-beside-property"],
)
def test_range_per_entity(model, spans, bounds, rows):
    model.range(1)
    wrapper = model.range(*bounds(spans))
    assert wrapper._wrapper_name == "vesk_range_2"
    assert list(wrapper.df.columns) == ["id", "range"]
    assert _rows(model, 'SELECT id, "range" FROM vesk_range_2 ORDER BY ALL') == rows
    assert sorted(map(tuple, wrapper.df.itertuples(index=False))) == rows
    # a temporary table of the connection, never one of the database
    assert _rows(model, "SELECT temporary FROM duckdb_tables() WHERE table_name = 'vesk_range_2'") == [(True,)]


def test_range_bounds_must_reach_one_concept_with_an_identity(model, spans):
    from veldra_duckdb.types import Integer

    other = model.Concept("Other", identify_by={"id": Integer})
    other.n = model.Property(f"{other} has {Integer:n}")
    with pytest.raises(ValueError) as err:
        model.range(spans.lo, other.n)
    assert str(err.value) == (
        "range() bounds reference more than one concept (Span, Other), so there is no single row set to generate "
        "a range per. Use bounds from one concept, or build the combination explicitly with model.data()."
    )
    abstract = model.Concept("Abstract")
    abstract.n = model.Property(f"{abstract} has {Integer:n}")
    with pytest.raises(ValueError) as err:
        model.range(abstract.n)
    assert str(err.value) == (
        "range() needs Abstract to have an identity so the generated rows can be joined back to the row that "
        "produced them."
    )
    assert getattr(model, "_range_counter", 0) == 0
