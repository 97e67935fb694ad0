"""Library functions over members answer as Python's own libraries do (fnmatch, re, str, decimal, json, codecs),
through the whole query road, in child processes under UTC, Tokyo and Los Angeles.

Each group is one function over the members of one concept: a row per input, missing values among them; the child
returns the column the query gives, the parent compares it with the answers of Python's libraries.
"""

import decimal
import fnmatch
import functools
import json
import math
import random
import re
from concurrent.futures import ThreadPoolExecutor

import pytest
from zone_children import ZONES, run_in_zone


WHITESPACE = "".join(chr(c) for c in range(0x3001) if chr(c).isspace())
TEXTS = ["straße", "ß", "Zoë", "ΟΔΟΣ", "日本語 テキスト", "a\u00a0b", "٣٤ and 12", "x_y-z", " \u3000pad\u00a0 ",
         "line\nbreak", "e\u0301", "", "[a]-b", "tab\tend", "\u2028sep\u2029", "Ǆemo ⅫⅣ ²",
         # Letters and digits of a Unicode newer than Python 3.11's (Nag Mundari, Kawi, CJK extension H), which its re
         # counts as neither: \W and \D, not \w and \d.
         "\U0001e4d0a\U00011f50 \U00031350\u0663"]

CHILD = r"""
import json, sys
import pandas as pd
from veldra_duckdb import Model, std
from veldra_duckdb.std import strings, regex, blob_module, json_module, numbers, math as std_math, bitstring_module, list_module
from veldra_duckdb.types import Integer, String, Float

FUNCTIONS = {
    "glob": strings.glob, "findall": regex.findall, "search": regex.search, "fullmatch": regex.fullmatch,
    "sub": regex.sub, "split": regex.regexp_split_to_array, "strip": strings.strip, "trim": strings.trim,
    "ltrim": strings.ltrim, "rtrim": strings.rtrim, "round": std_math.round, "floor": std_math.floor,
    "ceil": std_math.ceil, "json_valid": json_module.json_valid, "upper": strings.upper, "lower": strings.lower,
    "decode": lambda text, encoding: blob_module.decode(blob_module.unhex(text), encoding),
    "bit_count64": bitstring_module.bit_count,
    "cosine to (1, 0)": lambda a, b: list_module.list_cosine_similarity(list_module.list_value(a, b),
                                                                        list_module.list_value(1.0, 0.0)),
    "bit_count128": lambda text: bitstring_module.bit_count(numbers.parse_int128(text)),
}
TYPES = {"String": String, "Integer": Integer, "Float": Float}


def plain(value):
    if value is pd.NA or value is None:
        return None
    if hasattr(value, "tolist"):
        value = value.tolist()
    if isinstance(value, float) and value != value:
        return None
    if isinstance(value, list):
        return [plain(item) for item in value]
    return value


m = Model()
out = {}
for number, group in enumerate(json.loads(sys.stdin.read())):
    name = f"G{number}"
    concept = m.Concept(name, identify_by={"rid": Integer})
    for index, type_name in enumerate(group["types"]):
        m.Property("{Concept:" + name + "} has {Primitive:" + type_name + ":a" + str(index) + "}")
    m.define(*(concept.new(rid=rid, **{f"a{i}": v for i, v in enumerate(row) if v is not None})
               for rid, row in enumerate(group["rows"])))
    r = concept.ref()
    args = [getattr(r, f"a{i}") for i in range(len(group["types"]))] + group["constants"]
    call = FUNCTIONS[group["function"]](*args)
    try:
        frame = m.select(r.rid, call.alias("v")).to_df().sort_values("rid")
        out[group["label"]] = [plain(v) for v in frame["v"]]
    except Exception as error:
        out[group["label"]] = {"error": str(error)}
    if group.get("rule"):
        concept.hit = m.Property("{Concept:" + name + "} has {Primitive:Integer:hit}")
        m.where(call).define(r.hit(1))
        frame = m.where(r.hit == 1).select(r.rid).to_df()
        out[group["label"] + " in a rule"] = sorted(frame["rid"].tolist())
print(json.dumps(out))
"""


