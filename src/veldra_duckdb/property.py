"""The `Property` member: its reading grammar, declaration and binding, storage sync entry, calls and operators."""

import re

from .declared_names import check_member_name
from .expression import PropertyReference, caller_is_internal_ast_code
from .node_changes import noting_setattr
from .member_check_values import refuse_member_check_given_to_member

# Roles are words of any script: a role "höhe" names its column "höhe". A concept's name is any text without '{',
# '}' or ':' that neither starts nor ends with white space (inner spaces, quotes, dashes and backslashes included);
# concepts refuse other names at declaration. A type's name is a dotted word with its size in brackets.
_CONCEPT_NAME = r"[^{}:\s](?:[^{}:]*[^{}:\s])?"
_PLACEHOLDER = re.compile(
    r"\{(Concept|Primitive):((?<=Concept:)" + _CONCEPT_NAME + r"|(?<=Primitive:)[\w.,()]+)(?::(\w+))?\}"
)
_NAME_BRACE_GROUP = re.compile(r"\{[\w:]+\}|\{Concept:" + _CONCEPT_NAME + r"(?::\w+)?\}")
_NON_WORD = re.compile(r"[^a-zA-Z0-9_]")

_DIRECT_PROP_FORM = "direct call form Prop(source, target, value)"


class ForeignKey:
    """Storage of a member as a foreign-key column of that name on the source concept's table."""

    def __init__(self, column_name):
        self.column_name = column_name


def _index_roles(prop):
    return getattr(prop, "extra_primitive_roles", None) or []


def _is_weighted_binary(prop):
    return bool(getattr(prop, "is_concept_to_concept", False)) and (
        getattr(prop, "target_type", None) is not None or getattr(prop, "value_type", None) is not None)


def _role_names(roles):
    return ", ".join(str(role[1]) for role in roles)


def raise_if_extra_index_roles_called(prop, arg_count, expected, spelling):
    """Refuse a call with more arguments than a weighted-binary member takes (`TypeError`)."""
    roles = _index_roles(prop)
    expected += len(roles)
    if arg_count <= expected or not _is_weighted_binary(prop):
        return
    name = repr(getattr(prop, "name", "?"))
    if roles:
        raise TypeError(
            f"Property {name} is a weighted-binary relation indexed by {_role_names(roles)}, so the {spelling} "
            f"takes {expected} arguments (its concepts, one value per index role, then the value); "
            f"{arg_count} were given.")
    raise TypeError(
        f"Property {name} is a weighted-binary property (2 concepts + 1 value), so the {spelling} takes "
        f"{expected} arguments; {arg_count} were given. To index the value by something in addition to its "
        "two concepts -- a quantity that also varies by day -- declare the extra role in the reading itself, "
        'e.g. f"{A} to {B} on day {Integer:t} has {Float:qty}".')


def raise_if_index_role_in_target_position(prop, args):
    """Refuse a primitive variable where a weighted-binary member expects its target concept (`TypeError`)."""
    from .types import PrimitiveReference

    if len(args) < 2 or not isinstance(args[1], PrimitiveReference):
        return
    if _index_roles(prop) or not _is_weighted_binary(prop):
        return
    name = repr(getattr(prop, "name", "?"))
    raise TypeError(
        f"Property {name} is a weighted-binary property (2 concepts + 1 value), and the second argument of a "
        "3-argument call is its TARGET CONCEPT -- a primitive was given instead, which reads as the dotted call "
        "form with an extra index role (a.prop(b, index, value)). A value indexed by something in addition to "
        "its two concepts isn't representable yet; its bridge table has exactly "
        "(source_key, target_key, value) columns. Use the 3-argument direct form Prop(source, target, value), "
        "or declare a concept for the extra index.")


def raise_if_weighted_binary_call_omits_value(prop, args, spelling):
    """Refuse a two-concept call of a weighted-binary member that leaves out its value (`TypeError`)."""
    from .concept import Concept, ConceptReference

    if len(args) != 2 or not _is_weighted_binary(prop):
        return
    if not isinstance(args[1], (Concept, ConceptReference)):
        return
    name = repr(getattr(prop, "name", "?"))
    roles = _index_roles(prop)
    if roles:
        raise TypeError(
            f"{name} is a weighted-binary relation indexed by {_role_names(roles)}, so the {spelling} takes "
            f"{len(roles) + 3} arguments (source, target, {len(roles)} index value(s), value); 2 were given, "
            "both concepts, leaving no index or value argument.")
    raise TypeError(
        f"{name} is a weighted-binary relationship (2 concepts + 1 value), so the {spelling} takes 3 arguments; "
        "2 were given, both concepts, leaving no value argument. Pass the value too -- "
        "Prop(source, target, value) -- or use the dotted form source.prop(target, value). Reading the pairs "
        "without the value is not a supported spelling: it used to compile to a query that silently returned "
        "no rows.")


