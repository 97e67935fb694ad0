"""Read a model's graph into the in-memory graph data of a GNN estimator: node index, node features, typed edges.

Also: the SQL of a graph's edge list, the concept a training relation is about, relation frames and the node key.
"""

from __future__ import annotations

import warnings
from typing import Any

import duckdb
import numpy as np
import pandas as pd

from ...compiler import compile_query
from ...concept import Concept
from ...concept_helpers import ConceptReference
from ...expression_nodes import AliasedExpression
from ...inherited_rows import lookup_rows_sql, rows_with_held_columns_sql
from ...loader_helpers import quote_identifier
from ...member_reference import PropertyReference
from ...property import Property
from ...query import _connection_lock
from ...relationship import Relationship
from .predictive_key_text import duckdb_key_text, key_texts
from .predictive_transformer import _entry_name, get_concept_name

try:
    import pyarrow as pa
except ImportError:
    pa = None

_ABSENT = object()
_DEFAULT_NODE_CONCEPT = "Node"
_GRAPH_EDGE_LABEL = "to"
_UNTYPED_ENDPOINTS = frozenset({"", "None", _DEFAULT_NODE_CONCEPT})
_GRAPH_STATE_FIELDS = ("node_to_idx", "idx_to_node", "id_to_concept", "features_dict", "edge_index_dict")


def _field(obj: Any, name: str) -> Any:
    """`obj.name`, or `_ABSENT` when reading it fails with a missing-field error."""
    return getattr(obj, name, _ABSENT)


def _text_form(value: Any) -> str:
    """The one conversion to text by which node identities are matched: DuckDB's text of the key, 7 gives "7", a
    text stays itself."""
    return duckdb_key_text(value)


def _run(model: Any, sql: str, arrow: bool) -> Any:
    """Run `sql` and read its whole result (an Arrow table or a data frame) under the statement lock that ran it."""
    with _connection_lock(model):
        result = model.con.execute(sql)
        return result.to_arrow_table() if arrow else result.df()


# --- relation frames and node key ------------------------------------------------------------------------------


def get_gnn_pk_column(concept):
    """The single identity column of a node concept ("id" when it declares none); ValueError for a composite one."""
    identify_by = _field(concept, "identify_by")
    keys = list(identify_by) if identify_by is not _ABSENT and identify_by is not None else []
    if len(keys) > 1:
        name = _field(concept, "_concept_name")
        if name is _ABSENT or name is None or name == "":
            name = _field(concept, "name")
            if name is _ABSENT:
                name = str(concept)
        listed = "[" + ", ".join(f"'{key}'" for key in keys) + "]"
        raise ValueError(
            f"{name} has a composite primary key ({listed}) -- the GNN/predictive reasoner only supports a "
            "single-column primary key for a node concept today. Use a concept with a single-column identify_by, or "
            "add a synthetic single-column surrogate key, for GNN training/prediction.")
    return keys[0] if len(keys) == 1 else "id"


def get_df(gnn_obj, rel):
    """Read a relation into a data frame by position: the entity identity first, its value (if any) second.

    Date identities come back as dates, as the node index holds them: a data frame reads DATE as a timestamp at
    midnight, which is neither equal to the date nor written as DuckDB writes it."""
    frame = _relation_frame(gnn_obj, rel)
    name = resolve_concept_name(rel)
    concept = None if name is None else gnn_obj.model._concepts.get(name)
    if concept is not None and len(frame.columns) > 0 and _has_date_identity(concept):
        frame = frame.copy()
        frame.isetitem(0, pd.Series([_as_date(value) for value in frame.iloc[:, 0]], index=frame.index, dtype=object))
    return frame


def _has_date_identity(concept: Any) -> bool:
    identify_by = _field(concept, "identify_by")
    if identify_by is _ABSENT or not isinstance(identify_by, dict) or len(identify_by) != 1:
        return False
    return getattr(next(iter(identify_by.values())), "sql_type", None) == "DATE"


def _as_date(value: Any) -> Any:
    return value.date() if isinstance(value, pd.Timestamp) else value


