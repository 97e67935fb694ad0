"""A model's write generation: a count that moves whenever a statement may have changed the database's data.

Checks whose answer depends only on the data (requirements, identity uniqueness) remember the generation at which
they last passed and are skipped while it stays the same. Counting is conservative: every statement that is not
plainly a read moves it, and so does any use of the raw connection's other methods.
"""

import re

# A statement that only reads: a query or an inspection, with no word that writes, loads or changes settings.
_READ_ONLY_START = re.compile(r"^\s*(select|with|from|describe|show|explain|summarize|values)\b", re.IGNORECASE)
_WRITING_WORD = re.compile(
    r"\b(insert|update|delete|copy|create|drop|alter|truncate|merge|attach|detach|import|load|install|call|"
    r"checkpoint|vacuum|set|reset|use|begin|commit|rollback|abort)\b",
    re.IGNORECASE,
)


def only_reads(statement: str) -> bool:
    return _READ_ONLY_START.match(statement) is not None and _WRITING_WORD.search(statement) is None


def note_write(model) -> None:
    if model is not None:
        model.__dict__["_write_generation"] = model.__dict__.get("_write_generation", 0) + 1


def write_generation(model) -> int:
    return model.__dict__.get("_write_generation", 0)
