"""View and rule recommendations for one query: join-graph cycles and the heavy tag-inequality pattern, with advice.

The report reads the query and the model objects it reaches and runs nothing: the SQL and model code it prints are
advice for the user. Neighbours are kept in the order they are met, so one query always gives the same report, and
links that name an alias the variable map lacks (a walk, say) are passed over.
"""

from __future__ import annotations

from typing import Any

__all__ = [
    "recommend", "collect_concept_refs", "find_cycles", "get_pk", "default_rel_join_table_name",
    "get_join_step_info", "get_rel_join_info", "_incremental_view_option", "_SELF_JOIN_NOTE",
]

_RULE = "=" * 42
_SELF_JOIN_NOTE = (
    "  -- Option B (incremental view) is not available for this pattern: it joins {tables} more than once,\n"
    "  -- and vesk_create_incremental_view rejects a query that names one table twice. Use Option A or C."
)
_OPTION_A = "  -- Option A: Materialize as a physical table (recommended for static data and maximum performance)"
_OPTION_B = "  -- Option B: Create a JIT-compiled incremental view (recommended for real-time updates)"
_OPTION_C = "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)"


def _name(node: Any) -> str:
    return type(node).__name__


def collect_concept_refs(expr: Any, refs: dict) -> None:
    """Record, in walk order, each concept reference that ``expr`` reaches, under its alias."""
    kind = _name(expr)
    state = getattr(expr, "__dict__", {})
    if kind == "ConceptReference":
        refs[str(expr.alias)] = expr
    elif kind == "PropertyReference":
        collect_concept_refs(state["concept_ref"], refs)
    elif kind == "RelationshipCall":
        for arg in expr.args:
            collect_concept_refs(arg, refs)
    elif kind == "Expression":
        collect_concept_refs(expr.left, refs)
        collect_concept_refs(expr.right, refs)
    elif kind == "DistinctExpression":
        for item in expr.exprs:
            collect_concept_refs(item, refs)
    elif kind == "FunctionCallExpression":
        for arg in expr.args:
            for item in arg if isinstance(arg, list) else [arg]:
                collect_concept_refs(item, refs)
    elif kind == "AggregateExpression":
        collect_concept_refs(expr.arg, refs)
        for field in ("_per", "_filters"):
            for item in state.get(field) or ():
                collect_concept_refs(item, refs)
    elif kind in ("NegatedExpression", "PresenceExpression"):
        collect_concept_refs(expr.expr, refs)


def find_cycles(adj: dict) -> list:
    """Cycles of three or more aliases of the undirected graph ``adj``, each alias set once, in walk order."""
    cycles: list = []
    seen: list = []

    def walk(alias: Any, parent: Any, path: list, on_path: set) -> None:
        path.append(alias)
        on_path.add(alias)
        for neighbour in adj.get(alias, ()):
            if neighbour == parent:
                continue
            if neighbour in on_path:
                cycle = path[path.index(neighbour):]
                key = sorted(cycle)
                if len(cycle) >= 3 and key not in seen:
                    seen.append(key)
                    cycles.append(list(cycle))
                continue
            walk(neighbour, alias, path, on_path)
        path.pop()
        on_path.discard(alias)

    for alias in adj:
        walk(alias, None, [], set())
    return cycles


def get_pk(concept: Any) -> str:
    scheme = concept.get_identity_scheme()
    if not scheme:
        return "id"
    first = next(iter(scheme))
    member = concept.properties.get(first)
    column = getattr(member, "column_name", None) if member is not None else None
    return column if column is not None else first


def _table_of(model: Any, concept_name: Any) -> str:
    concept = model._concepts.get(concept_name)
    return str(concept.table_name if concept is not None else concept_name).lower()


def default_rel_join_table_name(rel: Any) -> str:
    return f"rel_{_table_of(rel.model, rel.source_concept_name)}_{rel.name}_{_table_of(rel.model, rel.target_concept_name)}"


def _mapping_kind(rel: Any) -> str:
    mapping = getattr(rel, "mapped_to", None)
    if mapping is None or isinstance(mapping, str):
        return "default"
    return _name(mapping)