def _relation_frame(gnn_obj, rel):
    to_df = _field(rel, "to_df")
    if to_df is not _ABSENT and callable(to_df):
        return to_df()
    model = gnn_obj.model
    if isinstance(rel, Concept):
        ref = rel.ref()
        return model.select(ref.id).to_df()
    if isinstance(rel, ConceptReference):
        rows = rows_with_held_columns_sql(rel.concept)
        source = quote_identifier(rel.concept.table_name) if rows is None else f"({rows})"
        return _run(model, "SELECT * FROM " + source, arrow=False)
    if isinstance(rel, PropertyReference):
        rel = rel.__dict__["prop_obj"]
    if not isinstance(rel, (Property, Relationship)):
        return pd.DataFrame()
    src_ref = model._concepts[rel.source_concept_name].ref("src")
    bridge = rel.primitive_bridge_mapping() if callable(_field(rel, "primitive_bridge_mapping")) else None
    if isinstance(bridge, str) and bridge != "":
        _, table, key_column, value_column = bridge.split(":", 3)
        return _run(model, f"SELECT {quote_identifier(key_column)}, {quote_identifier(value_column)} FROM "
                           f"{quote_identifier(table)}", arrow=False)
    member = getattr(src_ref, rel.name)
    if _field(rel, "is_concept_to_concept") is True:
        tgt_ref = model._concepts[rel.target_concept_name].ref("tgt")
        return model.select(src_ref.id, tgt_ref.id).where(member == tgt_ref).to_df()
    return model.select(src_ref.id, member).to_df()


# --- edge query and concept names ------------------------------------------------------------------------------


def resolve_concept_name(expr):
    """The name of the concept a relation (concept, member, reference or query) is about, or None."""
    if expr is None:
        return None
    if isinstance(expr, Concept):
        return expr._concept_name
    if isinstance(expr, (Property, Relationship)):
        return expr.source_concept_name
    for name in ("concept_ref", "concept"):
        value = _field(expr, name)
        if value is not _ABSENT:
            return resolve_concept_name(value)
    source = _field(expr, "source_concept_name")
    if source is not _ABSENT:
        return source
    projections = _field(expr, "projections")
    if projections is not _ABSENT and projections is not None and len(projections) > 0:
        return resolve_concept_name(projections[0])
    return None


def _member_name(rel: Any) -> Any:
    name = _field(rel, "_name")
    return name if name is not _ABSENT else rel.name


def call_rel_or_prop(rel, src, dst):
    """The condition that `src` is linked to `dst` by the edge member `rel`, whatever kind of member object it is."""
    if isinstance(rel, PropertyReference):
        return getattr(src, rel.__dict__["_name"])(dst)
    if _field(rel, "prop_obj") is not _ABSENT:
        return getattr(src, _member_name(rel))(dst)
    if _field(rel, "is_concept_to_concept") is False:
        return PropertyReference(src, _member_name(rel), rel)(dst)
    return rel(src, dst)


def _end_concept_name(member: Any) -> Any:
    """The target concept name of a graph's edge member (a member or a member reference), or None."""
    if member is None or member is _ABSENT:
        return None
    name = _field(member, "target_concept_name")
    if (name is _ABSENT or name is None) and _field(member, "prop_obj") is not _ABSENT:
        name = getattr(member.prop_obj, "target_concept_name", None)
    return None if name is _ABSENT else name


def _end_concept(graph: Any, member_field: str) -> Any:
    name = _end_concept_name(_field(graph, member_field))
    if name is not None and name != "":
        found = graph.model._concepts.get(name)
        if found is not None:
            return found
    return graph._node_concept


