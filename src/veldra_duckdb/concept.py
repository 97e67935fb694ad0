"""The `Concept` class: an entity type of a model, its members, identity, references and entity creation."""

from .concept_helpers import (
    AttributeRepresentation,
    CallableDict,
    CallableString,
    ConceptReference,
    EntityCreation,
    PropertyFact,
    RelationshipFact,
    _real_column_exists,
    case_mismatch_error,
    check_property_name_not_reserved,
    is_blocked_member_name,
    members_are_read_only,
    missing_member_error,
)
from .declared_names import check_concept_names, check_identity_names
from .expression import BaseExpression
from .member_check_values import refuse_member_check_as_field
from .node_changes import note_change
from .view_subtypes import refuse_view_parents

__all__ = [
    "Concept", "RelationshipFact", "PropertyFact", "EntityCreation", "CallableString",
    "ConceptReference", "AttributeRepresentation", "CallableDict",
]


def _is_member(value):
    from .property import Property
    from .relationship import Relationship

    return isinstance(value, (Property, Relationship))


def _property_reference(source, name, member):
    from .expression import PropertyReference

    return PropertyReference(source, name, member)



# A reading writes a concept as {Concept:<name>} or {Concept:<name>:<role>}, so these cannot be part of a name.
_CHARACTERS_A_READING_CANNOT_HOLD = "{}:"


def _check_concept_name(name):
    """Refuse a concept name that a member reading could not carry (`ValueError`)."""
    text = str(name)
    held = sorted({ch for ch in text if ch in _CHARACTERS_A_READING_CANNOT_HOLD})
    if held:
        raise ValueError(
            f"Concept name {name!r} holds {', '.join(repr(ch) for ch in held)}, which a member reading cannot "
            "carry (a reading writes the concept as {Concept:<name>:<role>}); choose a name without '{', '}' or ':'."
        )
    if text != text.strip():
        raise ValueError(
            f"Concept name {name!r} starts or ends with white space, which a member reading cannot carry; "
            "choose a name without it."
        )


def _members_state(model, parents):
    """The attributes of every member of the model's concepts (and of ``parents``), one level deep: what a refused
    declaration restores, so that the members read and write their stored rows as before it."""
    state = {}
    for owner in [*parents, *list(model._concepts.values())]:
        for member in list(getattr(owner, "properties", {}).values()):
            if id(member) not in state and hasattr(member, "__dict__"):
                state[id(member)] = (member, {name: _copied(value) for name, value in vars(member).items()})
    return list(state.values())


def _copied(value):
    return type(value)(value) if type(value) in (dict, list, set) else value


def _restore_members_state(state):
    for member, attributes in state:
        vars(member).clear()
        vars(member).update(attributes)


