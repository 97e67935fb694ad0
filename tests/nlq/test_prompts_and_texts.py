"""The texts the language model reads and the ones it sends back: prompts, code extraction, schema, errors."""

import json

import pytest

from veldra_duckdb import Model
from veldra_duckdb.nlq import SandboxExecutionError, build_prompt, serialize_model_schema
from veldra_duckdb.nlq.error_translation import translate_error
from veldra_duckdb.nlq.pipeline import _SYSTEM_INSTRUCTIONS, _extract_code, build_retry_prompt
from veldra_duckdb.types import Integer


def test_prompt_without_examples_or_history():
    assert build_prompt("Q?", "S", [], history=[]) == (
        _SYSTEM_INSTRUCTIONS + "\n# Schema\nS" + "\n# Your question\n\nQ?" + "\n\n# Your code\n"
    )
    assert _SYSTEM_INSTRUCTIONS.count("\n") == 8


def test_prompt_with_examples_and_history():
    prompt = build_prompt("now top 3", "S", [{"question": "q1", "code": "c1\n"}], history=[{"question": "h", "code": "hc"}])
    assert "\n# Example question/code pairs from this domain\n(These show" in prompt
    assert "\nQuestion: q1\n```python\nc1\n\n```\n" in prompt
    assert '\n# Prior turns in this conversation\n(Each of your own previous questions' in prompt
    assert prompt.endswith('\nQuestion: h\n```python\nhc\n```\n\n# Your question\n\nnow top 3\n\n# Your code\n')
    assert build_retry_prompt("P", "", "E") == (
        "P\n# Your previous attempt\n```python\n\n```\n\n# That attempt failed\nE"
        "\n\nWrite a corrected version. Output only the corrected code.\n"
    )


@pytest.mark.parametrize(
    ("reply", "code"),
    [
        ("  result = 1  ", "result = 1"),
        ("   \n ", ""),
        ("Here:\n```python\nresult = 1\n```\nDone.", "result = 1"),
        ("```\nx\n```", "x"),
        ("```python  \n\n  x\n```", "x"),
        ("```python\na\n```\n```python\nb\n```", "a"),
        ("```Python\nx\n```", "```Python\nx\n```"),
        ("```sql\nA\n```\nB\n```", "B"),
        ("```python\nx", "```python\nx"),
        ("```python\nx```", "x"),
        ("```python\n```", ""),
    ],
)
def test_code_extraction(reply, code):
    assert _extract_code(reply) == code


def test_schema_text():
    model = Model("schema", db_path=":memory:")
    assert serialize_model_schema(model) == "(this model declares no concepts)\n"
    customer = model.Concept("Customer", identify_by={"id": Integer, "region": Integer})
    customer.name = model.Property(f"{customer} has {Integer:name}")
    model.Concept("Empty")
    order = model.Concept("Order", identify_by={"oid": Integer})
    order.customer = model.Property(f"{order} placed by {customer}")

    class FakeGraph:
        _node_concept, _edge_concept, directed, weighted = customer, order, True, False

    text = serialize_model_schema(model, graphs={"g": FakeGraph()})
    lines = text.split("\n")
    assert lines[:4] == [
        "Concept Customer  (identity: id, region)",
        "    Customer.id -> Integer",
        "    Customer.region -> Integer",
        "    Customer.name -> Integer",
    ]
    assert "Concept Empty" in lines and "    (no properties declared)" in lines
    assert "    Order.customer -> Customer   (relationship)" in lines
    assert "Graph g  (directed, unweighted; nodes: Customer, edges: Order)" in lines
    assert lines[-2].endswith("infomap, louvain, label_propagation") and lines[-1] == ""
    model.con.close()


@pytest.mark.parametrize(
    ("error", "text"),
    [
        (SandboxExecutionError("plain"), "plain"),
        (ValueError("bad"), "ValueError: bad"),
        (
            RuntimeError('Binder Error: Failed to bind dynamic query: '
                         + json.dumps({"exception_type": "Parser", "exception_message": "near x", "position": 12})
                         + " trailing\nmore"),
            "RuntimeError: Binder Error: syntax error in the compiled SQL: near x (position 12)",
        ),
        (RuntimeError('Failed to bind dynamic query: {"exception_message": "m", "position": 0}'),
         "RuntimeError: syntax error in the compiled SQL: m"),
        (RuntimeError('Failed to bind dynamic query: {"exception_message": ""}'),
         'RuntimeError: Failed to bind dynamic query: {"exception_message": ""}'),
        (RuntimeError('Catalog Error: SELECT * FROM "vesk_query_[1,[2]]" failed'),
         "RuntimeError: Catalog Error: SELECT * FROM <compiled query> failed"),
        (RuntimeError("x vesk_query_[1,[2\nnext"), "RuntimeError: x <compiled query>\nnext"),
        (RuntimeError("Customer_12 and query_3, union_1, except_7, order_2024, Customer_1_2"),
         "RuntimeError: `Customer` (a reference to it in the code) and an internal intermediate query, an internal "
         "intermediate query, an internal intermediate query, order_2024, Customer_1_2"),
        (RuntimeError("LATERAL join cannot contain aggregates; Cannot join the WCOJ result back to concept"),
         "RuntimeError: LATERAL join cannot contain aggregates; Cannot join the WCOJ result back to concept\n\n"
         "Veldra note: a correlated aggregate/window function"),
    ],
)
def test_error_translation(error, text):
    model = Model("t", db_path=":memory:")
    model.Concept("Customer", identify_by={"id": Integer})
    translated = translate_error(error, model)
    assert translated == text or (text.endswith("function") and translated.startswith(text))
    model.con.close()
