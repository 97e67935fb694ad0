"""Cast, parse, hash and decimal-type functions of the modelling language.

The library-call builders return nodes that the engine maps to SQL. The static checks (`precision`, `scale`,
`size`, `is_number`) and `digits_to_bits` answer at once from the declared type of a decimal property.
"""

import math as _host_math
import re as _host_re

from ..relationship import FunctionCallExpression

PUBLIC_NAMES = (
    "hash", "cast", "try_cast", "parse_uuid", "uuid_to_string", "parse_float", "parse_int64", "parse_int128",
    "decimal", "parse_decimal", "precision", "scale", "digits_to_bits", "size", "is_number", "parse",
)

_DECIMAL_TYPE_PATTERN = _host_re.compile(r"Number\.size\((\d+),\s*(\d+)\)")
_NOT_A_DECIMAL_REFERENCE_MESSAGE = (
    "precision()/scale()/size()/is_number() require a property reference declared via Number.size(precision, scale)"
)
_NOT_A_DECIMAL_TYPE_MESSAGE = "Expected a Number.size(precision, scale)-typed property, got type {type_name!r}"


def hash(val):
    """A hash of val."""
    return FunctionCallExpression("hash", [val])


def cast(val, type_name):
    """val cast to the SQL type named by the text type_name (for example "INTEGER")."""
    return FunctionCallExpression("cast", [val, type_name])


def try_cast(val, type_name):
    """val cast to the SQL type named by type_name, NULL where the cast fails."""
    return FunctionCallExpression("try_cast", [val, type_name])


def parse_uuid(val):
    """The text val parsed into a UUID value, NULL where it does not parse."""
    return FunctionCallExpression("parse_uuid", [val])


def uuid_to_string(val):
    """The UUID value val in its text form."""
    return FunctionCallExpression("uuid_to_string", [val])


def float(val):
    """val cast to a floating-point (DOUBLE) value."""
    return FunctionCallExpression("float", [val])


def parse_float(val):
    """The text val parsed into a DOUBLE, NULL where it does not parse (two signs, as in "+-1", do not)."""
    return FunctionCallExpression("parse_float", [val])


def parse_int64(val):
    """The text val parsed into a 64-bit integer, NULL where it does not parse.

    Only decimal digits parse, as Python's int() reads them: blanks around the digits, a leading sign and single
    underscores between digits ("1_000") are read. Anything else gives NULL rather than a near number: a fraction
    ("1.5", "2.0"), an exponent ("1e3"), hexadecimal or binary text ("0x10", "0b11"), a value out of range.
    """
    return FunctionCallExpression("parse_int64", [val])


def parse_int128(val):
    """The text val parsed into a 128-bit integer, NULL where it does not parse.

    Only decimal digits parse, as Python's int() reads them: blanks around the digits, a leading sign and single
    underscores between digits ("1_000") are read. Anything else gives NULL rather than a near number: a fraction
    ("1.5", "2.0"), an exponent ("1e3"), hexadecimal or binary text ("0x10", "0b11"), a value out of range.
    """
    return FunctionCallExpression("parse_int128", [val])


def decimal(val, precision, scale):
    """val cast to DECIMAL(precision, scale)."""
    return FunctionCallExpression("decimal", [val, precision, scale])


def parse_decimal(val, precision, scale):
    """The text val parsed into DECIMAL(precision, scale), NULL where it does not parse."""
    return FunctionCallExpression("parse_decimal", [val, precision, scale])


def _decimal_type_params(number_concept):
    member = getattr(number_concept, "prop_obj", None)
    declared = None if member is None else getattr(member, "target_type", None)
    type_name = declared if isinstance(declared, str) else getattr(declared, "name", None)
    if not type_name:
        raise ValueError(_NOT_A_DECIMAL_REFERENCE_MESSAGE)
    match = _DECIMAL_TYPE_PATTERN.match(type_name)
    if match is None:
        raise ValueError(_NOT_A_DECIMAL_TYPE_MESSAGE.format(type_name=type_name))
    return int(match.group(1)), int(match.group(2))


def precision(number_concept):
    """The declared precision (total number of digits) of a Number.size(precision, scale) property."""
    return _decimal_type_params(number_concept)[0]


def scale(number_concept):
    """The declared scale (digits after the decimal point) of a Number.size(precision, scale) property."""
    return _decimal_type_params(number_concept)[1]


def digits_to_bits(num_digits):
    """The number of bits needed to represent num_digits decimal digits: ceil(num_digits * log2(10))."""
    return _host_math.ceil(num_digits * _host_math.log2(10))


def size(number_concept):
    """The number of bits needed to represent the declared precision of a Number.size(precision, scale) property."""
    return digits_to_bits(precision(number_concept))


def is_number(number_concept):
    """True when number_concept references a property declared with Number.size(precision, scale)."""
    try:
        _decimal_type_params(number_concept)
    except ValueError:
        return False
    return True


def parse(value, number_concept):
    """The text value parsed into the declared DECIMAL(precision, scale) of a Number.size property reference."""
    declared_precision, declared_scale = _decimal_type_params(number_concept)
    return parse_decimal(value, declared_precision, declared_scale)


def raw_source(lang, source):
    """SQL text spliced into the compiled query as an expression.

    `source` is text written by whoever builds the query, trusted as any hand-written SQL is; never build it from
    data received at run time or from any untrusted input. Only lang="sql" is understood.
    """
    if str(lang).lower() != "sql":
        raise ValueError(f'raw_source(): vesk only understands lang="sql", got {lang!r}')
    from ..expression_nodes import AuthoredSqlExpression

    return AuthoredSqlExpression("raw_source", [source])
