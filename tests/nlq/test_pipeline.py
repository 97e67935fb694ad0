"""The question loop with scripted generate functions: attempts, retry prompts, failures and execution modes."""

import pytest

from veldra_duckdb.nlq import NLQGenerationError, answer_question

from . import nlq_model

GOOD = "```python\nresult = select(Customer.name).to_df().sort_values('name')['name'].tolist()\n```"


def scripted(*replies):
    prompts = []

    def generate(prompt):
        prompts.append(prompt)
        reply = replies[len(prompts) - 1]
        if isinstance(reply, BaseException):
            raise reply
        return reply

    return generate, prompts


def test_success_after_two_failures(shop):
    generate, prompts = scripted("import os\nresult = 1", RuntimeError("service down"), GOOD)
    outcome = answer_question(shop, "Who are the customers?", generate)
    assert (outcome.result, outcome.attempts, outcome.examples_used) == (["Ann", "Bob"], 3, [])
    assert "# That attempt failed\nRejected by the safety validator (this code will never be allowed to run): " \
           "Import is not allowed at line 1" in prompts[1]
    assert "# Your previous attempt\n```python\nimport os\nresult = 1\n```\n\n# That attempt failed\n" \
           "RuntimeError: service down" in prompts[2]
    assert prompts[1].startswith(prompts[0]) and prompts[2].startswith(prompts[0])


@pytest.mark.parametrize(("max_retries", "calls"), [(0, 1), (-1, 0)])
def test_exhausted_attempts(shop, max_retries, calls):
    generate, prompts = scripted("result = nosuch", "result = nosuch")
    with pytest.raises(NLQGenerationError) as raised:
        answer_question(shop, "q", generate, max_retries=max_retries)
    assert len(prompts) == calls
    assert str(raised.value).startswith(f"Could not produce a valid, executable query for {max_retries + 1} attempt(s).")
    assert str(raised.value).endswith("Last error: " + raised.value.last_error)
    assert raised.value.last_code == ("result = nosuch" if calls else "")


def test_an_interrupt_leaves_at_once(shop):
    generate, prompts = scripted(KeyboardInterrupt(), GOOD)
    with pytest.raises(KeyboardInterrupt):
        answer_question(shop, "q", generate)
    assert len(prompts) == 1


def test_hooks_replace_schema_and_prompt(shop):
    generate, prompts = scripted("result = nosuch", GOOD)
    outcome = answer_question(
        shop, "q", generate, schema_fn=lambda model, graphs: "SCHEMA", prompt_fn=lambda q, s, e, history: f"{q}|{s}"
    )
    assert prompts[0] == "q|SCHEMA" and prompts[1].startswith("q|SCHEMA\n# Your previous attempt")
    assert outcome.attempts == 2


def test_isolated_mode(shop_file):
    generate, _ = scripted(GOOD)
    outcome = answer_question(None, "q", generate, schema_fn=lambda m, graphs: "", db_path=shop_file,
                              rebuild_model_fn=nlq_model.rebuild)
    assert outcome.result == ["Ann", "Bob"]


@pytest.mark.parametrize("db_path", [":memory:", "/nonexistent/file.duckdb"])
def test_isolated_mode_needs_a_shared_file(shop, db_path):
    generate, prompts = scripted(GOOD)
    with pytest.raises(ValueError, match="Isolated execution needs"):
        answer_question(shop, "q", generate, db_path=db_path, rebuild_model_fn=nlq_model.rebuild)
    assert prompts == []
