"""Field escaping and the nodes of plain values: literals, parameters and collection literals."""

from decimal import Decimal

import pytest

from veldra_duckdb.compiler.ast_serializer import escape, serialize_node, sql_string_literal
from veldra_duckdb.parameter import Parameter


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, ""),
        ("", ""),
        (False, "False"),
        (0, "0"),
        ("Person_1", "Person_1"),
        ("a/b", "a/b"),
        ("~x_y.z-w", "~x_y.z-w"),
        ("a b", "a%20b"),
        ("50%", "50%25"),
        (",[]", "%2C%5B%5D"),
        ("=", "%3D"),
        ("!=", "%21%3D"),
        ("<=", "%3C%3D"),
        ("+", "%2B"),
        ("é", "%C3%A9"),
        ("\x01", "%01"),
        ("line\nbreak", "line%0Abreak"),
        ("it's \"q\"", "it%27s%20%22q%22"),
        ("日本", "%E6%97%A5%E6%9C%AC"),
    ],
)
def test_escape_keeps_unreserved_bytes_and_percent_encodes_the_rest(value, expected):
    assert escape(value) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [("O'Brien", "'O''Brien'"), ("", "''"), (5, "'5'"), ("''", "''''''")],
)
def test_sql_string_literal_doubles_quotes(value, expected):
    assert sql_string_literal(value) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param(42, "[5,,42]", id="int"),
        pytest.param(-7, "[5,,-7]", id="negative-int"),
        pytest.param(10**25, "[5,,10000000000000000000000000]", id="big-int"),
        pytest.param(True, "[5,,True]", id="true"),
        pytest.param(False, "[5,,False]", id="false"),
        pytest.param(1.0, "[5,,1.0]", id="float-integral"),
        pytest.param(1e16, "[5,,1e%2B16]", id="float-large"),
        pytest.param(1e-05, "[5,,1e-05]", id="float-small"),
        pytest.param(0.1 + 0.2, "[5,,0.30000000000000004e0]", id="float-of-17-digits-as-a-double"),
        pytest.param(123456789012345.6, "[5,,123456789012345.6e0]", id="float-of-16-digits-as-a-double"),
        pytest.param(0.123456789012345, "[5,,0.123456789012345]", id="float-of-15-digits-as-a-decimal"),
        pytest.param(float("inf"), "[5,,inf]", id="float-inf"),
        pytest.param(-0.0, "[5,,-0.0e0]", id="float-negative-zero-as-a-double"),
        pytest.param(Decimal("1.50"), "[5,,1.50]", id="decimal-trailing-zero"),
        pytest.param(Decimal("1E+3"), "[5,,1E%2B3]", id="decimal-exponent"),
        pytest.param("O'Brien", "[5,,%27O%27%27Brien%27]", id="text-quote"),
        pytest.param("", "[5,,%27%27]", id="empty-text"),
        pytest.param("a,b[1]\n%é", "[5,,%27a%2Cb%5B1%5D%0A%25%C3%A9%27]", id="text-syntax-characters"),
        pytest.param(None, "", id="none-vanishes"),
        pytest.param(Parameter("limit"), "[5,,%27__VESK_PARAM_limit__%27]", id="parameter"),
    ],
)
def test_plain_values_are_constant_nodes(value, expected):
    assert serialize_node(value) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param([], "[26,,,]", id="empty-list"),
        pytest.param((), "[26,,,]", id="empty-tuple"),
        pytest.param({3, 1, 2}, "[26,,,[5,,1][5,,2][5,,3]]", id="set-sorted"),
        pytest.param(frozenset({"b", "a"}), "[26,,,[5,,%27a%27][5,,%27b%27]]", id="frozenset-sorted"),
        pytest.param([3, 1, 2], "[26,,,[5,,3][5,,1][5,,2]]", id="list-keeps-order"),
        pytest.param(["b", "a"], "[26,,,[5,,%27b%27][5,,%27a%27]]", id="text-list-keeps-order"),
        pytest.param([1, "a"], "[26,,,[5,,1][5,,%27a%27]]", id="mixed-list"),
        pytest.param([1, None, 2], "[26,,,[5,,1][5,,null][5,,2]]", id="none-item-is-null"),
        pytest.param(([1, 2], ("x",)), "[26,,,[26,,,[5,,1][5,,2]][26,,,[5,,%27x%27]]]", id="nested"),
    ],
)
def test_collection_literals_keep_every_item_in_place(value, expected):
    assert serialize_node(value) == expected


def test_a_set_of_uncomparable_items_keeps_its_iteration_order():
    items = {1, "a"}
    assert serialize_node(items) == "[26,,," + "".join(serialize_node(item) for item in items) + "]"
