import pytest


@pytest.fixture
def clean(bare_model):
    from veldra_duckdb.model import _DirtyAppendList, _DirtySetDict

    bare_model.views = _DirtySetDict(bare_model, {"v": "SELECT 1"})
    bare_model.constraints = _DirtySetDict(bare_model, c="SELECT 2")
    bare_model._concepts = _DirtySetDict(bare_model)
    bare_model.datalog_rules = _DirtyAppendList(bare_model, ["r0"])
    bare_model._schema_dirty = False
    return bare_model


@pytest.mark.parametrize(
    "mutate",
    [
        lambda m: m.views.__setitem__("w", "SELECT 3"),
        lambda m: m.views.__setitem__("v", "SELECT 1"),  # same value still flags
        lambda m: m.views.__delitem__("v"),
        lambda m: m.constraints.pop("c"),
        lambda m: m.constraints.update({"d": "SELECT 4"}),
        lambda m: m._concepts.setdefault("Person", object()),
        lambda m: m.views.popitem(),
        lambda m: m.constraints.clear(),
        lambda m: m.datalog_rules.append("r1"),
    ],
    ids=["set", "set-same", "delete", "pop", "update", "setdefault", "popitem", "clear", "append"],
)
def test_every_write_flags_schema(clean, mutate):
    mutate(clean)
    assert clean._schema_dirty is True


@pytest.mark.parametrize(
    "mutate",
    [
        lambda m: m.constraints.pop("missing", None),
        lambda m: m._concepts.clear(),
        lambda m: m.views.setdefault("v", "other"),
        lambda m: m.views.update({}),
        lambda m: m.datalog_rules.extend(["r1"]),
        lambda m: m.datalog_rules.insert(0, "r1"),
        lambda m: m.datalog_rules.pop(),
        lambda m: m.datalog_rules.__setitem__(slice(0, 1), ["r1", "r2"]),
        lambda m: m.datalog_rules.__iadd__(["r1"]),
        lambda m: m.datalog_rules.remove("r0"),
        lambda m: m.datalog_rules.clear(),
    ],
    ids=[
        "pop-missing", "clear-empty", "setdefault-present", "update-empty",
        "extend", "insert", "list-pop", "slice-set", "iadd", "remove", "list-clear",
    ],
)
def test_writes_that_change_nothing_or_bypass_append_leave_flag(clean, mutate):
    mutate(clean)
    assert clean._schema_dirty is False


@pytest.mark.parametrize(
    ("make", "flagged"),
    [
        (lambda m, cls: cls["mapping"](m, {"v": "SELECT 1"}), True),
        (lambda m, cls: cls["mapping"](m, v="SELECT 1"), True),
        (lambda m, cls: cls["mapping"](m), False),
        (lambda m, cls: cls["list"](m, ["r0", "r1"]), False),
    ],
    ids=["mapping-entries", "mapping-keywords", "mapping-empty", "list-items"],
)
def test_initial_entries_flag_the_mapping_only(bare_model, make, flagged):
    from veldra_duckdb.model import _DirtyAppendList, _DirtySetDict

    bare_model._schema_dirty = False
    container = make(bare_model, {"mapping": _DirtySetDict, "list": _DirtyAppendList})
    assert container._model is bare_model
    assert bare_model._schema_dirty is flagged


def test_failed_delete_does_not_flag(clean):
    with pytest.raises(KeyError):
        del clean.views["missing"]
    assert clean._schema_dirty is False


def test_mapping_is_not_a_builtin_dict(clean):
    # dict's own bulk mutators would bypass the flagging primitives
    assert not isinstance(clean.views, dict)
    assert list(clean.views.items()) == [("v", "SELECT 1")]


def test_defaults_of_a_model_never_flagged(bare_model):
    assert bare_model._schema_dirty is True
    assert bare_model.datalog_dirty is False
    assert bare_model._datalog_data_dirty is True
    assert bare_model._marking_rule_only is False


@pytest.mark.parametrize(
    ("inside_rule_only_change", "value", "data_dirty_after"),
    [(False, True, True), (True, True, False), (False, False, False)],
)
def test_datalog_dirty_marks_data_outside_rule_only_changes(bare_model, inside_rule_only_change, value, data_dirty_after):
    bare_model._datalog_data_dirty = False
    if inside_rule_only_change:
        with bare_model.rule_only_change() as entered:
            assert entered is bare_model
            bare_model.datalog_dirty = value
    else:
        bare_model.datalog_dirty = value
    assert bare_model.datalog_dirty is value
    assert bare_model._datalog_data_dirty is data_dirty_after


def test_rule_only_change_nests_and_restores_after_error(bare_model):
    with bare_model.rule_only_change():
        with bare_model.rule_only_change():
            assert bare_model._marking_rule_only is True
        assert bare_model._marking_rule_only is True
    assert bare_model._marking_rule_only is False
    with pytest.raises(ZeroDivisionError):
        with bare_model.rule_only_change():
            1 / 0
    assert bare_model._marking_rule_only is False
