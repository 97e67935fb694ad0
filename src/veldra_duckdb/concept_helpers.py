"""Objects that concepts hand out (references, identity maps, entity creations) and the member-name diagnostics."""

import contextlib
import threading

from .expression import BaseExpression, PropertyReference

_member_reading = threading.local()

CONCEPT_ATTRIBUTE_BLOCKLIST = frozenset({
    "Concept", "OriginalConcept", "Property", "Relationship", "Enum",
    "active_target", "arg", "args", "children", "concept", "concept_ref",
    "define", "definition", "df", "expr", "exprs", "filters", "func",
    "get_identity_scheme", "get_pk_column", "identify_by", "is_concept_to_concept",
    "left", "lookup_fields", "model", "op", "original_call", "original_concept",
    "projections", "prop_obj", "prop_ref", "properties", "relationship_path",
    "right", "select", "semiring", "source_concept_name", "sync", "synced",
    "table", "table_name", "target", "target_concept_name", "target_type",
    "to_df", "to_pandas", "values", "where", "wrapper",
})

# The structural fields that the concept constructor sets; a member bound under one of them would replace the field.
_RESERVED_CONCEPT_INSTANCE_ATTRIBUTES = frozenset({
    "extends", "identify_by", "model", "partition_by", "partitions", "properties", "table_name",
})

_UNDECLARED_SUFFIX = (
    ". Undeclared properties are not auto-created -- declare it first (e.g. via Concept.new(...), "
    "model.data(df).to_schema(), or defining a Property explicitly) before accessing it."
)


@contextlib.contextmanager
def members_read_only():
    """On this thread, within the block, reading a member a concept lacks raises instead of declaring one.

    Outside such a block a read of `id`, of an existing column or of a member in other letter case declares the
    member (and may add its column to the database file); code that must only read, such as generated code
    answering a question, runs inside one.
    """
    previous = getattr(_member_reading, "read_only", False)
    _member_reading.read_only = True
    try:
        yield
    finally:
        _member_reading.read_only = previous


def members_are_read_only():
    """Whether this thread is inside `members_read_only`."""
    return getattr(_member_reading, "read_only", False)


def is_blocked_member_name(name):
    """Whether member access must refuse `name` outright (private or structural)."""
    return name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST


def missing_member_error(model, concept, name):
    """The `AttributeError` for a member that `concept` does not have, with the schema-based diagnosis."""
    head = f"{concept._concept_name} has no property {name!r}"
    siblings = find_sibling_property_concepts(model, concept, name)
    if siblings:
        return AttributeError(
            head + "." + describe_property_reachability(model, concept._concept_name, name, siblings))
    return AttributeError(head + _UNDECLARED_SUFFIX)


def case_mismatch_error(concept, name, declared_name):
    """The `AttributeError` for a read of a member under other letter case where reading may not declare."""
    return AttributeError(
        f"{concept._concept_name} has no property {name!r}; its property {declared_name!r} differs only in letter "
        "case (member names are case-sensitive here).")


def undeclared_member_error(concept, name):
    """The `AttributeError` for a member that no other concept declares either."""
    return AttributeError(f"{concept._concept_name} has no property {name!r}" + _UNDECLARED_SUFFIX)


def check_property_name_not_reserved(name, concept_name=None):
    """Refuse a member name that would replace one of a concept's structural fields.

    Raises `ValueError` naming the field and proposing `<name>_` with `column_name='<name>'`. A name that member
    access refuses (a field of references and expressions) is refused here too: declared, it could never be read.
    """
    where = f" on '{concept_name}'" if concept_name else ""
    if name not in _RESERVED_CONCEPT_INSTANCE_ATTRIBUTES:
        if name in CONCEPT_ATTRIBUTE_BLOCKLIST:
            raise ValueError(
                f"'{name}' cannot name a member{where} -- concept references and expressions use '{name}' for "
                f"their own structure, so every reference to the member (Concept.ref().{name}) would fail. Use a "
                f"different member name, e.g. {name}_, with column_name='{name}' to keep the real column name.")
        return
    raise ValueError(
        f"'{name}' is reserved{where} -- it collides with a Concept's own structural attribute "
        "(e.g. Concept.model, the concept's back-reference to its owning Model) and assigning a "
        "Property/Relationship to it would silently break every later use of that attribute across "
        "the whole model, not just this property. Use a different member name, e.g. "
        f"{name}_, with column_name='{name}' to keep the real column name."
    )


def _is_cte_backed(concept):
    return bool(getattr(concept, "_is_cte_backed", False))