def get_rel_join_info(rel: Any) -> tuple:
    kind, mapping = _mapping_kind(rel), getattr(rel, "mapped_to", None)
    if kind == "default":
        return default_rel_join_table_name(rel), "source_id", "target_id"
    if kind == "JoinTable":
        return mapping.table_name, mapping.source_key, mapping.target_key
    if kind == "ForeignKey":
        source = rel.model._concepts[rel.source_concept_name]
        target = rel.model._concepts[rel.target_concept_name]
        return source.table_name, mapping.column_name, get_pk(target)
    return rel.name, "source_id", "target_id"


def _member_column(concept: Any, member: str) -> str:
    column = getattr(concept.properties[member], "column_name", None)
    return column if column else member


def get_join_step_info(u: Any, v: Any, concept_refs: dict, relationships: list, properties: list) -> tuple:
    for source, target, rel in relationships:
        forward, reverse = (source, target) == (u, v), (source, target) == (v, u)
        if not forward and not reverse:
            continue
        kind, mapping = _mapping_kind(rel), getattr(rel, "mapped_to", None)
        if kind == "default":
            table = default_rel_join_table_name(rel)
            return (table, "source_id", "target_id") if forward else (table, "target_id", "source_id")
        if kind == "JoinTable":
            keys = (mapping.source_key, mapping.target_key)
            return (mapping.table_name, *(keys if forward else keys[::-1]))
        if kind == "ForeignKey":
            source_concept = rel.model._concepts[rel.source_concept_name]
            target_pk = get_pk(rel.model._concepts[rel.target_concept_name])
            columns = (mapping.column_name, target_pk)
            return (source_concept.table_name, *(columns if forward else columns[::-1]))
    for owner, target, member in properties:
        if (owner, target) == (u, v):
            concept = concept_refs[u].concept
            return concept.table_name, _member_column(concept, member), get_pk(concept_refs[v].concept)
        if (owner, target) == (v, u):
            concept = concept_refs[v].concept
            return concept.table_name, get_pk(concept_refs[u].concept), _member_column(concept, member)
    return "unknown_join", "src_col", "tgt_col"


def _incremental_view_option(view_name: str, select_sql: str, tables: list) -> list:
    lowered = [str(table).lower() for table in tables]
    repeated = sorted({name for name in lowered if lowered.count(name) > 1})
    if len(repeated) > 0:
        return [_SELF_JOIN_NOTE.replace("{tables}", ", ".join(repeated))]
    return [_OPTION_B, f"  SELECT vesk_create_incremental_view('{view_name}', '{select_sql}', 'natural');"]


def _alias_of(value: Any) -> Any:
    state = getattr(value, "__dict__", {})
    if _name(value) == "ConceptReference":
        return str(value.alias)
    if "alias" in state:
        return str(state["alias"])
    if "concept_ref" in state:
        return str(state["concept_ref"].alias)
    return None


class _Links:
    """The join graph of the top-level filters, over the aliases of the variable map."""

    def __init__(self, concept_refs: dict, filters: list) -> None:
        self.adj: dict = {alias: {} for alias in concept_refs}
        self.relationships: list = []
        self.properties: list = []
        self.inequalities: list = []
        for item in filters:
            kind = _name(item)
            if kind == "RelationshipCall":
                aliases = [_alias_of(arg) for arg in item.args]
                aliases = [alias for alias in aliases if alias is not None]
                if len(aliases) == 2 and all(alias in concept_refs for alias in aliases):
                    self.relationships.append((aliases[0], aliases[1], item.rel))
                    self._join(*aliases)
            elif kind == "Expression" and item.op == "=":
                self._property_link(item.left, item.right, concept_refs)
            elif kind == "Expression" and item.op == "!=":
                left, right = _alias_of(item.left), _alias_of(item.right)
                if left and right and left in concept_refs and right in concept_refs:
                    self.inequalities.append((left, right))

    def _property_link(self, left: Any, right: Any, concept_refs: dict) -> None:
        for member, target in ((left, right), (right, left)):
            if _name(member) == "PropertyReference" and _name(target) == "ConceptReference":
                owner, other = str(member.__dict__["concept_ref"].alias), str(target.alias)
                if owner in concept_refs and other in concept_refs:
                    self.properties.append((owner, other, member.__dict__["_name"]))
                    self._join(owner, other)
                return

    def _join(self, a: str, b: str) -> None:
        self.adj[a][b] = None
        self.adj[b][a] = None


