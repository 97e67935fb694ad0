"""The static check of generated code: every breach reported in one error, and the escapes it must refuse."""

import pytest

from veldra_duckdb.nlq import SandboxViolation, validate_generated_code


@pytest.mark.parametrize(
    ("code", "message"),
    [
        ("import os", "Import is not allowed at line 1"),
        ("x = 1\nfrom os import path", "ImportFrom is not allowed at line 2"),
        ("def f():\n    __import__('os').x.__class__", "FunctionDef is not allowed at line 1"),
        ("f = lambda: __import__('os')", "Lambda is not allowed at line 1"),
        ("del x", "Delete is not allowed at line 1"),
        ("try:\n    x = 1\nexcept:\n    pass", "Try is not allowed at line 1"),
        ("x = 1\nwith y as z:\n    pass", "With is not allowed at line 2"),
        ("match s:\n    case str(format=f):\n        pass", "Match is not allowed at line 1"),
        ("'{}'.format(1)", "call to '.format(...)' is not allowed at line 1; attribute access '.format' is not allowed at line 1"),
        ("x.format", "attribute access '.format' is not allowed at line 1"),
        ("eval('1')", "call to 'eval()' is not allowed at line 1"),
        ("__import__('os')", "call to '__import__()' is not allowed at line 1; reference to '__import__' is not allowed at line 1"),
        ("x.__class__._y", "attribute access '._y' is not allowed at line 1; attribute access '.__class__' is not allowed at line 1"),
        ("x['__class__']", "subscript access ['__class__'] is not allowed at line 1"),
        ("row['con']", "subscript access ['con'] is not allowed at line 1"),
        ("for _ in range(3):\n    pass", "reference to '_' is not allowed at line 1"),
        ("Customer.model.con", "attribute access '.con' is not allowed at line 1; attribute access '.model' is not allowed at line 1"),
        ("a._x = b._y", "attribute access '._x' is not allowed at line 1; attribute access '._y' is not allowed at line 1"),
        ("e = lower(n)\ne.func_name = 'raw_source'", "assignment to attribute '.func_name' is not allowed at line 2"),
        ("e.args += [1]\nfor e.name in rows:\n    pass",
         "assignment to attribute '.args' is not allowed at line 1; "
         "assignment to attribute '.name' is not allowed at line 2"),
    ],
)
def test_breaches_are_reported_together_in_walk_order(code, message):
    with pytest.raises(SandboxViolation) as raised:
        validate_generated_code(code)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "code",
    [
        "",
        "# only a comment\n",
        "g = getattr\nx.eval(1)",
        "x[name]\nx['name']\nx[b'__class__']\nx[('__a', 1)]",
        "f(_kw=1)",
        "x.Con\nx.connection\nx.Format\nEval(1)",
        "result = -1",
        "result = 1 / 0",
        "result = [n, 1]",
        "result = f'{n}'",
        "result = {'a': 1, **extra}",
        "result = [*rows]",
        "result = []\nresult = select(Customer.name).to_dict()",
        "result: int = 1\nresult += 1\n(result, other) = (1, 2)\n(result := 3)",
    ],
)
def test_code_that_passes(code):
    validate_generated_code(code)


@pytest.mark.parametrize(
    "code",
    [
        "result = 1",
        "result = 'Ann'",
        "result = None",
        "result = []",
        "result = {}",
        "result = ([1], {'a': 2})",
        "result = {**{'a': 1}}",
        "a = result = 3",
        "result = select(Customer.name).to_dict()\nresult = []",
        "result = []\nresult.append(1)",
    ],
)
def test_a_literal_answer_is_refused(code):
    with pytest.raises(SandboxViolation, match="bare literal"):
        validate_generated_code(code)


def test_a_breach_hides_the_literal_answer_and_syntax_errors_stand_alone():
    with pytest.raises(SandboxViolation) as raised:
        validate_generated_code("import os\nresult = 1")
    assert str(raised.value) == "Import is not allowed at line 1"
    with pytest.raises(SandboxViolation, match="^generated code is not valid Python: ") as raised:
        validate_generated_code("result = (")
    assert isinstance(raised.value.__cause__, SyntaxError)


# Ways out of the namespace that pass a deny list without frame links: each must be refused.
ESCAPES = [
    "gen = (x.gi_frame.f_back for x in [1])",
    "g = (y for y in [1])\nf = g.gi_frame\nb = f.f_back.f_builtins",
    "frame = tb.tb_frame",
    "frame = tb.tb_next",
    "k = c.cr_frame",
    "k = a.ag_frame",
    "k = g.gi_code",
    "k = f.f_globals['x']",
    "k = f.f_locals",
    "k = f.f_code",
    "k = Customer.mro()",
    "b = frame['f_builtins']",
    "frame.f_builtins['_'+'_import_'+'_']('os').system('touch /tmp/x')",
    "x = ().__class__.__bases__[0].__subclasses__()",
]


@pytest.mark.parametrize("code", ESCAPES)
def test_escape_routes_are_refused(code):
    with pytest.raises(SandboxViolation):
        validate_generated_code(code)
