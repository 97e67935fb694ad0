"""Type roles and their SQL types, primitive variables, query parameters and composite identity keys."""

import duckdb
import pytest
from expression_support import run_in_module

from veldra_duckdb import types as ty
from veldra_duckdb.composite_key import composite_key_sql, escaped_key_part_sql
from veldra_duckdb.expression import Expression
from veldra_duckdb.parameter import Parameter


def test_role_text_forms():
    assert (f"{ty.String:name}", f"{ty.Integer}", str(ty.Integer), repr(ty.Integer)) == (
        "{Primitive:String:name}", "{Primitive:Integer}", "{Primitive:Integer}", "Integer")
    assert repr([ty.Float, ty.Date]) == "[Float, Date]"


def test_decimal_roles_are_new_objects_named_without_blanks():
    first, second = ty.Number.size(10, 2), ty.Number.size(10, 2)
    assert (first.name, first.sql_type, f"{first}") == ("Number.size(10,2)", "DECIMAL(10,2)",
                                                        "{Primitive:Number.size(10,2)}")
    assert first is not second and first != second


def test_automatic_variables_get_distinct_sixteen_character_names():
    first, second = ty.Integer.ref(), ty.Integer.ref()
    assert first.var_name != second.var_name
    assert all(len(v.var_name) == 16 and v.var_name.startswith("val_ref_") for v in (first, second))


@pytest.mark.parametrize(("module_name", "internal"), [("veldra_duckdb.compiler.x", True), ("user_code", False)])
def test_variables_of_one_name_are_one_variable_to_package_code(module_name, internal):
    age, again = ty.Integer.ref("age"), ty.Integer.ref("age")
    result = run_in_module(module_name, "left == right", left=age, right=again)
    assert result is True if internal else isinstance(result, Expression)
    assert (hash(age) == hash(again), age._dedup_key()) == (True, ("PrimitiveReference", "age"))
    assert run_in_module("user_code", "v == v", v=age) is True
    if internal:
        assert run_in_module(module_name, "len({left, right})", left=age, right=again) == 1


def test_variable_text_forms():
    age = ty.Integer.ref("age")
    assert (repr(age), f"{age}", f"{age:years}") == ("age", "{Primitive:Integer:age}", "{Primitive:Integer:age:years}")


@pytest.mark.parametrize(
    ("target_type", "default", "sql_type"),
    [
        (None, "VARCHAR", "VARCHAR"),
        (None, "BIGINT", "BIGINT"),
        (ty.Date, "VARCHAR", "DATE"),
        ("Integer", "VARCHAR", "BIGINT"),
        ("Number.size(38, 14)", "VARCHAR", "DECIMAL(38,14)"),
        ("Number.size(10,2)x", "VARCHAR", "DECIMAL(10,2)"),
        ("Any", "VARCHAR", "DOUBLE"),
    ],
)
def test_resolve_sql_type(target_type, default, sql_type):
    assert ty.resolve_sql_type(target_type, default) == sql_type


@pytest.mark.parametrize(
    ("name", "hint"),
    [
        ("Int", " Did you mean 'Integer'?"),
        ("integer", " Did you mean 'Integer'?"),
        ("Datetime", " Did you mean 'DateTime'?"),
        ("Timestamp", ""),
        ("Any", ""),
        ("Number.size(a,b)", ""),
    ],
)
def test_unrecognised_type_names_are_refused_with_a_suggestion(name, hint):
    message = f"Unrecognized primitive type name {name!r}.{hint} Valid names: Boolean, Date, DateTime, Float, Integer, String."
    for resolve in (ty.resolve_primitive_type_name, ty.resolve_sql_type):
        if name == "Any" and resolve is ty.resolve_sql_type:
            continue
        with pytest.raises(ValueError) as raised:
            resolve(name)
        assert str(raised.value) == message


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("Integer", ty.Integer),
        (ty.Integer, ty.Integer),
        ("Number.size(10,2)x", "Number.size(10,2)x"),
        ("Any", "Any"),
        ("Foo", "Foo"),
        (None, None),
    ],
)
def test_resolve_type_role_hands_unknown_values_back(value, expected):
    assert ty.resolve_type_role(value) is expected or ty.resolve_type_role(value) == expected


def test_resolve_type_role_makes_decimal_roles():
    role = ty.resolve_type_role("Number.size(10, 2)")
    assert (type(role), role.name, role.sql_type) == (ty.Type, "Number.size(10, 2)", "DECIMAL(10,2)")


@pytest.mark.parametrize("name", ["limit", "_x", "x1", "MinAge", "a_1_b"])
def test_valid_parameter_names(name):
    parameter = Parameter(name)
    assert (parameter.name, repr(parameter)) == (name, f"Parameter({name})")
    assert isinstance(parameter > 3, Expression)


@pytest.mark.parametrize("name", ["1x", "", "a-b", "a b", "a.b", "näme", "abc\n"])
def test_invalid_parameter_names(name):
    with pytest.raises(ValueError) as raised:
        Parameter(name)
    assert str(raised.value).startswith(f"Parameter({name!r}) is not a valid parameter name -- ")


@pytest.mark.parametrize(
    ("parts", "key"),
    [
        (("'EU_west'", "7"), "EU\\_west_7"),
        (("'x\\y'", "'z'"), "x\\\\y_z"),
        (("'x\\_y'",), "x\\\\\\_y"),
        (("'a_b'", "'c'"), "a\\_b_c"),
        (("'a'", "'b_c'"), "a_b\\_c"),
        (("DATE '2024-01-02'", "1.5"), "2024-01-02_1.5"),
        (("NULL", "'a'"), "a"),
        (("'a'", "NULL"), "a"),
    ],
)
def test_composite_keys_in_duckdb(parts, key):
    assert duckdb.sql("SELECT " + composite_key_sql(parts)).fetchone()[0] == key


def test_composite_key_text_is_the_one_every_site_shares():
    part = "replace(replace(CAST({} AS VARCHAR), '\\', '\\\\'), '_', '\\_')"
    assert composite_key_sql(["a", "b"]) == "CONCAT_WS('_', " + part.format("a") + ", " + part.format("b") + ")"
    assert escaped_key_part_sql('tbl."Region"') == part.format('tbl."Region"')


def test_composite_keys_keep_part_order():
    rows = duckdb.sql(
        f"SELECT {composite_key_sql(['a', 'b'])}, {composite_key_sql(['b', 'a'])} FROM (SELECT 'p' AS a, 'q' AS b)"
    ).fetchone()
    assert rows == ("p_q", "q_p")