def _cycle_lines(cycle: list, concept_refs: dict, links: _Links) -> list:
    names = [concept_refs[alias].concept._concept_name for alias in cycle]
    path_text = " -> ".join(f"{alias} ({name})" for alias, name in zip(cycle, names)) + " -> " + cycle[0]
    first, second, last = names[0], names[1], names[-1]
    if "knows" in path_text:
        rel_name, table_name = f"Friend{first}On{second}", f"friend_{first.lower()}_on_{second.lower()}"
    else:
        rel_name = "".join(names) + "Cycle"
        table_name = "_".join(name.lower() for name in names) + "_cycle"
    lines = [
        f"\n  Found a join cycle: {path_text}",
        "  -> High execution overhead in nested binary seeks. Propose materializing as a Relationship:",
        "  * Veldra Model Definition:", "  ```python", f"  {rel_name} = Relationship(", "      m, ",
        f'      "{{Concept:{first}}} cycle {{Concept:{last}}}",',
        f'      mapped_to=JoinTable("{table_name}", "{first.upper()}ID", "{last.upper()}ID")', "  )", "  ```",
    ]
    step = lambda u, v: get_join_step_info(u, v, concept_refs, links.relationships, links.properties)  # noqa: E731
    table, first_src, prev_tgt = step(cycle[0], cycle[1])
    joins, tables = [f"FROM {table} t1"], [table]
    last_col = first_src
    count = len(cycle)
    for idx in range(1, count):
        next_idx = (idx + 1) % count
        table, src, tgt = step(cycle[idx], cycle[next_idx])
        tables.append(table)
        if next_idx != 0:
            joins.append(f"JOIN {table} t{idx + 1} ON t{idx}.{prev_tgt} = t{idx + 1}.{src}")
        else:
            joins.append(f"JOIN {table} t{idx + 1} ON t{idx}.{prev_tgt} = t{idx + 1}.{src} AND "
                         f"t{idx + 1}.{tgt} = t1.{first_src}")
            last_col = src
        prev_tgt = tgt
    select = f"SELECT t1.{first_src} AS {first.upper()}1ID, t{count}.{last_col} AS {last.upper()}2ID"
    body = [f"  {select}"] + [f"  {join}" for join in joins]
    lines += ["  * Backing Database SQL to Materialize:", "  ```sql", _OPTION_A, f"  CREATE TABLE {table_name} AS",
              *body, "  ;", ""]
    lines += _incremental_view_option(table_name, " ".join([select] + [join.strip() for join in joins]), tables)
    lines += ["", _OPTION_C, f"  CREATE VIEW {table_name} AS", *body, "  ;", "  ```"]
    return lines