def declared_members(concept):
    """(name, member) for each member of `concept` once, in declaration order, under the name it was declared by.

    One member may stand under several names: the name its reading gives it and the name it is then assigned to
    (`Order.customer = model.Relationship(f"{Order} placed by {Customer}")` also answers to `placed_by`), or a
    name read in another letter case. Descriptions of the model list it once, under its own name, the last it was
    bound by, at the place it was first declared.
    """
    names_of = {}
    for name, member in concept.properties.items():
        names_of.setdefault(id(member), (member, []))[1].append(name)
    listed = []
    for member, names in names_of.values():
        own = getattr(member, "name", None)
        listed.append((own if own in names else names[0], member))
    return listed


def find_sibling_property_concepts(model, requesting_concept, name):
    """Names of the other table-backed concepts of `model` that declare a member `name`, in catalog order."""
    if name == "id" or _is_cte_backed(requesting_concept):
        return []
    return [
        other._concept_name
        for other in model.concepts
        if other is not requesting_concept and not _is_cte_backed(other) and name in other.properties
    ]


def _reachability_graph(model):
    """Concept name -> (plain member names, [(member name, target concept name), ...])."""
    graph = {}
    for concept in model.concepts:
        plain, hops = set(), []
        for member_name, member in (getattr(concept, "properties", None) or {}).items():
            if getattr(member, "is_concept_to_concept", False):
                target = getattr(member, "target_concept_name", None)
                if target:
                    hops.append((member_name, target))
            else:
                plain.add(member_name)
        graph[concept._concept_name] = (plain, hops)
    return graph


def find_reachable_property_paths(model, start_concept_name, prop_name, max_hops=3):
    """The tied-shortest member paths (at most `max_hops` hops) to a concept owning a plain member `prop_name`."""
    graph = _reachability_graph(model)
    if start_concept_name not in graph:
        return []
    found = []
    depth = {start_concept_name: 0}
    queue = [(start_concept_name, [])]
    position = 0
    while position < len(queue):
        node, path = queue[position]
        position += 1
        if len(path) >= max_hops:
            continue
        for member_name, target in graph.get(node, ((), ()))[1]:
            step = path + [member_name]
            target_plain = graph[target][0] if target in graph else ()
            if prop_name in target_plain:
                found.append(step)
                continue
            if target not in depth or depth[target] == len(step):
                depth[target] = len(step)
                queue.append((target, step))
    if not found:
        return []
    shortest = min(len(path) for path in found)
    return [path for path in found if len(path) == shortest]


def _walk_to_target_concept_name(model, start_concept_name, path):
    """The concept that `path` leads to from `start_concept_name`; an unresolvable hop stays put."""
    current = start_concept_name
    index = model.concept_index
    for member_name in path:
        concept = index.get(current)
        member = concept.properties.get(member_name) if concept is not None else None
        target = getattr(member, "target_concept_name", None) if member is not None else None
        if target:
            current = target
    return current


def describe_property_reachability(model, start_concept_name, prop_name, siblings):
    """Text to append to a missing-member message: how to reach the concepts that declare `prop_name`."""
    if not siblings:
        return ""
    paths = find_reachable_property_paths(model, start_concept_name, prop_name)
    if not paths:
        return (f"\n\nNot reachable from {start_concept_name} (within 3 hops). Defined on: "
                + ", ".join(siblings))
    targets = [_walk_to_target_concept_name(model, start_concept_name, path) for path in paths]
    texts = [".".join([start_concept_name, *path, prop_name]) for path in paths]
    width = max(len(text) for text in texts)
    lines = [f"    {text.ljust(width)}    ({target})" for text, target in zip(texts, targets)]
    result = f"\n\nReachable from {start_concept_name}:\n" + "\n".join(lines)
    unreached = [name for name in siblings if name not in targets]
    if unreached:
        result += f"\n\nAlso defined on, but not reachable from {start_concept_name}: " + ", ".join(unreached)
    return result


def _real_column_exists(model, table_name, column_name):
    """Whether the live table currently has the column (letter case ignored), per the connection's column cache."""
    from .column_cache import column_exists

    return column_exists(model, table_name, column_name)


class CallableString(str):
    """An alias text that, called with a name, names the object it belongs to in a projection."""

    def __new__(cls, value, ref_obj=None):
        text = super().__new__(cls, str(value))
        text.ref_obj = ref_obj
        return text

    def __call__(self, name=None):
        if name is None:
            return self
        from .expression import AliasedExpression

        return AliasedExpression(self.ref_obj, name)


