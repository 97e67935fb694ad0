"""The agent: its session's look-ups and the one-command-per-turn loop with a scripted language model."""

import pytest

from veldra_duckdb.nlq.agent import AgentError, AgentSession, _parse, answer_question_agentic, find_skills_dir

NAMES = "result = select(Customer.name).to_df().sort_values('name').to_dict('records')"


@pytest.fixture
def skills(tmp_path):
    for name, body in [("vesk-veldra-querying", "How to query.\r\nUse select."), ("vesk-graphs", "Graphs."),
                       (".hidden", "h")]:
        (tmp_path / name).mkdir()
        (tmp_path / name / "SKILL.md").write_bytes(body.encode())
    (tmp_path / "scratch").mkdir()
    (tmp_path / "notes.txt").write_text("x")
    return str(tmp_path)


def test_session_look_ups(shop, skills):
    session = AgentSession(shop, skills_dir=skills)
    assert session.concept_digest() == "Concepts in this model (use DESCRIBE for one's properties):\nCustomer, Order"
    assert session.describe_concept("ordr").splitlines()[0] == "Concept Order"
    assert session.describe_concept("Bob's") == "no concept named \"Bob's\". This model has: Customer, Order"
    assert session.sample_rows("order") == "no concept named 'order'"
    assert sorted(session.sample_rows("Customer", "7").split("\n")) == ["1 | Ann", "2 | Bob", "id | name"]
    assert session.list_skills() == [".hidden", "vesk-graphs", "vesk-veldra-querying"]
    assert session.read_skill("veldra-querying") == "How to query.\nUse select."
    assert session.read_skill("nope").startswith("no such skill 'nope'. Available: .hidden, vesk-graphs")
    assert AgentSession(shop, skills_dir="").read_skill("x") == "(no skills directory available on this installation)"


def test_skills_directory_from_the_environment(skills, monkeypatch, tmp_path):
    monkeypatch.setenv("VESK_SKILLS_DIR", skills)
    assert find_skills_dir() == skills
    monkeypatch.setenv("VESK_SKILLS_DIR", str(tmp_path / "missing"))
    assert find_skills_dir(start="/a/b/c.txt") is None


@pytest.mark.parametrize(
    ("reply", "parsed"),
    [
        ("I will DESCRIBE Order\nDESCRIBE Order\nTRY\nx", ("DESCRIBE", "Order", "TRY\nx")),
        ("read vesk-x", (None, "", "")),
        ("TRY: result = 1", ("TRY", ": result = 1", "")),
        ("ANSWER\nprose\n```python\nresult = 2\n```\nmore", ("ANSWER", "", "result = 2")),
    ],
)
def test_parse(reply, parsed):
    assert _parse(reply) == parsed


def test_the_loop(shop, skills):
    replies = iter([
        "Let me look.\nDESCRIBE Order",
        "DESCRIBE   Order",
        "SAMPLE Customer 50",
        "TRY\nresult = nosuch",
        f"ANSWER\n{NAMES}",
    ])
    prompts = []

    def generate(prompt):
        prompts.append(prompt)
        return next(replies)

    outcome = answer_question_agentic("Who?", generate, AgentSession(shop, skills_dir=skills))
    assert outcome.result == [{"name": "Ann"}, {"name": "Bob"}] and outcome.steps == 5
    assert [record["observation"] for record in outcome.trace][1:] == [
        "(repeat)", outcome.trace[2]["observation"], "That failed: NameError: name 'nosuch' is not defined", "2 row(s)"
    ]
    assert sorted(outcome.trace[2]["observation"].split("\n")) == ["1 | Ann", "2 | Bob", "id | name"]
    assert prompts[0].split("\n\n---\n\n")[1:] == [
        "Reference available: READ vesk-veldra-querying",
        "Concepts in this model (use DESCRIBE for one's properties):\nCustomer, Order",
        "Question: Who?",
    ]
    assert prompts[2].endswith("Issue a *different* command.")
    assert outcome.skills_read == ["vesk-veldra-querying"]


def test_the_budget(shop):
    with pytest.raises(AgentError, match="^no answer after 0 steps$"):
        answer_question_agentic("q", lambda prompt: "SCHEMA", AgentSession(shop, skills_dir=""), max_steps=0)
    with pytest.raises(AgentError) as raised:
        answer_question_agentic("q", lambda prompt: "TRY\nresult = nosuch", AgentSession(shop, skills_dir=""),
                                max_steps=2)
    assert raised.value.last_code == "result = nosuch" and raised.value.steps == 2