def _random_globs(count):
    rng = random.Random(70)
    pattern_alphabet = list("ab-!]^[*?\\éß日\n") + ["[!", "[a-", "-]", "*[", "]"]
    text_alphabet = "ab-!]^[\\éß日\n"
    pairs = []
    for _ in range(count):
        pattern = "".join(rng.choice(pattern_alphabet) for _ in range(rng.randint(0, 6)))
        text = "".join(rng.choice(text_alphabet) for _ in range(rng.randint(0, 4)))
        pairs.append([text, pattern])
    return pairs


def _strict_json(text):
    def refuse(constant):
        raise ValueError(constant)

    try:
        json.loads(text, parse_constant=refuse)
    except (ValueError, RecursionError):
        return False
    return True


def _round_half_away(value, digits):
    step = decimal.Decimal(1).scaleb(-digits)
    return int(decimal.Decimal(value).quantize(step, rounding=decimal.ROUND_HALF_UP))


def _on_text(function):
    return lambda text, *rest: None if text is None else function(text, *rest)


INT64 = 2 ** 63
NEAR_BOUNDS = [INT64 - 1, -INT64, INT64 - 51, INT64 - 50, -INT64 + 49, 25, -25, 15, 0, 9007199254740993, None]
ROUNDINGS = [(value, digits) for value in NEAR_BOUNDS[:-1] + [9 * 10 ** 18, -9 * 10 ** 18, 92 * 10 ** 17, 1250, -1250]
             for digits in [-1, -2, -3, -16, -17, -18, -19, -20, -39, 0, 2]]
JSON_TEXTS = ["[1, 2,]", '{"a": 1,}', "NaN", "Infinity", "-Infinity", "[nan]", "[inf]", "[1, 2]", '{"a": [1, {}]}',
              '"NaN, ]"', '{"k": "Infinity,}"}', "1e5", "-0", "true", "[true, false, null]", "01", "[1,,2]",
              '{"a" 1}', "'a'", " 1 ", "[1] [2]", '{"a": "x\\\\"}', '["\\"", 2,]', '["a", "b"]', '{"a": true, "b": [null]}', "\f1",
              "[1, 2\n,\t]", '"\\ud800"', '["\\udfff", "\\ud83d\\ude00"]', '"a\tb"', '"a\x01b"', '"a\x7fb"', "", "  \n",
              "1e999", "-1e999", "1" * 4300, "-" + "1" * 4301, "1" * 4400 + ".5", "[" * 50 + "]" * 50,
              "[" * 5000 + "]" * 5000, '{"a":' * 3000 + "1" + "}" * 3000, "\ufeff1", "-01", "-", "1.", ".5", "1e",
              '"\\x"', '"\\u12"', '"\\uABcd"', "[-0.0e-0]", "1E+2", '{"a": 1 "b": 2}', None]
CASE_TEXTS = TEXTS + ["ﬁx ﬂ", "ΑΣ.", "Α'Σ Σ", "ΑΣ'Α", "İstanbul", "ŉ ǰ ΐ", "Ǉ ǈ ǉ", "𐐨𐐀", "ǅ", "ΣΑΣ ΜΑΣ!"]


def _random_case_texts(count):
    rng = random.Random(71)
    alphabet = "aZßΣσςİıﬁŉΐǅ'. \u0301ΑΩ日1"
    return ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6))) for _ in range(count)]


def _random_split_texts(count):
    rng = random.Random(74)
    return ["".join(rng.choice("abx,é\t 日") for _ in range(rng.randint(0, 7))) for _ in range(count)]


# Python's $ also matches before a final newline, and after an empty match Python first tries a longer match at the
# same place ("|b", "a*?"): the texts hold no newline and the patterns no empty first choice.
SPLIT_PATTERNS = ["x*", ",", "^a", "a$", "^", "$", "", ",?", "(?:ab)*", "a+", r"\W+", r"\s*", "[^a]", r"(?:,|^)",
                  r"\(", "[(]", r"\d?"]
SPLIT_TEXTS = TEXTS[:11] + _random_split_texts(60)
LATIN_BLOBS = ["e941", "ff00c3a9", "", "7e", None]