def _inequality_lines(number: int, a1: str, a2: str, p1: str, p2: str, member: str, concept_refs: dict,
                      links: _Links) -> list:
    concept1 = concept_refs[a1].concept._concept_name
    c1, c2 = concept_refs[p1].concept, concept_refs[p2].concept
    owner = p1 if member in c1.properties else p2
    join_col = _member_column(c1 if owner == p1 else c2, member)
    p1_type, p2_type = c1._concept_name, c2._concept_name
    p1_table, p2_table, p1_pk, p2_pk = c1.table_name, c2.table_name, get_pk(c1), get_pk(c2)
    rel1 = next(rel for source, target, rel in links.relationships if (source, target) == (p1, a1))
    rel2 = next(rel for source, target, rel in links.relationships if (source, target) == (p2, a2))
    rel_table1, rel_col1, tag = get_rel_join_info(rel1)
    rel_table2, rel_col2, _ = get_rel_join_info(rel2)
    rel_name = f"{p1_type}Shares{concept1}With{p2_type}"
    table_name = f"{p1_type.lower()}_shares_{concept1.lower()}_with_{p2_type.lower()}"
    condition = f"p1.{join_col} = p2.{p2_pk}" if owner == p1 else f"p2.{join_col} = p1.{p1_pk}"
    select = f"SELECT p1.{p1_pk} AS {p1_type.upper()}ID, p2.{p2_pk} AS {p2_type.upper()}ID"
    joins = [f"FROM {p1_table} p1", f"JOIN {p2_table} p2 ON {condition}",
             f"JOIN {rel_table1} t1 ON t1.{rel_col1} = p1.{p1_pk}",
             f"JOIN {rel_table2} t2 ON t2.{rel_col2} = p2.{p2_pk} AND t2.{tag} = t1.{tag}"]
    body = [f"  {select}"] + [f"  {join}" for join in joins]
    lines = [
        f"\n[Recommendation {number}] Heavy Filter Inequality Pattern Detected!",
        f"  Query joins {p1} ({p1_type}) and {p2} ({p2_type}), both mapping to {concept1} through relationship joins,",
        f"  and filters with tag inequality {a1} != {a2}.",
        "  -> Suggest materializing tag intersections as a dynamic Datalog rule to bypass inequality checks:",
        "  * Veldra Model & Datalog Rule Definition:", "  ```python", f"  {rel_name} = Relationship(", "      m, ",
        f'      "{{Concept:{p1_type}}} shares_{concept1.lower()}_with {{Concept:{p2_type}}}",',
        f'      mapped_to=JoinTable("{table_name}", "{p1_type.upper()}ID", "{p2_type.upper()}ID")', "  )",
        f"  m.define({rel_name}(C, M)).where(", "      C.reply_to == M,", "      MessageTags(C, T),",
        "      MessageTags(M, T)", "  )", "  ```", "  * Backing Database SQL to Materialize:", "  ```sql", _OPTION_A,
        f"  CREATE TABLE {table_name} AS", *body, "  ;", "",
    ]
    lines += _incremental_view_option(table_name, " ".join([select] + joins),
                                      [p1_table, p2_table, rel_table1, rel_table2])
    lines += ["", _OPTION_C, f"  CREATE VIEW {table_name} AS", *body, "  ;", "  ```"]
    return lines


def recommend(query: Any) -> str:
    """The recommendation report of ``query``'s join graph; runs no SQL and changes nothing."""
    lines = [_RULE, " Vesk Query Recommendation Engine", _RULE]
    concept_refs: dict = {}
    for item in list(query.filters) + list(query.projections):
        collect_concept_refs(item, concept_refs)
    lines.append("\nAnalyzed query variables:")
    if len(concept_refs) == 0:
        lines.append("  (None found)")
    for alias, ref in concept_refs.items():
        lines.append(f"  - Var '{alias}' of concept '{ref.concept._concept_name}'")
    links = _Links(concept_refs, list(query.filters))
    count = 0
    cycles = find_cycles(links.adj)
    if len(cycles) > 0:
        count += 1
        lines.append(f"\n[Recommendation {count}] Join Graph Cycles Detected!")
        for cycle in cycles:
            lines += _cycle_lines(cycle, concept_refs, links)
    for a1, a2 in links.inequalities:
        if concept_refs[a1].concept._concept_name != concept_refs[a2].concept._concept_name:
            continue
        parents1 = [source for source, target, _ in links.relationships if target == a1]
        parents2 = [source for source, target, _ in links.relationships if target == a2]
        for p1 in parents1:
            for p2 in parents2:
                for owner, target, member in links.properties:
                    if (owner, target) in ((p1, p2), (p2, p1)):
                        count += 1
                        lines += _inequality_lines(count, a1, a2, p1, p2, member, concept_refs, links)
    if count == 0:
        lines.append("\n  No heavy optimization recommendations found. The query join pattern is optimized.")
    lines.append("\n" + _RULE)
    return "\n".join(lines)