def get_edges_query(graph, undirected=False):
    """SQL of the graph's edge list: columns src, src_type, dst, dst_type, weight; both directions when undirected."""
    edge_concept = graph._edge_concept
    src_concept = _end_concept(graph, "_edge_src_relationship")
    dst_concept = _end_concept(graph, "_edge_dst_relationship")
    src_ref = src_concept.ref("src_ref")
    dst_ref = dst_concept.ref("dst_ref")
    edge_ref = edge_concept.ref("edge_ref")
    query = graph.model.select(
        src_ref.id.alias("src"), AliasedExpression(src_concept._concept_name, "src_type"),
        dst_ref.id.alias("dst"), AliasedExpression(dst_concept._concept_name, "dst_type"))
    members = edge_concept.properties
    weight = AliasedExpression(1.0, "weight")
    if edge_concept._concept_name == "Edge" and "src" in members and "dst" in members:
        query = query.where(call_rel_or_prop(edge_concept.src, edge_ref, src_ref),
                            call_rel_or_prop(edge_concept.dst, edge_ref, dst_ref))
        if bool(graph.weighted) and "weight" in members:
            weight = edge_ref.weight.alias("weight")
    else:
        query = query.where(call_rel_or_prop(graph._edge_src_relationship, edge_ref, src_ref),
                            call_rel_or_prop(graph._edge_dst_relationship, edge_ref, dst_ref))
        rel = _field(graph, "_edge_weight_relationship")
        if bool(graph.weighted) and rel is not _ABSENT and rel is not None:
            prop_obj = _field(rel, "prop_obj")
            weight = PropertyReference(edge_ref, _member_name(rel), rel if prop_obj is _ABSENT else prop_obj).alias(
                "weight")
    base = compile_query(query.select(weight))
    if not undirected:
        return base
    pad = "\n" + " " * 12
    return (f"{pad}SELECT src, src_type, dst, dst_type, weight FROM ({base}){pad}UNION ALL"
            f"{pad}SELECT dst, dst_type, src, src_type, weight FROM ({base})\n" + " " * 8)


# --- graph data preparation ------------------------------------------------------------------------------------


_ROLES = ("category", "continuous", "datetime", "integer", "text")


def _transformer_entries(transformer: Any) -> list:
    return [entry for role in _ROLES for entry in getattr(transformer, role)]


def _refuse_edge_features(gnn_obj: Any, node_names: list) -> None:
    """Refuse a transformer entry of the graph's edge concept: the network learns from node features only, and an
    edge concept read as a node type takes the edges' ends apart (its keys mix with the nodes'), which surfaced as a
    puzzling message about edge direction."""
    edge_concept = _field(gnn_obj.graph, "_edge_concept")
    edge_name = getattr(edge_concept, "_concept_name", None)
    if edge_name is None or edge_name in node_names:
        return
    transformer = gnn_obj.property_transformer
    for role in _ROLES:
        for entry in getattr(transformer, role):
            if get_concept_name(entry.concept_ref) == edge_name:
                raise ValueError(
                    f"PropertyTransformer lists the property '{_entry_name(entry)}' of {edge_name} as {role}, but "
                    f"{edge_name} is the graph's edge concept: a graph network learns from the properties of its "
                    f"node concepts, not of its edges. Remove '{_entry_name(entry)}' from the transformer.")


def _node_concept_names(gnn_obj: Any) -> tuple:
    """(node concepts to load, concepts admissible for relationship edges), both in first-mention order."""
    names: list = []

    def add(name: Any) -> None:
        if name is not None and name != "" and name not in names:
            names.append(name)

    graph = gnn_obj.graph
    node_concept = _field(graph, "_node_concept")
    ends = [_end_concept_name(_field(graph, member_field))
            for member_field in ("_edge_src_relationship", "_edge_dst_relationship")]
    if node_concept is not _ABSENT and node_concept is not None:
        ends.append(node_concept._concept_name)
    _refuse_edge_features(gnn_obj, ends)
    for entry in _transformer_entries(gnn_obj.property_transformer):
        add(get_concept_name(entry.concept_ref))
    if node_concept is not _ABSENT and node_concept is not None:
        add(node_concept._concept_name)
    graph_names = list(names)
    for member_field in ("_edge_src_relationship", "_edge_dst_relationship"):
        name = _end_concept_name(_field(graph, member_field))
        add(name)
        if name is not None and name != "" and name not in graph_names:
            graph_names.append(name)
    if len(names) > 1 and _DEFAULT_NODE_CONCEPT in names:
        relations = (_field(gnn_obj, "train_rel"), _field(gnn_obj, "val_rel"))
        resolved = [resolve_concept_name(None if rel is _ABSENT else rel) for rel in relations]
        if _DEFAULT_NODE_CONCEPT not in resolved:
            names.remove(_DEFAULT_NODE_CONCEPT)
    return names, graph_names


