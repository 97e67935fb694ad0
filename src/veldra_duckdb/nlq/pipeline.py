"""The question-answering loop: schema, examples and prompt once, then generate, extract and run with corrective retries."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from typing import Any

from .child_confinement import child_arguments
from .corpus import select_few_shot_examples
from .error_text import ERROR_TEXT_LIMIT, exception_text
from .error_translation import translate_error
from .sandbox import (
    SandboxExecutionError,
    SandboxViolation,
    execute_veldra_code,
    execute_veldra_code_isolated,
)
from .schema import serialize_model_schema

_SYSTEM_INSTRUCTIONS = (
    "You translate a natural-language question into Veldra query code that answers it, against the exact schema "
    "given below.\n"
    "\n"
    "Rules for the code you write:\n"
    "- Do not write any `import` statement. Every name you need -- every Concept listed below, plus the "
    "query-building functions used in the examples (select, where, count, sum, per, top, desc, asc, and so on) -- is "
    "already defined; using an import will cause your answer to be rejected.\n"
    "- Reference concepts and their properties/relationships exactly as named in the schema (e.g. `Nation.name`, "
    "`Customer.nation`) -- do not invent names that aren't listed.\n"
    "- This is read-only: never call `.define(`, `.require(`, `.new(`, or anything that would create or modify "
    "data. You are answering a question about existing data, not changing it.\n"
    "- End your code by assigning the final, materialized answer to a variable named `result`, calling "
    "`.to_dict()` on your query's last step (e.g. `result = select(...).where(...).to_dict()`). A query object on "
    "its own, with nothing assigned to `result`, will not produce an answer.\n"
    "- Output only the code, nothing else.\n"
)

_CODE_FENCE_RE = re.compile(r"```(?:python)?\s*\n(.*?)```", re.DOTALL)

_EXAMPLES_HEADING = "\n# Example question/code pairs from this domain\n"
_EXAMPLES_NOTE = (
    "(These show the query-building style and the .to_dict()/.to_df() materialization step. They still contain "
    "their own `import` statements from vesk's benchmark suite -- do not copy those; every name is already in scope "
    "for you.)\n"
)
_HISTORY_HEADING = "\n# Prior turns in this conversation\n"
_HISTORY_NOTE = (
    "(Each of your own previous questions in this same conversation, and the code that answered it. A follow-up "
    'like "now show only the top 3" refers back to the most recent of these -- reuse its query shape rather than '
    "starting over.)\n"
)
_VALIDATOR_REJECTION = "Rejected by the safety validator (this code will never be allowed to run): "


@dataclass
class NLQResult:
    """What one answered question produced: the code that ran, its `result` value and the attempt that succeeded."""

    question: str
    code: str
    result: Any
    attempts: int
    examples_used: list = field(default_factory=list)


class NLQGenerationError(Exception):
    """No attempt produced code that passed the validator and ran; carries the last code and error."""

    def __init__(self, message: str, last_code: str = "", last_error: str = "") -> None:
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error


def _question_and_code_blocks(records: list) -> list[str]:
    pieces: list[str] = []
    for record in records:
        pieces += ["\nQuestion: ", str(record["question"]), "\n```python\n", str(record["code"]), "\n```\n"]
    return pieces


def build_prompt(question: str, schema_text: str, examples: list, history: list | None = None) -> str:
    """Assemble the first prompt: instructions, schema, examples, earlier turns and the question."""
    pieces = [_SYSTEM_INSTRUCTIONS, "\n# Schema\n", str(schema_text)]
    if examples:
        pieces += [_EXAMPLES_HEADING, _EXAMPLES_NOTE]
        pieces += _question_and_code_blocks(examples)
    if history:
        pieces += [_HISTORY_HEADING, _HISTORY_NOTE]
        pieces += _question_and_code_blocks(history)
    pieces += ["\n# Your question\n\n", str(question), "\n\n# Your code\n"]
    return "".join(pieces)


def build_retry_prompt(original_prompt: str, previous_code: str, error: str) -> str:
    """The first prompt followed by the failed attempt's code and its error."""
    return "".join(
        [
            original_prompt,
            "\n# Your previous attempt\n```python\n",
            previous_code,
            "\n```\n\n# That attempt failed\n",
            error,
            "\n\nWrite a corrected version. Output only the corrected code.\n",
        ]
    )