REFUSED = "refused"
BOUNDARY_REFUSED = "refused for its word boundary"
# Texts whose letters and digits are all ASCII, where the engine's \b and \B are Python's.
ASCII_WORDS = ["ab cab", "abab", "a→b ab", "—ab—", "ab\u00a0ab", "x_ab ab_", "", "b", "ab\nab", "12ab 3b"]
RE_FUNCTIONS = {"findall": re.findall, "search": lambda p, t: re.search(p, t) is not None,
                "sub": lambda p, t: re.sub(p, "_", t)}
GROUP_REFUSED = "refused for its group"
GROUPS_REFUSED = "refused for its groups"

GROUPS = [
    # (label, function, member types, constants, rows, oracle of one row, run also as a rule's condition)
    ("glob of member patterns", "glob", ["String", "String"], [], _random_globs(400) + [[None, "*"], ["a", None]],
     lambda text, pattern: None if text is None or pattern is None else fnmatch.fnmatchcase(text, pattern), True),
    ("glob of a constant set", "glob", ["String"], ["*[ßé]*"], [[t] for t in TEXTS] + [[None]],
     _on_text(lambda text: fnmatch.fnmatchcase(text, "*[ßé]*")), True),
    ("glob of a constant ?", "glob", ["String"], ["stra?e"], [[t] for t in TEXTS],
     _on_text(lambda text: fnmatch.fnmatchcase(text, "stra?e")), True),
    *[(f"findall {pattern}", "findall", ["String"], [pattern], [[t] for t in TEXTS] + [[None]],
       _on_text(lambda text, p=pattern: re.findall(p, text)), False)
      for pattern in [r"\w+", r"\W+", r"\d+", r"\D+", r"\s+", r"\S+", r"[\w-]+", r"[\d\s]+", r"[^\s\d]+", r"[\S]+",
                      r"[\D]+", r"\\w", r"[^\W\d_]+", r"[\W]+", r"[^\W]+", r"[\W\d]+", r"[^\W\s]", r"[a\W]+"]],
    ("findall of member patterns", "findall", ["String", "String"], [],
     [[text, pattern] for text in TEXTS for pattern in [r"\w+", r"[\d\s]+", r"\S+", r"\D\d", r"[]\w]+",
                                                         r"\\w", r"[^\W\d_]+", r"[\W_]+"]] + [[None, r"\w"], ["a", None]],
     lambda text, pattern: None if text is None or pattern is None else re.findall(pattern, text), False),
    *[(f"{function} {pattern} on texts of ASCII words", function, ["String"],
       [pattern] + (["_"] if function == "sub" else []), [[t] for t in ASCII_WORDS],
       _on_text(lambda text, f=function, p=pattern: RE_FUNCTIONS[f](p, text)), False)
      for function in ["findall", "search", "sub"] for pattern in [r"\bab", r"b\b", r"\Bb", r"\b"]],
    *[(f"{function} {pattern} on {text!r} refused", function, ["String"], [pattern] + extra, [[text]],
       BOUNDARY_REFUSED, False)
      for function, extra in [("findall", []), ("search", []), ("sub", ["_"]), ("split", [])]
      for pattern in [r"\bab", r"c\B"] for text in ["café!", "straße", "日本語 abc", "٣ ab"]],
    *[(f"findall {pattern} of one group", "findall", ["String"], [pattern], [[t] for t in TEXTS + ASCII_WORDS],
       _on_text(lambda text, p=pattern: re.findall(p, text)), False)
      for pattern in [r"(\w)\w", r"a(b)?", r"(?P<x>[ab])c?", r"(\S+)\s", r"\((.)"]],
    *[(f"findall {pattern} of two groups refused", "findall", ["String"], [pattern], [["ab"]], GROUPS_REFUSED, False)
      for pattern in [r"(a)(b)", r"(a(b))", r"(?P<x>a)(b)?"]],
    ("findall of a member pattern with a group refused", "findall", ["String", "String"], [], [["ab", "a(b)"]],
     GROUP_REFUSED, False),
    ("findall of member patterns with \\b", "findall", ["String", "String"], [],
     [["ab cab", r"\bab"], ["ab cab", r"[\b]"], ["a→b", r"\b"], ["ab\u00a0ab", r"\bab\b"]],
     lambda text, pattern: re.findall(pattern, text), False),
    ("findall of a member pattern with \\b on café refused", "findall", ["String", "String"], [],
     [["café", r"\b"]], BOUNDARY_REFUSED, False),
    ("search \\s", "search", ["String"], [r"\s"], [[t] for t in TEXTS],
     _on_text(lambda text: re.search(r"\s", text) is not None), True),
    ("fullmatch \\w+", "fullmatch", ["String"], [r"\w+"], [[t] for t in TEXTS],
     _on_text(lambda text: re.fullmatch(r"\w+", text) is not None), False),
    ("sub \\s+", "sub", ["String"], [r"\s+", "_"], [[t] for t in TEXTS],
     _on_text(lambda text: re.sub(r"\s+", "_", text)), False),
    ("split \\W+", "split", ["String"], [r"\W+"], [[t] for t in TEXTS],
     _on_text(lambda text: re.split(r"\W+", text)), False),
    *[(f"split by the constant {pattern}", "split", ["String"], [pattern], [[t] for t in SPLIT_TEXTS] + [[None]],
       _on_text(lambda text, p=pattern: re.split(p, text)), False) for pattern in SPLIT_PATTERNS],
    ("split by member patterns", "split", ["String", "String"], [],
     [[text, pattern] for text in SPLIT_TEXTS[:12] for pattern in SPLIT_PATTERNS] + [[None, ","], ["a", None]],
     lambda text, pattern: None if text is None or pattern is None else re.split(pattern, text), False),
    *[(f"split by {pattern} refused", "split", ["String"], [pattern], [["a(b)c"]], GROUP_REFUSED, False)
      for pattern in ["(b)", "a|(b)", r"\((b)", "[(](b)", "(?P<n>b)"]],
    ("split by member patterns with a group refused", "split", ["String", "String"], [], [["abc", "(b)"]],
     GROUP_REFUSED, False),
    *[(name, name, ["String"], [], [[t] for t in TEXTS] + [[WHITESPACE + "x" + WHITESPACE], [None]],
       _on_text(lambda text, n=name: getattr(text, {"trim": "strip", "ltrim": "lstrip", "rtrim": "rstrip"}.get(n, n))()),
       False)
      for name in ["strip", "trim", "ltrim", "rtrim"]],
    *[(f"round to {digits}", "round", ["Integer"], [digits],
       [[v] for v in NEAR_BOUNDS if v is None or -INT64 <= _round_half_away(v, digits) < INT64],
       lambda value, d=digits: None if value is None else _round_half_away(value, d), False)
      for digits in [-2, -1, -18, -19, -20, -38, -39, -60, 0, 3]],
    *[(f"round of {value} to {digits} refused", "round", ["Integer"], [digits], [[value]], REFUSED, False)
      for digits in [-1, -2, -3, -19, -20] for value in NEAR_BOUNDS
      if value is not None and not -INT64 <= _round_half_away(value, digits) < INT64],
    ("round to digits held in a member", "round", ["Integer", "Integer"], [],
     [[value, digits] for value, digits in ROUNDINGS if -INT64 <= _round_half_away(value, digits) < INT64]
     + [[None, -2], [5, None]],
     lambda value, d: None if value is None or d is None else _round_half_away(value, d), False),
    *[(f"round of {value} to the {digits} digits of a member refused", "round", ["Integer", "Integer"], [],
       [[value, digits]], REFUSED, False)
      for value, digits in [(INT64 - 1, -1), (-INT64, -3), (-INT64, -19)]],
    ("floor of Integer", "floor", ["Integer"], [], [[v] for v in NEAR_BOUNDS],
     lambda value: value, False),
    ("ceil of Integer", "ceil", ["Integer"], [], [[v] for v in NEAR_BOUNDS],
     lambda value: value, False),
    ("floor of Float", "floor", ["Float"], [], [[v] for v in [-1.5, 1.5, -1e-20, 2.0, 1e300, -0.5, None]],
     lambda value: None if value is None else float(math.floor(value)), False),
    ("ceil of Float", "ceil", ["Float"], [], [[v] for v in [-1.5, 1.5, 1e-20, 2.0, -1e300, -0.5, None]],
     lambda value: None if value is None else float(math.ceil(value)), False),
    ("bit_count of 128 bits", "bit_count128", ["String"], [],
     [[str(v)] for v in [-1, -2, 2 ** 127 - 1, -(2 ** 127), 0, 255]] + [[None]],
     _on_text(lambda text: (int(text) & (2 ** 128 - 1)).bit_count()), False),
    ("bit_count of 64 bits", "bit_count64", ["Integer"], [], [[v] for v in [-1, INT64 - 1, -INT64, 7, None]],
     lambda value: None if value is None else (value & (2 ** 64 - 1)).bit_count(), False),
    ("cosine of member vectors", "cosine to (1, 0)", ["Float", "Float"], [],
     [[3.0, 0.0], [0.0, 2.0], [-2.0, 0.0], [3.0, None], [None, 1.0], [None, None], [0.0, 0.0]],
     lambda a, b: None if a is None or b is None or math.hypot(a, b) == 0 else a / math.hypot(a, b), False),
    *[(name, name, ["String"], [], [[t] for t in CASE_TEXTS + _random_case_texts(200)] + [[None]],
       _on_text(lambda text, n=name: getattr(text, n)()), False) for name in ["upper", "lower"]],
    ("json_valid", "json_valid", ["String"], [], [[t] for t in JSON_TEXTS], _on_text(_strict_json), True),
    ("decode latin-1", "decode", ["String"], ["latin-1"], [[h] for h in LATIN_BLOBS],
     _on_text(lambda hexadecimal: bytes.fromhex(hexadecimal).decode("latin-1")), False),
]