def _node_statement(concept: Any, pk_col: str, as_text: set, as_timestamp: Any = frozenset()) -> str:
    """SELECT of the identity and every primitive-valued column; category and text columns as DuckDB's text,
    datetime columns as DuckDB reads their text as a timestamp (NULL where it cannot), the parse the engine's native
    inference makes, so that every road sees one date in one value whatever formats a text column mixes.

    Rows come in key order: a node's index is its row position, which an exported network and every later read
    must agree on, and a table scanned in parallel returns its rows in any order.
    """
    entries = [quote_identifier(pk_col)]
    seen = {pk_col}
    columns = []
    for member in concept.properties.values():
        if isinstance(member, Relationship) or getattr(member, "is_concept_to_concept", False) is True:
            continue
        name = member.name
        column = getattr(member, "column_name", None) or name
        if name in seen:
            continue
        seen.add(name)
        columns.append(column)
        expr = quote_identifier(column)
        if name in as_text:
            expr = f"CAST({expr} AS VARCHAR)"
        elif name in as_timestamp:
            stamp = f"TRY_CAST(CAST({expr} AS VARCHAR) AS TIMESTAMP)"
            # An infinite timestamp has no year, month or day: it is a missing date, on the engine's road too.
            expr = f"CASE WHEN isfinite({stamp}) THEN {stamp} END"
        entries.append(expr if expr == quote_identifier(name) else f"{expr} AS {quote_identifier(name)}")
    # A subtype reads the members it inherits in its ancestor's row of the same key.
    return (f"SELECT {', '.join(entries)} FROM {lookup_rows_sql(concept, columns)} "
            f"ORDER BY {quote_identifier(pk_col)}")


def _text_columns_of(transformer: Any, concept_name: str) -> set:
    return _role_columns_of(transformer, concept_name, ("category", "text"))


def _role_columns_of(transformer: Any, concept_name: str, roles: tuple) -> set:
    return {_entry_name(entry) for role in roles for entry in getattr(transformer, role)
            if get_concept_name(entry.concept_ref) == concept_name}


def _training_ids(gnn_obj: Any, name: str, train_cname: Any) -> set:
    train_rel = _field(gnn_obj, "train_rel")
    if name != train_cname or train_rel is _ABSENT or train_rel is None:
        return set()
    frame = get_df(gnn_obj, train_rel)
    if len(frame.columns) == 0:
        return set()
    return {_text_form(value) for value in frame.iloc[:, 0].tolist()}


def _node_ids(rows: Any, pk_col: str) -> tuple:
    """The node ids in row order, as returned and in their text forms."""
    if pa is None:
        ids = rows[pk_col].tolist()
        return ids, list(map(_text_form, ids))
    column = rows.column(pk_col)
    ids = column.to_pylist()
    if pa.types.is_integer(column.type):
        # Arrow writes an integer as its decimal digits, the text form of an integer.
        return ids, column.cast(pa.string()).to_pylist()
    return ids, list(map(_text_form, ids))