def _extract_code(text: str) -> str:
    """The content of the reply's first code fence, trimmed; the whole trimmed reply when there is none."""
    match = _CODE_FENCE_RE.search(text)
    if match is not None:
        return match.group(1).strip()
    return text.strip()


def answer_question(
    model: Any,
    question: str,
    generate_fn: Any,
    corpus: Any = None,
    base_dir: str | None = None,
    k_examples: int = 6,
    suites: Any = None,
    retrieval_method: str = "lexical",
    embedding_model: str = "all-MiniLM-L6-v2",
    max_retries: int = 2,
    timeout_seconds: float | None = None,
    db_path: str | None = None,
    rebuild_model_fn: Any = None,
    graphs: Any = None,
    rebuild_graphs_fn: Any = None,
    history: list | None = None,
    retrieval_question: str | None = None,
    schema_fn: Any = None,
    prompt_fn: Any = None,
) -> NLQResult:
    """Answer `question` about `model` with code from `generate_fn`, retrying failed attempts with their errors.

    Raises `NLQGenerationError` (carrying the last code and error) when no attempt succeeds. Isolated execution,
    chosen by giving both `db_path` and `rebuild_model_fn`, needs a database file another process can open: an
    in-memory database or a missing file is refused with `ValueError`, and rebuild functions a child process
    could not import with `TypeError`, before any generate call. With `timeout_seconds`, an in-process attempt
    fails at its time-out whatever its code is doing (see `execute_veldra_code`), and the next attempt follows.
    """
    isolated = db_path is not None and rebuild_model_fn is not None
    if isolated:
        _check_isolated_database(db_path)
        child_arguments(db_path, rebuild_model_fn, "", rebuild_graphs_fn)  # unsendable functions: before any attempt
    schema_text = schema_fn(model, graphs=graphs) if schema_fn else serialize_model_schema(model, graphs=graphs)
    if corpus:
        examples = select_few_shot_examples(
            corpus,
            base_dir,
            question=question if retrieval_question is None else retrieval_question,
            k=k_examples,
            suites=suites,
            method=retrieval_method,
            embedding_model=embedding_model,
            known_concepts=model._concepts.keys(),
        )
    else:
        examples = []
    if prompt_fn:
        prompt = prompt_fn(question, schema_text, examples, history=history)
    else:
        prompt = build_prompt(question, schema_text, examples, history=history)

    code = ""
    last_error = ""
    for attempt in range(max_retries + 1):
        request = prompt if attempt == 0 else build_retry_prompt(prompt, code, last_error)
        try:
            code = _extract_code(generate_fn(request))
            if isolated:
                options: dict[str, Any] = {}
                if timeout_seconds is not None:
                    options["timeout_seconds"] = timeout_seconds
                if rebuild_graphs_fn is not None:
                    options["rebuild_graphs_fn"] = rebuild_graphs_fn
                result = execute_veldra_code_isolated(db_path, rebuild_model_fn, code, **options)
            else:
                options = {"graphs": graphs}
                if timeout_seconds is not None:
                    options["timeout_seconds"] = timeout_seconds
                result = execute_veldra_code(model, code, **options)
            return NLQResult(question, code, result, attempt + 1, examples)
        except SandboxViolation as exc:
            last_error = _VALIDATOR_REJECTION + exception_text(exc, ERROR_TEXT_LIMIT)
        except Exception as exc:
            last_error = translate_error(exc, model)
    raise NLQGenerationError(
        f"Could not produce a valid, executable query for {max_retries + 1} attempt(s). Last error: {last_error}",
        last_code=code,
        last_error=last_error,
    )


def _check_isolated_database(db_path: str) -> None:
    if str(db_path) == ":memory:" or str(db_path).startswith(":memory:"):
        raise ValueError(
            "Isolated execution needs a database file that another process can open; an in-memory database "
            "(':memory:') cannot be shared with the child process."
        )
    if not os.path.exists(db_path):
        raise ValueError(f"Isolated execution needs an existing database file; {db_path!r} does not exist.")
