"""The agent: a session that answers look-up commands about one model, and the one-command-per-turn loop."""

from __future__ import annotations

import difflib
import os
import re
from dataclasses import dataclass, field
from typing import Any

from ..loader_helpers import quote_identifier
from .error_translation import translate_error
from .sandbox import execute_veldra_code
from .schema import serialize_model_schema

__all__ = ["AgentSession", "AgentResult", "AgentError", "answer_question_agentic"]

_PROTOCOL = (
    "You answer questions by issuing one command per turn and reading the result.\n"
    "\n"
    "Commands:\n"
    "  SCHEMA                    the full schema, every concept and property\n"
    "  SKILLS                    list the reference documents available\n"
    "  READ <skill-name>         read one, e.g. READ vesk-veldra-querying\n"
    "  DESCRIBE <Concept>        the real properties of one concept in this model\n"
    "  SAMPLE <Concept> [n]      a few real rows, to see actual values\n"
    "  TRY <code>                run candidate Veldra and see rows or the error\n"
    "  ANSWER <code>             finish: this code is the answer\n"
    "\n"
    "Write the command on its own line, first thing, with nothing before it. Code for\n"
    "TRY and ANSWER follows on the lines after the command word.\n"
    "\n"
    "Look things up rather than guessing. A property you have not seen in DESCRIBE\n"
    "output probably does not exist. When you are confident, ANSWER.\n"
)
_DIRECTIVE_RE = re.compile(r"^\s*(SCHEMA|SKILLS|READ|DESCRIBE|SAMPLE|TRY|ANSWER)\b[ \t]*(.*)$", re.MULTILINE)
_FENCE_RE = re.compile(r"```(?:python)?\s*\n(.*?)```", re.DOTALL)
_PREFERRED_SKILL = "vesk-veldra-querying"
_SEPARATOR = "\n\n---\n\n"
_NO_COMMAND = "No command found. Reply with one of SCHEMA, SKILLS, READ, DESCRIBE, SAMPLE, TRY or ANSWER on its own line."
_ENOUGH = (
    " You have enough to answer: write ANSWER followed by Veldra that binds `result` and ends in .to_dict()."
)
_NO_SKILLS_DIR = "(no skills directory available on this installation)"


def _concept_index(model: Any) -> Any:
    index = getattr(model, "concept_index", None)
    return index if index else {}


def find_skills_dir(start: str | None = None) -> str | None:
    """The skills directory: `VESK_SKILLS_DIR` when it names one, else a "skills" directory up to five levels up."""
    configured = os.environ.get("VESK_SKILLS_DIR")
    if configured and os.path.isdir(configured):
        return configured
    current = os.path.dirname(os.path.abspath(start if start else __file__))
    for _ in range(6):
        candidate = os.path.join(current, "skills")
        if os.path.isdir(candidate):
            return candidate
        parent = os.path.dirname(current)
        if parent == current:
            break
        current = parent
    return None


