"""Library-call builders: the function name and argument list each hands to the engine, and the host-side values."""

import pytest

from veldra_duckdb import Date, DateTime, Float, Model, Number, String
from veldra_duckdb import std
from veldra_duckdb.expression import Expression, FunctionCallExpression
from veldra_duckdb.std import (
    blob, bitstring, datetime as dt, json, list as lists, map as maps, math, numbers, regex, strings, struct, union,
)

X, Y, Z = object(), object(), object()


@pytest.fixture(scope="module")
def event():
    model = Model(require_extension=False)
    event = model.Concept("Event")
    event.day = model.Property(f"{event} happens on {Date:day}")
    event.at = model.Property(f"{event} happens at {DateTime:at}")
    event.title = model.Property(f"{event} has title {String:title}")
    event.price = model.Property(f"{event} has price {Number.size(10, 2):price}")
    event.wide = model.Property(f"{event} has wide {Number.size(38, 14):wide}")
    event.score = model.Property(f"{event} has score {Float:score}")
    yield event
    model.con.close()


@pytest.mark.parametrize(
    ("call", "name", "args"),
    [
        # Defaults that are written into the list, and optional last arguments left out when None.
        (lambda: strings.lpad(X, 5), "lpad", [X, 5, " "]),
        (lambda: strings.rpad(X, 5, "*"), "rpad", [X, 5, "*"]),
        (lambda: strings.substring(X, 2), "substring", [X, 2]),
        (lambda: strings.substring(X, 2, 0), "substring", [X, 2, 0]),
        (lambda: strings.trim(X, None), "trim", [X]),
        (lambda: strings.ltrim(string=X, characters=""), "ltrim", [X, ""]),
        (lambda: dt.age(X, None), "age", [X]),
        (lambda: dt.age(X, Y), "age", [X, Y]),
        (lambda: regex.regexp_extract(X, "a(b)"), "regexp_extract", [X, "a(b)", 0]),
        (lambda: blob.decode(X), "decode", [X, "utf-8"]),
        (lambda: math.isclose(X, Y), "isclose", [X, Y, 1e-09]),
        (lambda: math.isclose(X, Y, tol=0.5), "isclose", [X, Y, 0.5]),
        # Names that differ from the function's own, and parameter order kept however the call names them.
        (lambda: regex.match(X, "^a"), "regex_match_anchored", [X, "^a"]),
        (lambda: regex.sub(replacement=Z, pattern=Y, expr=X), "regex_sub", [X, Y, Z]),
        (lambda: lists.list_prepend(X, Y), "list_prepend", [X, Y]),
        (lambda: lists.list_slice(X, end=3, start=1), "list_slice", [X, 1, 3]),
        (lambda: bitstring.bit_position(bitstring_expr=Y, substring_expr=X), "bit_position", [X, Y]),
        (lambda: maps.element_at(key_expr=Y, map_expr=X), "element_at", [X, Y]),
        (lambda: dt.date_diff("day", X, Y), "date_diff", ["day", X, Y]),
        (lambda: math.radians(degrees=X), "radians", [X]),
        (lambda: numbers.cast(None, "INTEGER"), "cast", [None, "INTEGER"]),
        # Variadic and keyword-pack calls: a new list in call order, names as plain text.
        (lambda: math.coalesce(), "coalesce", []),
        (lambda: math.least(X), "least", [X]),
        (lambda: lists.list_value(X, Y, Z), "list_value", [X, Y, Z]),
        (lambda: json.json_array(X, [1, 2]), "json_array", [X, [1, 2]]),
        (lambda: struct.struct_pack(b=X, a=None), "struct_pack", ["b", X, "a", None]),
        (lambda: json.json_object(**{"two words": X}), "json_object", ["two words", X]),
        (lambda: union.union_value(num=X), "union_value", ["num", X]),
        (lambda: std.system_module.version(), "version", []),
    ],
)
def test_call_name_and_arguments(call, name, args):
    node = call()
    assert type(node) is FunctionCallExpression and node.func_name == name
    assert len(node.args) == len(args) and all(got is want or got == want for got, want in zip(node.args, args))