def _load_node_concept(gnn_obj: Any, name: str, train_cname: Any, fit_features: bool) -> None:
    model = gnn_obj.model
    concept = model._concepts.get(name)
    if concept is None:
        return
    transformer = gnn_obj.property_transformer
    pk_col = get_gnn_pk_column(concept)
    statement = _node_statement(concept, pk_col, _text_columns_of(transformer, name),
                                _role_columns_of(transformer, name, ("datetime",)))
    rows = _run(model, statement, arrow=pa is not None)
    if len(rows) == 0:
        return
    ids, texts = _node_ids(rows, pk_col)
    index = dict(zip(ids, range(len(ids))))
    index.update(zip(texts, range(len(texts))))
    gnn_obj.idx_to_node[name] = dict(enumerate(ids))
    gnn_obj.node_to_idx[name] = index
    gnn_obj.id_to_concept.update(dict.fromkeys(ids, name))
    gnn_obj.id_to_concept.update(dict.fromkeys(texts, name))
    refuse_non_finite_features(transformer, name, rows, ids)
    if not fit_features:
        _warn_unseen_categories(transformer, name, rows)
        gnn_obj.features_dict[name] = transformer.transform(name, rows)
        return
    training = _training_ids(gnn_obj, name, train_cname)
    marked = [i for i, text in enumerate(texts) if text in training] if len(training) > 0 else []
    if len(marked) > 0:
        train_rows = rows.take(marked) if pa is not None else rows.iloc[marked]
        transformer.fit_transform(name, train_rows)
        gnn_obj.features_dict[name] = transformer.transform(name, rows)
    else:
        gnn_obj.features_dict[name] = transformer.fit_transform(name, rows)


def refuse_non_finite_features(transformer: Any, name: str, rows: Any, ids: list) -> None:
    """Raise ValueError naming the property and the entities when a numeric feature holds an infinity or a NaN."""
    found = transformer.non_finite_rows(name, rows)
    if len(found) == 0:
        return
    col, positions = found[0]
    shown = ", ".join(repr(ids[position]) for position in positions[:5])
    more = "" if len(positions) <= 5 else f" and {len(positions) - 5} more"
    raise ValueError(
        f"GNN cannot read the property '{col}' of {name}: it is not a finite number (an infinity or NaN) for "
        f"{len(positions)} {name} entit{'y' if len(positions) == 1 else 'ies'} ({shown}{more}), and one such value "
        "would make every prediction missing. Store NULL for a missing value, or correct those values.")


def _warn_unseen_categories(transformer: Any, name: str, rows: Any) -> None:
    """Warn, per category column, about the values the encoding learnt at fit does not know: the network reads each
    of them as the first known category, so its prediction for such an entity looks as sure as any other."""
    for col, texts in transformer.unseen_categories(name, rows):
        shown = ", ".join(repr(text) for text in texts[:5]) + (f" and {len(texts) - 5} more" if len(texts) > 5 else "")
        warnings.warn(
            f"GNN predictions: the category property '{col}' of {name} holds values never seen in training "
            f"({shown}); each is encoded as the first known category ({transformer.first_category(name, col)!r}), "
            "so those entities are predicted as if they had that value.", UserWarning, stacklevel=2)


def prepare_gnn_data(gnn_obj, fit_features=True):
    """Fill the estimator's node index, node features and typed edge lists from the database, afresh on every call.

    The five mappings are cleared first (the same objects are kept), so a second preparation of one estimator
    describes the database as it is now, not the union of both calls. With `fit_features` false the transformer
    encodes the rows with the encoding it learnt before (prediction on current data) instead of learning it again.
    """
    node_names, graph_names = _node_concept_names(gnn_obj)  # refuses a bad transformer before anything is cleared
    for field in _GRAPH_STATE_FIELDS:
        getattr(gnn_obj, field).clear()
    train_rel = _field(gnn_obj, "train_rel")
    train_cname = resolve_concept_name(None if train_rel is _ABSENT else train_rel)
    for name in node_names:
        _load_node_concept(gnn_obj, name, train_cname, fit_features)
    _add_graph_edges(gnn_obj)
    _add_relationship_edges(gnn_obj, set(graph_names))