class ConceptReference(BaseExpression):
    """An alias variable of a concept; member access on it yields member references bound to the variable."""

    __visit_name__ = "concept_reference"

    def __init__(self, concept, alias):
        self.concept = concept
        self.alias = CallableString(alias, self)
        self.is_optional = False

    def optional(self):
        """Mark the variable as optional (joined with a LEFT JOIN) and return it.

        Every filter that reads the variable, a presence test too, belongs to that LEFT JOIN: rows stay, and the
        variable's members are missing where it fails. `where(person.employer(p, c.optional()), c.city == "Oslo")`
        keeps every person; `exists(c).where(c.city == "Oslo")` as a filter keeps only those employed in Oslo.
        """
        self.is_optional = True
        return self

    def __str__(self):
        return str(self.alias)

    def __repr__(self):
        return str(self.alias)

    def __iter__(self):
        raise TypeError(f"ConceptReference '{self.alias}' is not iterable.")

    def __getitem__(self, key):
        return self.__getattr__(key)

    def __getattr__(self, name):
        if is_blocked_member_name(name) or "concept" not in self.__dict__:
            alias = self.__dict__.get("alias", "?")
            raise AttributeError(f"ConceptReference '{alias}' has no attribute '{name}'")
        concept = self.concept
        properties = concept.properties
        if name == "id" and "id" not in properties:
            scheme = concept.get_identity_scheme()
            if len(scheme) == 1:
                (only_key,) = scheme
                if only_key != "id":
                    return getattr(self, only_key)
            if "id" not in properties:
                concept.id
        if name not in properties:
            try:
                getattr(concept, name)
            except AttributeError:
                pass
        if name not in properties:
            siblings = find_sibling_property_concepts(concept.model, concept, name)
            if siblings:
                raise AttributeError(
                    f"{concept._concept_name} has no property {name!r}."
                    + describe_property_reachability(concept.model, concept._concept_name, name, siblings))
        if name in properties:
            return PropertyReference(self, name, properties[name])
        for parent in concept.extends:
            try:
                inherited = getattr(parent, name)
                if isinstance(inherited, PropertyReference):
                    return PropertyReference(self, name, inherited.prop_obj)
            except AttributeError:
                continue
        raise undeclared_member_error(concept, name)


class AttributeRepresentation:
    """What one member of a concept points at, as entity creation sees it."""

    def __init__(self, target, is_relationship):
        self._target = target
        self._is_relationship = is_relationship


class CallableDict(dict):
    """A concept's identity map (member name -> type role or concept); calling it re-declares the identity."""

    def __init__(self, concept, initial_dict=None):
        super().__init__()
        if initial_dict is not None:
            self.update(initial_dict)
        self.concept = concept

    def __call__(self, *member_refs):
        """Replace the identity by the given member references of the owning concept and re-sync its table.

        Raises `ValueError` for a member reference of another concept (or one read through a concept reference).
        """
        for member_ref in member_refs:
            if getattr(member_ref, "concept_ref", None) is not self.concept:
                raise ValueError("Cannot configure identity using property of another concept")
        from .types import resolve_type_role

        self.clear()
        for member_ref in member_refs:
            self[member_ref.name] = resolve_type_role(member_ref.prop_obj.target_type)
        self.concept._sync_schema()


class RelationshipFact:
    """A stated link from a new entity to a target, through a multi-valued member."""

    def __init__(self, relationship_name, source, target):
        self.relationship_name = relationship_name
        self._source = source
        self._target = target


class PropertyFact:
    """A stated member value of a new entity."""

    def __init__(self, entity_creation, property_name, value):
        self.entity_creation = entity_creation
        self.property_name = property_name
        self.value = value


class EntityCreation:
    """One entity to create, with its field values; member calls on it state further facts."""

    __visit_name__ = "entity_creation"

    def __init__(self, concept, fields):
        self._concept = concept
        self._properties = fields
        model = concept.model
        model.ref_counter += 1
        self._var_name = f"{concept._concept_name.lower()}_{model.ref_counter}"

    def __getattr__(self, name):
        concept = self.__dict__.get("_concept")
        if concept is None:
            raise AttributeError(name)
        representation = concept._attributes.get(name)
        if representation is None:
            raise AttributeError(
                f"EntityCreation for concept '{concept._concept_name}' has no attribute '{name}'")
        from .relationship import Relationship

        member = concept.properties.get(name)
        if representation._is_relationship and isinstance(member, Relationship):
            def link_func(target):
                return RelationshipFact(name, self, target)
            return link_func

        if len(getattr(member, "extra_primitive_roles", None) or ()) > 0 and \
                getattr(member, "is_primitive_valued", False) is True:
            def indexed_value(*arguments):
                # One value per index: stated beside the creation, never as a field of the entity's own row.
                from .member_call import RelationshipCall

                return RelationshipCall(member, (self, *arguments))
            return indexed_value

        def prop_func(target):
            self._properties[name] = target
            return PropertyFact(self, name, target)
        return prop_func