class AgentSession:
    """One model, its schema text and skill documents, kept across the questions of an agent conversation."""

    def __init__(self, model: Any, graphs: Any = None, skills_dir: str | None = None) -> None:
        self.model = model
        self.graphs = graphs
        self.skills_dir = find_skills_dir() if skills_dir is None else skills_dir
        self._schema_text: str | None = None
        self._skills: dict[str, str] = {}

    @property
    def schema_text(self) -> str:
        if self._schema_text is None:
            self._schema_text = serialize_model_schema(self.model, graphs=self.graphs)
        return self._schema_text

    def refresh(self) -> None:
        """Forget the schema text, for a model that has gained concepts."""
        self._schema_text = None

    def concept_digest(self) -> str:
        names = sorted(_concept_index(self.model).keys())
        return "Concepts in this model (use DESCRIBE for one's properties):\n" + ", ".join(names)

    def list_skills(self) -> list[str]:
        if not self.skills_dir:
            return []
        names = os.listdir(self.skills_dir)
        return sorted(name for name in names if os.path.isfile(os.path.join(self.skills_dir, name, "SKILL.md")))

    def read_skill(self, name: str) -> str:
        if not self.skills_dir:
            return _NO_SKILLS_DIR
        if name in self._skills:
            return self._skills[name]
        available = self.list_skills()
        match = next(
            (
                candidate
                for candidate in available
                if candidate == name or candidate == "vesk-" + name or name in candidate
            ),
            None,
        )
        if match is None:
            return f"no such skill {name!r}. Available: " + ", ".join(available)
        with open(os.path.join(self.skills_dir, match, "SKILL.md"), encoding="utf-8") as handle:
            body = handle.read()
        self._skills[match] = body
        return body

    def _resolve_concept_name(self, name: str) -> str | None:
        index = _concept_index(self.model)
        if name in index:
            return name
        lowered = name.lower()
        for candidate in index:
            if candidate.lower() == lowered:
                return candidate
        best, best_ratio = None, 0.0
        for candidate in index:
            ratio = difflib.SequenceMatcher(None, candidate, name, autojunk=False).ratio()
            if ratio >= 0.6 and (ratio > best_ratio or (ratio == best_ratio and best is not None and candidate > best)):
                best, best_ratio = candidate, ratio
        return best

    def describe_concept(self, name: str) -> str:
        index = _concept_index(self.model)
        found = self._resolve_concept_name(name)
        if found is None:
            return f"no concept named {name!r}. This model has: " + ", ".join(sorted(index.keys()))
        members = getattr(index[found], "properties", None) or {}
        lines = [f"Concept {found}"] + [f"    {found}.{member}" for member in members]
        return "\n".join(lines)

    def sample_rows(self, name: str, limit: Any = 3) -> str:
        index = _concept_index(self.model)
        if name not in index:
            return f"no concept named {name!r}"
        table = getattr(index[name], "table_name", None) or name.lower()
        count = min(max(int(limit), 1), 10)
        try:
            cursor = self.model.con.execute(f"SELECT * FROM {quote_identifier(table)} LIMIT {count}")
            columns = [column[0] for column in cursor.description]
            rows = cursor.fetchall()
        except Exception as exc:
            first_line = str(exc).split("\n", 1)[0][:160]
            return f"could not read {table}: {first_line}"
        if not rows:
            return f"{table} is empty"
        lines = [" | ".join(columns)]
        for row in rows:
            lines.append(" | ".join("NULL" if value is None else str(value)[:28] for value in row))
        return "\n".join(lines)

    def run(self, code: str, timeout_seconds: Any = None) -> Any:
        if timeout_seconds is None:
            return execute_veldra_code(self.model, code, graphs=self.graphs)
        return execute_veldra_code(self.model, code, graphs=self.graphs, timeout_seconds=timeout_seconds)


@dataclass
class AgentResult:
    """An answered question: the ANSWER code that ran, its `result`, the turns used and their trace."""

    question: str
    code: str
    result: Any
    steps: int
    trace: list = field(default_factory=list)
    skills_read: list = field(default_factory=list)


class AgentError(Exception):
    """No ANSWER ran within the step budget; carries the last code and error."""

    def __init__(self, message: str, last_code: str = "", last_error: str = "", steps: int = 0) -> None:
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error
        self.steps = steps


def _parse(text: str) -> tuple[str | None, str, str]:
    """The first directive of a reply: (verb, argument on its line, code after it or in its first fence)."""
    match = _DIRECTIVE_RE.search(text)
    if match is None:
        return None, "", ""
    body = text[match.end() :]
    fence = _FENCE_RE.search(body)
    if fence is not None:
        body = fence.group(1)
    return match.group(1), match.group(2).strip(), body.strip()


def _row_count(rows: Any) -> int:
    return len(rows) if isinstance(rows, list) else 1