def _append_pairs(gnn_obj: Any, edge_type: tuple, sources: np.ndarray, targets: np.ndarray) -> None:
    """Add pairs to an edge type: a list of pairs (with its array beside it), or an (n, 2) array alone for a reader
    that asks for arrays (`pairs_as_arrays`), which is spared building a million tuples."""
    from .predictive_backend import PairList

    if _field(gnn_obj, "pairs_as_arrays") is True:
        block = np.column_stack([np.asarray(sources, dtype=np.int64), np.asarray(targets, dtype=np.int64)])
        held = gnn_obj.edge_index_dict.get(edge_type)
        gnn_obj.edge_index_dict[edge_type] = block if held is None else np.concatenate([held, block])
        return
    gnn_obj.edge_index_dict.setdefault(edge_type, PairList()).extend_arrays(sources, targets)


def _column(rows: Any, name: str) -> Any:
    return rows.column(name) if pa is not None and isinstance(rows, pa.Table) else rows[name]


def _factorize(column: Any) -> tuple:
    """(code of each row, distinct values): -1 codes a missing value. Arrow columns stay in Arrow."""
    if pa is not None and isinstance(column, pa.ChunkedArray):
        encoded = column.combine_chunks().dictionary_encode()
        codes = encoded.indices.fill_null(-1).to_numpy(zero_copy_only=False).astype(np.int64)
        return codes, encoded.dictionary.to_pylist()
    codes, uniques = pd.factorize(column)
    return codes, list(uniques)


def _endpoint_types(types: Any, ids: np.ndarray, id_to_concept: dict) -> tuple:
    """(code of each row's concept, concept names): the type text without quotes or, for an untyped endpoint ("",
    "None", "Node", missing), the concept owning its id; -1 where neither gives a concept."""
    codes, uniques = _factorize(types)
    names = [None if value is None else str(value).strip("'") for value in uniques]
    untyped_codes = [code for code, name in enumerate(names) if name is None or name in _UNTYPED_ENDPOINTS]
    untyped = (codes < 0) | np.isin(codes, untyped_codes)
    if untyped.any():
        owner_codes, owner_names = _owners(ids[untyped], id_to_concept)
        codes = codes.copy()
        codes[untyped] = np.where(owner_codes >= 0, owner_codes + len(names), -1)
        names += list(owner_names)
    # One number per distinct concept name, -1 kept for "no concept".
    canonical, concepts = pd.factorize(pd.Series(names + [None], dtype=object))
    canonical[-1] = -1
    return canonical[codes], list(concepts)


def _owners(ids: np.ndarray, id_to_concept: dict) -> tuple:
    """(code of the concept owning each id, -1 for none; concept names).

    With one node concept every id is taken as its own: an id it does not have finds no node position afterwards
    and its edge is dropped there, so the text form of a million ids need not be looked up here.
    """
    concepts = set(id_to_concept.values())
    if len(concepts) == 1:
        return np.zeros(len(ids), dtype=np.int64), list(concepts)
    owners = key_texts(pd.Series(ids, dtype=object)).map(pd.Series(id_to_concept, dtype=object))
    return pd.factorize(owners)


def _node_positions(ids: np.ndarray, node_ids: list, node_index: dict) -> np.ndarray:
    """Node index of each id: looked up as it is, then by its text form; -1 where neither is known.

    A node index is the id's row position in the node statement, so a hash index over the ids in row order answers
    the lookups of `node_index` for whole columns at once.
    """
    index = pd.Index(node_ids)
    if not index.is_unique:
        return np.fromiter((node_index.get(v, node_index.get(_text_form(v), -1)) for v in ids), np.int64, len(ids))
    positions = index.get_indexer(ids)
    missing = positions < 0
    if missing.any():
        texts = pd.Index([_text_form(node_id) for node_id in node_ids], dtype=object)
        positions[missing] = texts.get_indexer(key_texts(pd.Index(ids[missing], dtype=object)))
    return positions