def _run(zone):
    payload = [{"label": label, "function": function, "types": types, "constants": constants, "rows": rows,
                "rule": rule} for label, function, types, constants, rows, _, rule in GROUPS]
    return run_in_zone(CHILD, payload, zone)


@functools.cache
def _answers(zone):
    return _run(zone)


def _all_zones():
    # The three children at once: each takes minutes on a loaded machine, and every pytest worker runs its own.
    with ThreadPoolExecutor(len(ZONES)) as pool:
        return dict(zip(ZONES, pool.map(_answers, ZONES), strict=True))


def _wrong_answers(group, answers):
    """What the child answered otherwise than Python for `group`, or None."""
    label, _, _, _, rows, oracle, rule = group
    got = answers[label]
    refusals = {REFUSED: ("without overflowing",), BOUNDARY_REFUSED: ("cannot use \\b or \\B",),
                GROUPS_REFUSED: ("two or more capturing groups",), GROUP_REFUSED: ("capturing group", "(?:...)")}
    for refused, words in refusals.items():
        if oracle is refused:
            return None if "error" in got and all(word in got["error"] for word in words) else got
    expected = [oracle(*row) for row in rows]
    wrong = [(row, value, want) for row, value, want in zip(rows, got, expected)
             if value != want or type(value) is not type(want)]
    if wrong or len(got) != len(expected):
        return wrong[:10] if wrong else f"{len(got)} answers for {len(expected)} rows"
    if rule and answers[label + " in a rule"] != [i for i, want in enumerate(expected) if want is True]:
        return {"in a rule": answers[label + " in a rule"]}
    return None


# One test per zone, each group's answers checked in it: a test per group would have every pytest worker that takes
# one run the zone's child again.
@pytest.mark.parametrize("zone", ZONES)
def test_library_calls_answer_as_python(zone):
    answers = _answers(zone)
    wrong = {group[0]: problem for group in GROUPS if (problem := _wrong_answers(group, answers)) is not None}
    assert not wrong, wrong


def test_every_zone_gives_the_same_answers():
    answers = _all_zones()
    assert answers["Asia/Tokyo"] == answers["UTC"] == answers["America/Los_Angeles"]
