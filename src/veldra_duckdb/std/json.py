"""JSON functions of the modelling language: each builds a library call that the engine maps to SQL."""

from ..relationship import FunctionCallExpression


def json_extract(json_expr, path):
    """The JSON element at a path, taken from a JSON string or JSON column."""
    return FunctionCallExpression("json_extract", [json_expr, path])


def json_extract_string(json_expr, path):
    """The JSON element at a path, as a string."""
    return FunctionCallExpression("json_extract_string", [json_expr, path])


def json_array(*args):
    """Builds a JSON array from the arguments."""
    return FunctionCallExpression("json_array", list(args))


def json_object(**kwargs):
    """Builds a JSON object from the name-value pairs (in the order given)."""
    args = []
    for name, value in kwargs.items():
        args.extend((name, value))
    return FunctionCallExpression("json_object", args)


def json_valid(json_expr):
    """True exactly when Python's json.loads reads the text as strict JSON: NaN and Infinity, trailing commas,
    leading zeros, raw control characters in a string and an empty or blank text are refused; escapes of lone
    surrogates and numbers too large for a float (1e999) are accepted. Like json.loads, it refuses an integer of more
    than 4300 digits and nesting deeper than 900 arrays and objects (json.loads stops a little under 1000)."""
    return FunctionCallExpression("json_valid", [json_expr])


def json_type(json_expr):
    """The type of the JSON root element."""
    return FunctionCallExpression("json_type", [json_expr])


def json_structure(json_expr):
    """The structural representation (schema) of the JSON value."""
    return FunctionCallExpression("json_structure", [json_expr])


def json_keys(json_expr):
    """The list of keys at the root of a JSON object."""
    return FunctionCallExpression("json_keys", [json_expr])