def _add_graph_edges(gnn_obj: Any) -> None:
    graph = gnn_obj.graph
    rows = _run(gnn_obj.model, get_edges_query(graph, undirected=not bool(graph.directed)), arrow=pa is not None)
    if len(rows) == 0:
        return
    src_ids = _column(rows, "src").to_numpy()
    dst_ids = _column(rows, "dst").to_numpy()
    src_codes, src_names = _endpoint_types(_column(rows, "src_type"), src_ids, gnn_obj.id_to_concept)
    dst_codes, dst_names = _endpoint_types(_column(rows, "dst_type"), dst_ids, gnn_obj.id_to_concept)
    typed = np.nonzero((src_codes >= 0) & (dst_codes >= 0))[0]
    pair_codes = src_codes[typed] * max(len(dst_names), 1) + dst_codes[typed]
    groups = sorted((src_names[code // len(dst_names)], dst_names[code % len(dst_names)], code)
                    for code in np.unique(pair_codes).tolist())
    for src_type, dst_type, code in groups:
        src_index = gnn_obj.node_to_idx.get(src_type)
        dst_index = gnn_obj.node_to_idx.get(dst_type)
        if src_index is None or dst_index is None or len(src_index) == 0 or len(dst_index) == 0:
            continue
        members = typed[pair_codes == code]
        sources = _node_positions(src_ids[members], list(gnn_obj.idx_to_node[src_type].values()), src_index)
        targets = _node_positions(dst_ids[members], list(gnn_obj.idx_to_node[dst_type].values()), dst_index)
        keep = (sources >= 0) & (targets >= 0)
        if keep.any():
            _append_pairs(gnn_obj, (src_type, _GRAPH_EDGE_LABEL, dst_type), sources[keep], targets[keep])


def _node_key(ref: Any) -> Any:
    return getattr(ref, get_gnn_pk_column(ref.concept))


def _linked_pairs(model: Any, member: Any, source: str, target: str) -> Any:
    """(source key, target key) rows of a member linking two node concepts, or None when it links nothing."""
    a = model._concepts[source].ref("a")
    b = model._concepts[target].ref("b")
    link = member(a, b) if isinstance(member, Relationship) else getattr(a, str(member.name))(b)
    # A selected reference projects its whole row here, so each end projects its node key alone.
    frame = model.select(_node_key(a), _node_key(b)).where(link).to_df()
    return None if len(frame) == 0 else frame


def _add_relationship_edges(gnn_obj: Any, graph_names: set) -> None:
    """Edges of the relationships, and of the concept-valued properties (foreign-key links), between node concepts.

    A relationship gives edges its own way; a foreign-key link gives them both ways (the referenced concept then
    hears from the concepts that point at it, as an edge list of the graph would let it).
    """
    model = gnn_obj.model
    seen: list = []
    for concept in list(model._concepts.values()):
        for member in list(concept.properties.values()):
            is_relationship = isinstance(member, Relationship)
            is_link = (not is_relationship and isinstance(member, Property)
                       and _field(member, "is_concept_to_concept") is True)
            if not (is_relationship or is_link) or member.target_concept_name is None:
                continue
            # One relationship can stand under several keys or concepts; its pairs are read once.
            if any(member is other for other in seen):
                continue
            seen.append(member)
            source, target = member.source_concept_name, member.target_concept_name
            if source not in graph_names or target not in graph_names:
                continue
            src_index = gnn_obj.node_to_idx.get(source)
            dst_index = gnn_obj.node_to_idx.get(target)
            if src_index is None or dst_index is None or len(src_index) == 0 or len(dst_index) == 0:
                continue
            try:
                frame = _linked_pairs(model, member, source, target)
                if frame is None:
                    continue
                sources = key_texts(frame.iloc[:, 0]).map(pd.Series(src_index, dtype=object))
                targets = key_texts(frame.iloc[:, 1]).map(pd.Series(dst_index, dtype=object))
                keep = sources.notna() & targets.notna()
                if keep.any():
                    _append_pairs(gnn_obj, (source, str(member.name), target), sources[keep], targets[keep])
                    if is_link:
                        _append_pairs(gnn_obj, (target, "rev_" + str(member.name), source), targets[keep],
                                      sources[keep])
            except duckdb.InterruptException:
                raise
            except Exception:
                # The graph's own edges are what the fit was asked to use; a member between node concepts that
                # cannot be read as pairs (index roles, a value) adds no edges and is not the user's concern.
                continue