class PropertyDefinition:
    """The value assignment of a computed member: `define(Order.total(Order.quantity * Order.unit_price))`."""

    def __init__(self, prop_ref, value):
        self.prop_ref = prop_ref
        self.value = value


def parse_fstring_placeholders(fstring):
    """The placeholders of a reading, in order: records with the keys "type", "name" and "role"."""
    return [
        {"type": match.group(1), "name": match.group(2), "role": match.group(3)}
        for match in _PLACEHOLDER.finditer(fstring)
    ]


def parse_fstring(fstring):
    """The placeholders sorted into (bare concepts, concept roles, bare types, type roles)."""
    bare_concepts, concept_roles, bare_types, type_roles = [], [], [], []
    for record in parse_fstring_placeholders(fstring):
        is_concept = record["type"] == "Concept"
        if record["role"] is None:
            (bare_concepts if is_concept else bare_types).append(record["name"])
        else:
            (concept_roles if is_concept else type_roles).append((record["name"], record["role"]))
    return bare_concepts, concept_roles, bare_types, type_roles


def infer_name(fstring):
    """A member name from the words of a reading outside its placeholders, joined by "_" and lower-cased."""
    text = _NAME_BRACE_GROUP.sub(" ", fstring)
    text = _NON_WORD.sub(" ", text)
    return "_".join(text.split()).lower()


def _find_binding_target(model, source_name):
    """The concept named `source_name`, else a member of that name that other members can be declared on."""
    concept = model._concepts.get(source_name)
    if concept is not None:
        return concept
    from .relationship import Relationship

    for candidate in list(model.concepts):
        member = candidate.properties.get(source_name)
        if member is None:
            continue
        if isinstance(member, Relationship) or getattr(member, "is_concept_to_concept", False):
            # Only a member that keeps a member map of its own can carry further members.
            return member if isinstance(getattr(member, "properties", None), dict) else None
    return None