def _lookup_observation(verb: str, argument: str, session: AgentSession, limit: int, skills_read: list) -> str:
    if verb == "SCHEMA":
        return session.schema_text
    if verb == "SKILLS":
        names = session.list_skills()
        return ", ".join(names) if names else "(none available here)"
    if verb == "READ":
        if argument and argument in _concept_index(session.model):
            return f"{argument} is a concept, not a skill -- describing it:\n\n" + session.describe_concept(argument)
        body = session.read_skill(argument)[:limit]
        if argument and session.skills_dir:
            skills_read.append(argument)
        return body
    if verb == "DESCRIBE":
        return session.describe_concept(argument)
    parts = argument.split()
    name = parts[0] if parts else ""
    count = int(parts[1]) if len(parts) >= 2 and parts[1].isdigit() else 3
    return session.sample_rows(name, count)


def answer_question_agentic(
    question: str,
    generate_fn: Any,
    session: AgentSession,
    max_steps: int = 8,
    observation_limit: int = 4000,
    seed_skill: str | None = _PREFERRED_SKILL,
) -> AgentResult:
    """Answer `question` by letting the language model look things up, one command per turn, until it answers.

    Raises `AgentError` (with the last code and error) when no ANSWER ran within `max_steps` turns.
    """
    transcript = [_PROTOCOL, session.concept_digest(), "Question: " + question]
    if seed_skill:
        transcript.insert(1, "Reference available: READ " + seed_skill)
    seen: dict[str, str] = {}
    repeats = 0
    trace: list[dict] = []
    skills_read = [seed_skill] if seed_skill and session.skills_dir else []
    last_code = ""
    last_error = ""
    for step in range(max_steps):
        reply = generate_fn(_SEPARATOR.join(transcript))
        verb, argument, body = _parse(reply)
        if verb is None:
            trace.append({"step": step, "command": None, "observation": _NO_COMMAND})
            transcript.append(reply.strip()[:400] + "\n\n" + _NO_COMMAND)
            continue
        key = f"{verb} {argument}".strip()
        if verb not in ("TRY", "ANSWER") and key in seen:
            repeats += 1
            nudge = f"You already ran `{key}`. It said:\n\n{seen[key]}\n\nIssue a *different* command."
            if repeats >= 2:
                nudge += _ENOUGH
            trace.append({"step": step, "command": key, "observation": "(repeat)"})
            transcript.append(nudge)
            continue
        if verb in ("TRY", "ANSWER"):
            code = body if body else argument
            if not code.strip():
                observation = (
                    f"{verb} needs the Veldra on the lines after it. Write the command, then the code, ending in "
                    "`result = <query>.to_dict()`."
                )
                trace.append({"step": step, "command": verb, "observation": observation})
                transcript.append(f"{verb}\n\n{observation}")
                continue
            last_code = code
            try:
                rows = session.run(code)
            except Exception as exc:
                last_error = translate_error(exc, session.model)
                observation = "That failed: " + last_error
                trace.append({"step": step, "command": verb, "code": code, "observation": observation})
                transcript.append(f"{verb}\n{code}\n\n{observation}")
                continue
            count = _row_count(rows)
            trace.append({"step": step, "command": verb, "code": code, "observation": f"{count} row(s)"})
            if verb == "ANSWER":
                return AgentResult(question, code, rows, step + 1, trace, skills_read)
            transcript.append(
                f"TRY\n{code}\n\nThat ran and returned {count} row(s). Re-issue it as ANSWER if it answers the question."
            )
            continue
        observation = _lookup_observation(verb, argument, session, observation_limit, skills_read)
        observation = observation[:observation_limit]
        seen[key] = observation
        trace.append({"step": step, "command": key, "observation": observation})
        transcript.append(f"{key}\n\n{observation}")
    raise AgentError(f"no answer after {max_steps} steps", last_code=last_code, last_error=last_error, steps=max_steps)
