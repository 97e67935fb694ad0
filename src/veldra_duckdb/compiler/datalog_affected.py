"""Which registered rules must run when rules were added: the engine's dependency rows, each relation path taken to
the physical relation it is stored in, closed over readers of what the running rules change and over co-writers
of it (a relation is rebuilt from all of its writers)."""

from __future__ import annotations

from typing import Any

DEPENDENCIES_SQL = "SELECT rule_name, writes, reads FROM vesk_datalog_dependencies()"


def _physical_relation_key(model: Any, rel_path: str) -> str:
    """The table ("T:<table>") or column ("C:<table>.<column>") a "Concept.member" path is stored in; the path
    itself when it cannot be resolved. A member declared on a supertype is found breadth first."""
    concept_name, dot, member_name = rel_path.partition(".")
    if dot == "" or member_name == "":
        return rel_path
    concept = getattr(model, "_concepts", {}).get(concept_name)
    if concept is None:
        return rel_path
    member, queue, visited = None, [concept], []
    while len(queue) > 0 and member is None:
        current = queue.pop(0)
        if any(current is seen for seen in visited):
            continue
        visited.append(current)
        member = (getattr(current, "properties", None) or {}).get(member_name)
        if member is None:
            queue.extend(getattr(current, "extends", None) or [])
    if member is None:
        return rel_path
    bridge_for = getattr(member, "bridge_for", None)
    mapping = bridge_for(concept_name) if callable(bridge_for) else getattr(member, "mapped_to", None)
    table = getattr(mapping, "table_name", None) if mapping is not None else None
    if table:
        return f"T:{table}"
    column = getattr(member, "column_name", None)
    concept_table = getattr(concept, "table_name", None)
    if column and concept_table:
        return f"C:{concept_table}.{column}"
    return rel_path


def _affected_rule_names(model: Any, new_rule_names: list) -> Any:
    """The names of the rules that must run with the new ones; None when the engine cannot tell."""
    try:
        rows = model.con.execute(DEPENDENCIES_SQL).fetchall()
    except Exception:
        return None
    if len(rows) == 0:
        return None
    writes: dict = {}
    reads: dict = {}
    for name, written, read in rows:
        writes.setdefault(name, set()).add(_physical_relation_key(model, written))
        reads.setdefault(name, set())
        if read is not None:
            reads[name].add(_physical_relation_key(model, read))
    if any(name not in writes for name in new_rule_names):
        return None
    must_run = set(new_rule_names)
    changed = set().union(*(writes[name] for name in new_rule_names))
    grew = True
    while grew:
        grew = False
        for name, written in writes.items():
            if name in must_run:
                continue
            if len(reads[name] & changed) > 0 or len(written & changed) > 0:
                must_run.add(name)
                changed |= written
                grew = True
    return must_run
