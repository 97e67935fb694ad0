"""Error texts of failed runs are bounded: what goes back to the language model, and what the child sends."""

import random
import time

import pytest

from veldra_duckdb.nlq import NLQGenerationError, SandboxExecutionError, answer_question, execute_veldra_code_isolated
from veldra_duckdb.nlq.error_text import ERROR_TEXT_LIMIT, WORKING_TEXT_LIMIT, exception_text
from veldra_duckdb.nlq.error_translation import translate_error

from . import nlq_model

CUT_NOTE = " ... [error text cut at {} characters]"


def _small_argument(chooser, depth=0):
    kind = chooser.randrange(5 if depth < 2 else 2)
    if kind == 0:
        return "".join(chooser.choice("ab'\"\\\n é_1") for _ in range(chooser.randrange(30)))
    if kind == 1:
        return chooser.randrange(-10 ** 12, 10 ** 12)
    if kind == 2:
        return tuple(_small_argument(chooser, depth + 1) for _ in range(chooser.randrange(4)))
    if kind == 3:
        return [chooser.random(), None, True]
    return None


@pytest.mark.parametrize("seed", range(20))
def test_small_errors_read_as_python_writes_them(seed):
    chooser = random.Random(seed)
    for _ in range(50):
        kind = chooser.choice([KeyError, ValueError, TypeError, RuntimeError, Exception, ZeroDivisionError])
        exc = kind(*[_small_argument(chooser) for _ in range(chooser.randrange(4))])
        assert exception_text(exc) == str(exc)


HUGE = 20_000_000


@pytest.mark.parametrize(
    ("make", "head"),
    [
        (lambda: KeyError("k" * HUGE), "'kkk"),
        (lambda: KeyError(tuple(range(HUGE // 10))), "(0, 1, 2, "),
        (lambda: ValueError("v" * HUGE), "vvv"),
        (lambda: Exception("a", "b" * HUGE), "('a', 'bbb"),
        (lambda: KeyError(10 ** 10000), "<int>"),
        (lambda: SandboxExecutionError("s" * HUGE), "sss"),
    ],
    ids=["key text", "key tuple", "value text", "two arguments", "huge integer", "sandbox error"],
)
def test_huge_errors_are_cut(make, head):
    exc = make()
    started = time.monotonic()
    text = exception_text(exc)
    assert text.startswith(head)
    assert len(text) <= WORKING_TEXT_LIMIT + len(CUT_NOTE.format(WORKING_TEXT_LIMIT))
    translated = translate_error(exc)
    assert len(translated) <= ERROR_TEXT_LIMIT + len(type(exc).__name__) + 2 + len(CUT_NOTE.format(ERROR_TEXT_LIMIT))
    assert time.monotonic() - started < 2


def test_a_cut_error_keeps_its_explanation():
    exc = ValueError("x" * (2 * ERROR_TEXT_LIMIT) + " LATERAL join cannot contain aggregates")
    translated = translate_error(exc)
    assert translated.startswith("ValueError: xxx") and CUT_NOTE.format(ERROR_TEXT_LIMIT) in translated
    assert translated.endswith("try `.per(...)` directly on the outer concept instead, or restructure so the "
                               "aggregate doesn't need to reference the outer reference.")


HUGE_KEY_ERROR = "found = dict()\nresult = found['Customer_1 ' * 2000000]"


def test_a_huge_error_neither_swells_the_retry_prompt_nor_outlasts_the_time_out(shop):
    prompts = []

    def stand_in_model(prompt):
        prompts.append(prompt)
        return HUGE_KEY_ERROR

    started = time.monotonic()
    with pytest.raises(NLQGenerationError) as raised:
        answer_question(shop, "Which key?", stand_in_model, max_retries=1, timeout_seconds=2)
    assert time.monotonic() - started < 2 * 2  # two attempts, each within its time-out
    assert len(prompts[1]) - len(prompts[0]) < ERROR_TEXT_LIMIT + len(HUGE_KEY_ERROR) + 1000
    assert raised.value.last_error.startswith("KeyError: '`Customer` (a reference to it in the code) ")
    assert raised.value.last_error.endswith(CUT_NOTE.format(ERROR_TEXT_LIMIT))


def test_the_child_sends_a_bounded_error(shop_file):
    with pytest.raises(SandboxExecutionError) as raised:
        execute_veldra_code_isolated(shop_file, nlq_model.rebuild, HUGE_KEY_ERROR, timeout_seconds=60)
    text = str(raised.value)
    assert text.startswith("KeyError: 'Customer_1 Customer_1 ")
    assert len(text) <= len("KeyError: ") + WORKING_TEXT_LIMIT + len(CUT_NOTE.format(WORKING_TEXT_LIMIT))


def _copy_the_suggestion(prompt):
    """A stand-in model that first compares with None, then copies the rewrite that the error suggests."""
    import re

    found = re.search(r"Write (not_\(.+?\)) for the rows where it has no value", prompt)
    if found is None:
        return "result = where(Item.label == None).select(Item.id).to_df().sort_values('id')['id'].tolist()"
    return f"result = where({found.group(1)}).select(Item.id).to_df().sort_values('id')['id'].tolist()"


@pytest.mark.parametrize("road", ["in-process", "isolated"])
def test_the_rewrite_an_error_suggests_answers_when_copied(road, gaps_file):
    import duckdb

    from veldra_duckdb import Model

    with duckdb.connect(gaps_file, read_only=True) as direct:
        expected = [row[0] for row in direct.execute("SELECT id FROM item WHERE label IS NULL ORDER BY id").fetchall()]
    assert expected != []
    if road == "in-process":
        model = Model("gaps", db_path=":memory:")
        nlq_model.load_gaps(model, nlq_model.declare_gaps(model))
        options = {}
    else:
        model, options = None, {"db_path": gaps_file, "rebuild_model_fn": nlq_model.rebuild_gaps,
                                "schema_fn": lambda model, graphs: ""}
    outcome = answer_question(model, "Which items have no label?", _copy_the_suggestion, max_retries=1, **options)
    assert outcome.attempts == 2 and outcome.result == expected


@pytest.mark.parametrize("road", ["in-process", "isolated"])
@pytest.mark.parametrize(
    ("code", "named"),
    [
        ("result = where(Order.customer.where(Customer.id == 1)).select(Order.oid).to_dict()",
         "Order.customer (a Customer) has no attribute 'where'"),
        ("result = where(Order.customer.name == None).select(Order.oid).to_dict()",
         "compares Order.customer.name with None by '=='"),
    ],
    ids=["where on a hop", "hop compared with None"],
)
def test_errors_name_what_the_code_wrote(road, request, code, named):
    prompts = []

    def stand_in_model(prompt):
        prompts.append(prompt)
        return code

    if road == "in-process":
        model, options = request.getfixturevalue("shop"), {}
    else:
        model, options = None, {"db_path": request.getfixturevalue("shop_file"),
                                "rebuild_model_fn": nlq_model.rebuild, "schema_fn": lambda model, graphs: ""}
    with pytest.raises(NLQGenerationError) as raised:
        answer_question(model, "Which orders?", stand_in_model, max_retries=1, **options)
    for text in (raised.value.last_error, prompts[1]):
        assert named in text
        assert ".ref()" not in text and "Customer_" not in text and "{Concept:" not in text