class Concept(BaseExpression):
    """An entity type of a model, stored in one table; its members are reached as attributes.

    `Person.age` gives a member reference, `Person.age = model.Property(...)` binds a member, and
    `f"{Person}"` is the concept's placeholder inside a member reading.
    """

    __visit_name__ = "concept"

    def __init__(self, model, name, table_name=None, identify_by=None, extends=None,
                 identity_includes_type=False, partition_by=None, partitions=None, sync=True):
        _check_concept_name(name)
        self.model = model
        self._concept_name = name
        self.name = name
        self.table_name = table_name if table_name else self._concept_name.lower()
        self.identify_by = CallableDict(self, identify_by)
        self.extends = extends if extends else []
        self._identity_includes_type = identity_includes_type
        self.partition_by = partition_by
        self.partitions = partitions if partitions else {}
        self.properties = {}
        self._synced = sync
        # Refuse a bad identity before the concept is registered or any table is made.
        self._check_identity_declaration()

        from .compiler.main import connection_lock

        # The concept, its table and its registrations appear together to other threads' statements.
        with connection_lock(model):
            previous = model._concepts.get(self._concept_name)
            table_was_there = sync and self._table_exists()
            members_before = _members_state(model, self.extends)
            model._concepts[self._concept_name] = self
            try:
                self._complete_declaration()
            except Exception:
                self._undo_declaration(previous, table_was_there)
                _restore_members_state(members_before)
                raise
            if sync and not table_was_there:
                from .declarations_in_transaction import forget_concept_if_rolled_back

                forget_concept_if_rolled_back(self, previous)

    def _check_identity_declaration(self):
        check_concept_names(self.model, self._concept_name, self.table_name)
        check_identity_names(self._concept_name, self.identify_by)
        refuse_view_parents(self.model, self._concept_name, self.extends)
        for member_name, kind in self.identify_by.items():
            check_property_name_not_reserved(member_name, self._concept_name)
            if not isinstance(kind, Concept) and not isinstance(getattr(kind, "name", None), str):
                raise AttributeError(
                    f"Concept '{self._concept_name}' cannot use {kind!r} as the type of identity member "
                    f"'{member_name}': give a type role such as String or Integer, or a Concept.")

    def _complete_declaration(self):
        for parent in self.extends:
            for member_name, member in parent.properties.items():
                if member_name not in self.properties:
                    self.properties[member_name] = member
                    self.__dict__[member_name] = _property_reference(self, member_name, member)
        if self._synced:
            self._sync_schema()
            for parent in self.extends:
                for member in list(parent.properties.values()):
                    member._sync_schema(self)
        for other in list(self.model._concepts.values()):
            if other is self:
                continue
            for member in list(other.properties.values()):
                if (getattr(member, "is_concept_to_concept", False)
                        and getattr(member, "target_concept_name", None) == self._concept_name):
                    member._sync_schema(other)
        self._declare_identity_members()

    def _declare_identity_members(self):
        from .property import Property

        for member_name, kind in self.identify_by.items():
            if isinstance(kind, Concept):
                reading = f"{{Concept:{self._concept_name}}} has {{Concept:{kind._concept_name}:{member_name}}}"
            else:
                reading = f"{{Concept:{self._concept_name}}} has {{Primitive:{kind.name}:{member_name}}}"
            member = Property(self.model, reading, column_name=member_name)
            member.name = member_name
            member.is_concept_to_concept = isinstance(kind, Concept)
            self.properties[member_name] = member
            self.__dict__[member_name] = _property_reference(self, member_name, member)

    def _table_exists(self):
        """Whether a table or view of this concept's table name exists (letter case ignored).

        A failed lookup answers true, so that undoing a refused declaration never drops a table it cannot vouch for.
        """
        con = self.model.con
        run = getattr(con, "execute_catalog_neutral", None) or con.execute
        try:
            rows = run("SELECT 1 FROM information_schema.tables WHERE lower(table_name) = lower(?)"
                       " AND table_catalog = current_database() AND table_schema = current_schema()",
                       [self.table_name]).fetchall()
        except Exception:
            return True
        return bool(rows)

    def _undo_declaration(self, previous, table_was_there):
        """Put the catalog back as it was and drop the table that this refused declaration created.

        Members that completed a storage sync for (or towards) this concept forget it, so that declaring the
        concept again recreates their storage instead of skipping it as unchanged.
        """
        concepts = self.model._concepts
        if concepts.get(self._concept_name) is self:
            if previous is None:
                del concepts[self._concept_name]
            else:
                concepts[self._concept_name] = previous
        self._forget_completed_member_syncs()
        if self._synced and not table_was_there:
            from .loader_helpers import quote_identifier

            try:
                self.model.con.execute(f"DROP TABLE IF EXISTS {quote_identifier(self.table_name)};")
            except Exception:
                pass  # the refusal that led here is the error worth reporting

    def _forget_completed_member_syncs(self):
        owners = [self, *self.extends, *list(self.model._concepts.values())]
        seen = set()
        for owner in owners:
            for member in list(owner.properties.values()):
                if id(member) in seen:
                    continue
                seen.add(id(member))
                signature = getattr(member, "_completed_sync_signature", None)
                if signature is None:
                    continue
                if (signature[0] == self._concept_name
                        or getattr(member, "target_concept_name", None) == self._concept_name):
                    member._completed_sync_signature = None

    def ref(self, alias=None):
        """A new alias variable of this concept; without an alias one is generated from the model's counter."""
        automatic = alias is None
        if automatic:
            self.model.ref_counter += 1
            alias = f"{self._concept_name}_{self.model.ref_counter}"
        reference = ConceptReference(self, alias)
        if automatic:
            reference._auto_alias = True
        return reference

    def new(self, *args, **kwargs):
        """Describe one entity to create; fields the concept lacks are declared as String members on the spot, with a
        warning naming them.

        On a key already stored it stores the values it states: the members it names are updated, the others keep
        their values. A field named like a member in another letter case sets that member, as member access reads it;
        two fields for one member are refused (`ValueError`).
        """
        from .declarations_in_transaction import refuse_rolled_back_concept
        from .indexed_property_storage import refuse_indexed_value_as_field
        from .member_endpoints import check_target
        from .property import Property

        refuse_rolled_back_concept(self)
        given = {}
        _refuse_positional_fields(self, args)
        if args and isinstance(args[0], dict):
            given.update(args[0])
        given.update(kwargs)
        fields = self._fields_by_member_name(given)
        for field_name, value in fields.items():
            member = self.properties.get(field_name)
            refuse_member_check_as_field(str(self._concept_name), field_name, value, member)
            if member is not None:
                refuse_indexed_value_as_field(self, field_name, member)
                check_target(member, value)
                continue
            self._warn_of_undeclared_field(field_name)
            member = Property(self.model, f"{{Concept:{self._concept_name}}} has {{Primitive:String:{field_name}}}")
            self.properties[field_name] = member
            setattr(self, field_name, _property_reference(self, field_name, member))
        return EntityCreation(self, fields)

    def _warn_of_undeclared_field(self, field_name):
        """Say that a field of `new` names no declared member and becomes a String member of its own: most often a
        misspelt member, whose value would otherwise land in a column nothing reads. The `id` of a concept without
        an identity is its own key column, not a new member."""
        import warnings

        if field_name == "id" and len(self.get_identity_scheme()) == 0:
            return
        declared = ", ".join(repr(name) for name in self.properties) or "none"
        warnings.warn(
            f"{self._concept_name}.new(...): {field_name!r} is not a declared member of {self._concept_name!r}; it "
            f"is declared now as a new String member holding the value given. If you meant a declared member, "
            f"correct the name (declared members: {declared}).",
            RuntimeWarning,
            stacklevel=3,
        )

    def _fields_by_member_name(self, given):
        """The fields of `given` keyed by the name of the member each sets (its own name for a field no member
        answers, whose member is declared next)."""
        by_lower = {}
        for member_name in self.properties:
            by_lower.setdefault(str(member_name).lower(), member_name)
        fields = {}
        for field_name, value in given.items():
            name = field_name if field_name in self.properties else by_lower.get(str(field_name).lower(), field_name)
            by_lower.setdefault(str(name).lower(), name)
            if name in fields:
                raise ValueError(
                    f"{self._concept_name}.new(...) gives the member {name!r} two values, as "
                    f"{fields[name][0]!r} and as {field_name!r}: DuckDB does not tell names apart by letter case, "
                    "so both name one column. Give each member once."
                )
            fields[name] = (field_name, value)
        return {name: value for name, (_, value) in fields.items()}

    def __call__(self, arg):
        """Cast a traversal's nodes to this concept, or state that existing entities are also of this concept."""
        import importlib

        from . import path as path_name
        from .expression import PropertyReference, PropertyReferenceCall

        # The package binds `path` to its path helper function, so the classes come from the module itself unless
        # they were bound on that name.
        path_module = importlib.import_module(".path", __package__)
        nodes_class = getattr(path_name, "PathTraversalNodes", None)
        node_reference_class = getattr(path_name, "PathNodeConceptReference", None)
        if nodes_class is None:
            nodes_class, node_reference_class = path_module.PathTraversalNodes, path_module.PathNodeConceptReference
        if isinstance(arg, nodes_class):
            traversal = arg.traversal
            node_refs = getattr(traversal, "_node_concept_refs", None)
            if node_refs is None:
                node_refs = {}
                traversal._node_concept_refs = node_refs
            if self._concept_name not in node_refs:
                node_refs[self._concept_name] = node_reference_class(self, traversal)
            return node_refs[self._concept_name]
        if isinstance(arg, (Concept, ConceptReference, PropertyReference, PropertyReferenceCall)):
            scheme = self.get_identity_scheme()
            if len(scheme) > 1 and isinstance(arg, (Concept, ConceptReference)):
                arg_concept = arg.concept if isinstance(arg, ConceptReference) else arg
                if set(arg_concept.get_identity_scheme()) == set(scheme):
                    return arg
            key_field = next(iter(scheme), "id")
            return self.new(**{key_field: arg})
        raise TypeError(
            f"Concept '{self._concept_name}' is not callable with argument of type {type(arg).__name__}")

    def to_identity(self, **kwargs):
        """A fresh reference that names one existing entity by field values (`Customer.lookup(id=3)`)."""
        for field_name, value in kwargs.items():
            refuse_member_check_as_field(str(self._concept_name), field_name, value, self.properties.get(field_name),
                                         method="lookup")
        self.model.ref_counter += 1
        reference = ConceptReference(self, f"{self._concept_name}_{self.model.ref_counter}")
        reference._auto_alias = True
        from .text_key_values import as_lookup_value

        reference.lookup_fields = {field: as_lookup_value(self, field, value) for field, value in kwargs.items()}
        return reference

    lookup = to_identity

    def get_identity_scheme(self):
        """The natural key: identity member name -> type role (or concept), own identity first, else the parents'."""
        from .types import resolve_type_role

        if self.identify_by:
            scheme = dict(self.identify_by)
        else:
            scheme = {}
            for parent in self.extends:
                scheme.update(parent.get_identity_scheme())
        return {key: resolve_type_role(value) for key, value in scheme.items()}

    def get_identity_includes_type(self):
        """Whether this concept or an ancestor judges identity per concept type."""
        if self._identity_includes_type:
            return True
        return any(parent.get_identity_includes_type() for parent in self.extends)

    def get_labels(self):
        """This concept's name, then its ancestors' names depth first, without repeats."""
        labels = [self._concept_name]
        for parent in self.extends:
            labels.extend(parent.get_labels())
        return list(dict.fromkeys(labels))

    @property
    def _attributes(self):
        from .types import PRIMITIVE_TYPE_NAMES

        attributes = {}
        for parent in self.extends:
            attributes.update(parent._attributes)
        for member_name, member in self.properties.items():
            if member.is_concept_to_concept:
                target_name = member.target_concept_name
                target = self.model._concepts.get(target_name)
                attributes[member_name] = AttributeRepresentation(
                    target if target is not None else target_name, True)
            else:
                target_type = member.target_type
                known = isinstance(target_type, str) and target_type in PRIMITIVE_TYPE_NAMES
                attributes[member_name] = AttributeRepresentation(
                    PRIMITIVE_TYPE_NAMES[target_type] if known else target_type, False)
        return attributes

    @property
    def name(self):
        from .expression import PropertyReference

        # Never raises AttributeError: that would send the read on to member resolution in `__getattr__`.
        properties = self.__dict__.get("properties", {})
        if "name" in properties:
            return PropertyReference(self, "name", properties["name"])
        for parent in self.__dict__.get("extends", ()):
            try:
                inherited = parent.name
            except AttributeError:
                continue
            if isinstance(inherited, PropertyReference):
                return PropertyReference(self, "name", inherited.prop_obj)
        return self.__dict__["_concept_name"]

    def require(self, condition, name=None):
        """Register a requirement on the model (named "<concept>_requirement" by default); returns the concept."""
        if name is None:
            name = f"{self._concept_name}_requirement"
        self.model.require(name, condition)
        return self

    def __getattr__(self, name):
        properties = self.__dict__.get("properties")
        if is_blocked_member_name(name) or properties is None:
            concept_name = self.__dict__.get("_concept_name", "?")
            raise AttributeError(f"Concept '{concept_name}' has no attribute '{name}'")
        if name in properties:
            return _property_reference(self, name, properties[name])
        wanted = name.upper()
        for member_name, member in properties.items():
            if member_name.upper() == wanted:
                if members_are_read_only():
                    raise case_mismatch_error(self, name, member_name)
                properties[name] = member
                reference = _property_reference(self, name, member)
                self.__dict__[name] = reference
                return reference
        inherited = self._inherited_member_reference(name)
        if inherited is not None:
            return inherited
        if members_are_read_only():
            raise missing_member_error(self.model, self, name)
        if name == "id":
            return self._automatic_member(name, "String")
        if getattr(self, "_is_cte_backed", False) or _real_column_exists(self.model, self.table_name, name):
            return self._automatic_member(name, "Float")
        raise missing_member_error(self.model, self, name)

    def _inherited_member_reference(self, name):
        from .expression import PropertyReference

        for parent in self.extends:
            try:
                inherited = getattr(parent, name)
            except AttributeError:
                continue
            if isinstance(inherited, PropertyReference):
                return PropertyReference(self, name, inherited.prop_obj)
        return None

    def _automatic_member(self, name, type_name):
        """Declare a member over the existing column `name` (or the `id` column) and bind it under `name` only."""
        from .member_column_types import member_over_its_column
        from .property import Property

        with member_over_its_column():
            member = Property(self.model, f"{{Concept:{self._concept_name}}} has {{Primitive:{type_name}}}",
                              column_name=name, short_name=name)
        member.name = name
        member.is_concept_to_concept = False
        self.properties[name] = member
        reference = _property_reference(self, name, member)
        self.__dict__[name] = reference
        return reference

    def __getitem__(self, key):
        if key in self.properties:
            return getattr(self, key)
        raise KeyError(key)

    def __iter__(self):
        raise TypeError(f"Concept '{self._concept_name}' is not iterable.")

    def __setattr__(self, name, value):
        try:
            if _is_member(value):
                value.bind_name(self, name)
                self.properties[name] = value
                if name != "name":
                    self.__dict__[name] = _property_reference(self, name, value)
                return
            if name == "name":
                from .expression import PropertyReference

                if isinstance(value, PropertyReference):
                    self.__dict__["name"] = value
                else:
                    self.__dict__["_concept_name"] = value
                return
            object.__setattr__(self, name, value)
        finally:
            note_change()

    def __str__(self):
        return f"{{Concept:{self._concept_name}}}"

    def __format__(self, format_spec):
        if not format_spec:
            return f"{{Concept:{self._concept_name}}}"
        return f"{{Concept:{self._concept_name}:{format_spec}}}"

    def _sync_schema(self):
        """Mark the model's schema dirty, then create the concept's table when missing and queue its registration."""
        from .concept_schema import sync_concept_schema

        self.model._schema_dirty = True
        sync_concept_schema(self)


def _refuse_positional_fields(concept, args):
    """Refuse a first value given to `new` by position that is not a dict of fields: a frame (or anything else)
    given so names no field, and the creation would make one entity of none of its values."""
    if len(args) == 0 or isinstance(args[0], dict):
        return
    name = concept._concept_name
    fields = list(concept.get_identity_scheme()) or ["field"]
    named = ", ".join(f"{field}=rows.{field}" for field in fields)
    raise TypeError(
        f"{name}.new(...) takes its fields by name (or one dict of them); it was given {type(args[0]).__name__} by "
        f"position, which names no field, so nothing was created. To create one {name} per row of a frame, name each "
        f"field's column: rows = model.data(frame); model.define({name}.new({named}, ...)).")