class Property:
    """A functional member of a concept: at most one value per entity, declared by a reading.

    `model.Property(f"{Person} has {Integer:age}")` declares `Person.age` and creates its column at once.
    Raises `TypeError` for a non-text `column_name` or a `mapped_to` that is neither `ForeignKey` nor
    `JoinTable`, `ValueError` for an unknown primitive type name or a reserved member name.
    """

    __setattr__ = noting_setattr

    __visit_name__ = "property"

    def __init__(self, model, fstring, column_name=None, mapped_to=None, required=False, inverse=None,
                 short_name=None, sync=True):
        from .relationship import JoinTable
        from .types import resolve_primitive_type_name

        self.model = model
        self.fstring = fstring
        if column_name is None:
            self.column_name = None
            self._custom_column_name = False
        elif not isinstance(column_name, str):
            raise TypeError(
                f"Property column_name must be a string, got {type(column_name).__name__}: {column_name!r} -- "
                "a composite (multi-column) foreign key mapping isn't supported yet.")
        else:
            self.column_name = column_name
            self._custom_column_name = True
        if mapped_to is None:
            self.mapped_to = None
            self._custom_mapping = False
        elif not isinstance(mapped_to, (ForeignKey, JoinTable)):
            raise TypeError(
                "Property mapped_to must be a ForeignKey or JoinTable instance, got "
                f"{type(mapped_to).__name__}: {mapped_to!r}")
        else:
            self.mapped_to = mapped_to
            self._custom_mapping = True
        self.required = required
        self.inverse = inverse
        self.name = None
        self.source_concept_name = None
        self.target_concept_name = None
        self.target_type = None
        self.is_concept_to_concept = False
        self.definition = None

        bare_concepts, concept_roles, bare_types, type_roles = parse_fstring(fstring)
        self.concepts_and_roles = [
            (record["name"], record["role"])
            for record in parse_fstring_placeholders(fstring) if record["type"] == "Concept"
        ]
        if bare_concepts:
            self.source_concept_name = bare_concepts[0]
        elif concept_roles:
            self.source_concept_name = concept_roles[0][0]
        if concept_roles:
            self.target_concept_name = self.concepts_and_roles[-1][0]
            self.name = concept_roles[0][1]
            self.is_concept_to_concept = True
        elif len(bare_concepts) > 1:
            self.target_concept_name = bare_concepts[1]
            self.is_concept_to_concept = True
        self.extra_primitive_roles = list(type_roles[:-1]) if len(type_roles) > 1 else []
        # A value indexed by primitive roles is kept in a value bridge, as a primitive-valued relationship's is.
        self.is_primitive_valued = len(self.extra_primitive_roles) > 0 and len(self.concepts_and_roles) < 2
        if type_roles or bare_types:
            if type_roles:
                self.name = type_roles[-1][1]
                self.target_type = type_roles[-1][0]
            else:
                self.target_type = bare_types[0]
            if len(self.concepts_and_roles) < 2:
                self.is_concept_to_concept = False
        if short_name is not None:
            self.name = short_name
        if self.name is None:
            self.name = infer_name(fstring)
        if self.target_type is not None and not (
                isinstance(self.target_type, str) and self.target_type.startswith("Number.size(")):
            self.target_type = resolve_primitive_type_name(self.target_type)
        if self.column_name is None:
            self.column_name = self.name

        if self.source_concept_name and self.name:
            self._bind_early(sync)

    def _bind_early(self, sync):
        from .compiler.main import connection_lock
        from .concept_helpers import check_property_name_not_reserved

        target = _find_binding_target(self.model, self.source_concept_name)
        if target is None:
            return
        check_property_name_not_reserved(self.name, getattr(target, "_concept_name", None))
        check_member_name(target, self.name, self)
        # The member and its storage appear together to other threads' statements.
        with connection_lock(self.model):
            name = self.name
            earlier = target.properties.get(name)
            earlier_reference = getattr(target, "__dict__", {}).get(name)
            target.properties[name] = self
            setattr(target, name, PropertyReference(target, name, self))
            self._replaced_binding = (earlier, earlier_reference)
            try:
                self.bind_name(target, name, sync=sync)
            except Exception:
                self._unbind_refused(target, name, earlier, earlier_reference)
                raise
            finally:
                del self._replaced_binding

    def bridge_for(self, concept_name=None):
        """The bridge this member uses for the named concept (its value bridge when indexed), else `mapped_to`."""
        from .relationship_storage import RelationshipStorage

        return RelationshipStorage.bridge_for(self, concept_name)

    def primitive_bridge_mapping(self, concept_name=None):
        """The "JV:" mapping string of the named concept's value bridge, or None when the member has none."""
        from .relationship_storage import RelationshipStorage

        return RelationshipStorage.primitive_bridge_mapping(self, concept_name)

    def _move_value_bridge(self, old, new, source_type, value_type, index_columns):
        from .relationship_storage import RelationshipStorage

        RelationshipStorage._move_value_bridge(self, old, new, source_type, value_type, index_columns)

    @property
    def subject(self):
        return self.source_concept_name

    @property
    def target(self):
        if self.is_concept_to_concept:
            return self.target_concept_name
        target_type = self.target_type
        if target_type is None:
            return None
        if hasattr(target_type, "name"):
            return target_type.name
        if isinstance(target_type, str):
            return target_type
        return getattr(target_type, "__name__", str(target_type))

    def bind_name(self, source_concept, name, sync=True):
        """Bind this member to `source_concept` under `name`, choose its column and (with `sync`) create its storage.

        Raises `ValueError` for a reserved member name before anything changes. The binding and the storage appear
        together to other threads' statements.
        """
        from .compiler.main import connection_lock
        from .concept_helpers import check_property_name_not_reserved

        check_property_name_not_reserved(name, getattr(source_concept, "_concept_name", None))
        check_member_name(source_concept, name, self)
        with connection_lock(self.model):
            self._bind_checked_name(source_concept, name, sync)

    def _bind_checked_name(self, source_concept, name, sync):
        from .concept_helpers import _real_column_exists

        self.name = name
        self.placeholder_name = name
        source_dict = getattr(source_concept, "__dict__", {})
        if "_concept_name" in source_dict:
            self.source_concept_name = source_dict["_concept_name"]
        else:
            self.source_concept_name = getattr(source_concept, "name", None)
        earlier = source_concept.properties.get(name)
        earlier_reference = getattr(source_concept, "__dict__", {}).get(name)
        source_concept.properties[name] = self
        setattr(source_concept, name, PropertyReference(source_concept, name, self))
        if not self._custom_column_name:
            if self._custom_mapping and isinstance(self.mapped_to, ForeignKey):
                self.column_name = self.mapped_to.column_name
            elif not self.is_concept_to_concept:
                self.column_name = name
            elif self.target_type is None:
                model = source_dict.get("model", getattr(source_concept, "model", None))
                table_name = source_dict.get("table_name", getattr(source_concept, "table_name", None))
                if model is not None and table_name and _real_column_exists(model, table_name, name):
                    self.column_name = name
                else:
                    self.column_name = f"{name}_id"
        if sync:
            try:
                made = self._sync_schema(source_concept)
            except Exception:
                self._unbind_refused(source_concept, name, earlier, earlier_reference)
                raise
            if made is True:
                from .declarations_in_transaction import forget_if_rolled_back

                if earlier is self:  # bound just before by the declaration itself: what it replaced is kept there
                    earlier, earlier_reference = self.__dict__.get("_replaced_binding", (None, None))
                forget_if_rolled_back(self, source_concept, earlier, earlier_reference)

    @staticmethod
    def _unbind_refused(source_concept, name, earlier, earlier_reference):
        """Put back the concept's member of that name as it was before a declaration its storage refused."""
        if earlier is None:
            source_concept.properties.pop(name, None)
            source_concept.__dict__.pop(name, None)
        else:
            source_concept.properties[name] = earlier
            source_concept.__dict__[name] = earlier_reference

    def _sync_signature(self, source_concept):
        """What a completed storage sync for `source_concept` depended on, or None when it cannot be taken."""
        try:
            mapping = self.mapped_to
            return (
                getattr(source_concept, "_concept_name", None),
                getattr(source_concept, "table_name", None),
                self.name,
                self.column_name,
                self.target_concept_name,
                bool(self.is_concept_to_concept),
                type(mapping).__name__ if mapping is not None else None,
                getattr(mapping, "column_name", None),
                getattr(mapping, "table_name", None),
                getattr(mapping, "source_key", None),
                getattr(mapping, "target_key", None),
                self.target_type is not None,
                # A change of `required` alone must reach the NOT NULL step, so it takes part too.
                bool(self.required),
            )
        except Exception:
            return None

    def _sync_schema(self, source_concept):
        """Create this member's storage and registrations for `source_concept`, unless nothing changed since the last run.

        Returns the schema sync's result (true when it completed), or None when skipped.
        """
        from .property_schema import sync_property_schema

        if not getattr(source_concept, "_synced", True):
            return None
        self.model._schema_dirty = True
        entry_signature = self._sync_signature(source_concept)
        if entry_signature is not None and entry_signature == getattr(self, "_completed_sync_signature", None):
            return None
        result = sync_property_schema(self, source_concept)
        if result is True:
            self._completed_sync_signature = self._sync_signature(source_concept)
        return result

    def _column_exists(self, table_name, column_name):
        """Whether the table physically has the column right now (per the connection's column cache)."""
        from .column_cache import column_exists

        return column_exists(self.model, table_name, column_name)

    def __call__(self, *args):
        raise_if_extra_index_roles_called(self, len(args), 3, _DIRECT_PROP_FORM)
        raise_if_weighted_binary_call_omits_value(self, args, _DIRECT_PROP_FORM)
        if len(args) == 3:
            raise_if_index_role_in_target_position(self, args)
        from .expression import PropertyReferenceCall
        from .member_endpoints import check_direct_call

        refuse_member_check_given_to_member(self, self, args)
        check_direct_call(self, args[:2])
        n_index = len(_index_roles(self))
        if len(args) == n_index + 3 and self.is_concept_to_concept and self.target_type is not None:
            source, target, *index_values, value = args
            return PropertyReferenceCall(PropertyReference(source, self.name, self),
                                         (target, value, *index_values))
        if self.is_primitive_valued is True:
            if len(args) != n_index + 2:
                raise TypeError(
                    f"{self.name!r} holds one value per {_role_names(_index_roles(self))}, so the direct form takes "
                    f"{n_index + 2} arguments (the entity, {n_index} index value(s), the value); {len(args)} were "
                    "given.")
            from .member_call import RelationshipCall

            return RelationshipCall(self, args)
        return PropertyReferenceCall(self, args)

    def _operand(self):
        return PropertyReference(None, self.name, self)

    def __eq__(self, other):
        if isinstance(other, Property) and caller_is_internal_ast_code():
            return other is self
        if other is self:
            return True
        return self._operand() == other

    def __hash__(self):
        return id(self)

    def __ne__(self, other):
        if isinstance(other, Property) and caller_is_internal_ast_code():
            return other is not self
        if other is self:
            return False
        return self._operand() != other

    def isin(self, collection):
        return self._operand().isin(collection)

    def not_in(self, collection):
        return self._operand().not_in(collection)

    def __lt__(self, other):
        return self._operand() < other

    def __le__(self, other):
        return self._operand() <= other

    def __gt__(self, other):
        return self._operand() > other

    def __ge__(self, other):
        return self._operand() >= other

    def __add__(self, other):
        return self._operand() + other

    def __sub__(self, other):
        return self._operand() - other

    def __mul__(self, other):
        return self._operand() * other

    def __truediv__(self, other):
        return self._operand() / other

    def __radd__(self, other):
        return other + self._operand()

    def __rsub__(self, other):
        return other - self._operand()

    def __rmul__(self, other):
        return other * self._operand()