def test_each_call_builds_its_own_node_and_list():
    first, second = math.pi(), math.pi()
    assert first is not second and first.args is not second.args
    items = [X, Y]
    assert strings.join(items, ", ").args[0] is items and maps.map(items, items).args == [items, items]


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: union.union_value(), ValueError, r"^union_value\(\) takes exactly one keyword argument "
                                                  r"\(member=value\), got 0$"),
        (lambda: union.union_value(a=1, b=2), ValueError, r"got 2$"),
        (lambda: union.union_value(1), TypeError, r"positional"),
        (lambda: json.json_object(X), TypeError, r"positional"),
        (lambda: json.json_array(a=X), TypeError, r"unexpected keyword"),
        (lambda: strings.trim(X, Y, Z), TypeError, r"positional"),
        (lambda: blob.encode(X, "utf-8"), TypeError, r"positional"),
        (lambda: math.round(X), TypeError, r"precision"),
        (lambda: math.acoth(0), ZeroDivisionError, r"division"),
        (lambda: numbers.raw_source("python", "1"), ValueError,
         r'^raw_source\(\): vesk only understands lang="sql", got \'python\'$'),
        (lambda: numbers.raw_source(None, "1"), ValueError, r"got None$"),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_composed_math_functions():
    acot = math.acot(0)
    assert (type(acot), acot.op, acot.left.op, acot.left.right) == (Expression, "-", "/", 2)
    assert (acot.left.left.func_name, acot.right.func_name, acot.right.args) == ("pi", "atan", [0])
    coth = math.coth(X)
    assert (coth.left, coth.op, coth.right.func_name, coth.right.args) == (1, "/", "tanh", [X])
    assert math.acoth(2).func_name == "atanh" and math.acoth(2).args == [0.5]
    inner = math.acoth(math.pi()).args[0]
    assert (inner.left, inner.op, inner.right.func_name) == (1, "/", "pi")


def test_date_like_pattern_operands_are_cast_to_text(event):
    for build in (strings.like, strings.ilike, strings.glob):
        for member in (event.day, event.at):
            node = build(member, event.day)
            assert node.args[0].func_name == "cast" and node.args[0].args == [member, "VARCHAR"]
            assert node.args[1] is event.day
        for operand in (event.title, event.price, event, "2024-%", strings.lower(event.day)):
            assert build(operand, "x").args[0] is operand
    assert strings.contains(event.day, "2024").args[0] is event.day


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda: dt.date(2024, 3, 7), "2024-03-07"),
        (lambda: dt.date(7, 1, 1), "0007-01-01"),
        (lambda: dt.date(12345, 1, 1), "12345-01-01"),
        (lambda: dt.date(-5, 1, 1), "-005-01-01"),
        (lambda: dt.date(2024, 13, 40), "2024-13-40"),
        (lambda: dt.datetime(2024, 3, 7), "2024-03-07T00:00:00Z"),
        (lambda: dt.datetime(2024, 3, 7, 14, 5, 9, "+02:00"), "2024-03-07T14:05:09+02:00"),
        (lambda: dt.datetime(2024, 3, 7, 14, 5, 9, "utc"), "2024-03-07T14:05:09utc"),
        (lambda: dt.datetime(2024, 3, 7, 14, 5, 9, ""), "2024-03-07T14:05:09"),
    ],
)
def test_date_literals(call, text):
    assert call() == text


@pytest.mark.parametrize(
    ("call", "error"),
    [(lambda: dt.datetime(2024, 1, 1, second=9.5), ValueError), (lambda: dt.date("2024", 1, 1), ValueError),
     (lambda: dt.date(None, 1, 1), TypeError)],
)
def test_date_literal_components_must_be_integers(call, error):
    with pytest.raises(error):
        call()


class _Member:
    def __init__(self, target_type):
        self.target_type = target_type


class _Reference:
    def __init__(self, target_type):
        self.prop_obj = _Member(target_type)


@pytest.mark.parametrize(
    ("reference", "params"),
    [
        (_Reference("Number.size(10, 2)"), (10, 2)),
        (_Reference("Number.size(10,2) and more"), (10, 2)),
        (_Reference(Number.size(38, 14)), (38, 14)),
        (_Reference("Number.size(10 ,2)"), "Expected a Number.size(precision, scale)-typed property, got type "
                                            "'Number.size(10 ,2)'"),
        (_Reference(Float), "got type 'Float'"),
        (_Reference(None), "require a property reference declared via Number.size(precision, scale)"),
        (None, "require a property reference"),
        (3, "require a property reference"),
    ],
)
def test_decimal_type_checks(reference, params):
    if isinstance(params, tuple):
        assert (numbers.precision(reference), numbers.scale(reference), numbers.is_number(reference)) == (*params, True)
    else:
        assert numbers.is_number(reference) is False
        for check in (numbers.precision, numbers.scale, numbers.size, lambda r: numbers.parse("1", r)):
            with pytest.raises(ValueError, match=params.replace("(", r"\(").replace(")", r"\)")):
                check(reference)


def test_decimal_checks_on_declared_properties(event):
    assert (numbers.size(event.price), numbers.size(event.wide)) == (34, 127)
    parsed = numbers.parse("999.99", event.price)
    assert (parsed.func_name, parsed.args) == ("parse_decimal", ["999.99", 10, 2])
    assert not numbers.is_number(event.score) and not numbers.is_number(event) and not numbers.is_number(event.ref())
    assert [numbers.digits_to_bits(n) for n in (0, 1, 2, 3, 9, 10, 18, 19, 38, 2.5, -1)] == [
        0, 4, 7, 10, 30, 34, 60, 64, 127, 9, -3]


def test_raw_source_keeps_only_the_source():
    for lang in ("sql", "SQL", "Sql"):
        assert numbers.raw_source(lang, "1 + 1").args == ["1 + 1"]
