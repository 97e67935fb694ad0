import pytest

from veldra_duckdb.compiler.plan_cache import BoundedPlanCache, _DEFAULT_BUDGET_BYTES, new_plan_cache


def _entry(total_charge, key="A"):
    """An entry whose charge under a one-character key is exactly ``total_charge``."""
    return {"sql": "x" * (total_charge - 256 - len(key) - len("sql"))}


@pytest.mark.parametrize(
    ("key", "value", "charge"),
    [
        ("abc", {"sql": "12345678"}, 270),
        (("for_sql_text", "abc"), {}, 271),
        ("k", {"is_contradiction": True}, 273),
        ("k", {"_graph_ctes": {"c1": "SELECT 1"}}, 278),
        ("k", {"x": ["ab", ["cd", 5]]}, 256 + 1 + 1 + 4),
        ("k", {"x": b"bytes", "y": {"set"}}, 256 + 1 + 2),
    ],
)
def test_entry_charge(key, value, charge):
    cache = BoundedPlanCache(0)
    cache[key] = value
    assert cache.charged_bytes == charge


@pytest.mark.parametrize(("touch_a", "survivors"), [(False, ["B", "C"]), (True, ["A", "C"])])
def test_least_recently_used_entry_is_evicted(touch_a, survivors):
    cache = BoundedPlanCache(600)
    cache["A"] = _entry(300)
    cache["B"] = _entry(300)
    if touch_a:
        assert cache.get("A") is not None
    cache["C"] = _entry(300)
    assert list(cache) == survivors
    assert cache.charged_bytes == 600


def test_oversized_entry_stays_alone_until_next_assignment():
    cache = BoundedPlanCache(500)
    cache["A"] = _entry(300)
    cache["B"] = _entry(1000)
    assert list(cache) == ["B"] and cache.charged_bytes == 1000
    cache["C"] = _entry(300)
    assert list(cache) == ["C"] and cache.charged_bytes == 300


def test_unbounded_cache_keeps_order_on_lookup_and_counts_everything():
    cache = BoundedPlanCache(0)
    cache["A"], cache["B"] = _entry(300), _entry(300)
    cache["A"]
    assert list(cache) == ["A", "B"]
    cache["A"] = _entry(400)
    assert list(cache) == ["B", "A"] and cache.charged_bytes == 700


def test_removals_keep_accounting():
    cache = BoundedPlanCache(10_000)
    cache["A"], cache["B"], cache["C"] = _entry(300), _entry(400), _entry(500)
    assert cache.pop("missing", None) is None
    with pytest.raises(KeyError):
        cache.pop("missing")
    with pytest.raises(KeyError):
        del cache["missing"]
    assert cache.popitem()[0] == "C" and cache.charged_bytes == 700
    assert cache.popitem(last=False)[0] == "A" and cache.charged_bytes == 400
    del cache["B"]
    assert cache.charged_bytes == 0
    with pytest.raises(KeyError):
        cache.popitem()


def test_setdefault_charges_filled_entry_only_on_reassignment():
    cache = BoundedPlanCache(10_000)
    entry = cache.setdefault("k", {})
    entry["sql"] = "12345678"
    assert cache.charged_bytes == 257
    cache["k"] = entry
    assert cache.charged_bytes == 257 + 3 + 8


def test_merges_return_plain_mappings_and_leave_cache_alone():
    cache = BoundedPlanCache(10_000)
    cache["a"], cache["b"] = {"sql": "1"}, {"sql": "2"}
    before = cache.charged_bytes
    left = cache | {"b": "other", "c": "new"}
    right = {"c": "new", "b": "other"} | cache
    assert type(left) is dict and type(right) is dict
    assert list(left.items()) == [("a", {"sql": "1"}), ("b", "other"), ("c", "new")]
    assert list(right.items()) == [("c", "new"), ("b", {"sql": "2"}), ("a", {"sql": "1"})]
    assert list(cache) == ["a", "b"] and cache.charged_bytes == before
    with pytest.raises(TypeError):
        cache | 3
    with pytest.raises(TypeError):
        3 | cache


@pytest.mark.parametrize(
    ("env", "budget"),
    [
        (None, _DEFAULT_BUDGET_BYTES),
        ("", _DEFAULT_BUDGET_BYTES),
        ("lots", _DEFAULT_BUDGET_BYTES),
        ("1.5", _DEFAULT_BUDGET_BYTES),
        ("1e6", _DEFAULT_BUDGET_BYTES),
        ("0x10", _DEFAULT_BUDGET_BYTES),
        ("1__000", _DEFAULT_BUDGET_BYTES),
        (" 4096 ", 4096),
        ("16_777_216", 16777216),
        ("+7", 7),
        ("0", 0),
        ("-5", -5),
    ],
)
def test_budget_from_environment(monkeypatch, env, budget):
    if env is None:
        monkeypatch.delenv("VESK_PLAN_CACHE_BYTES", raising=False)
    else:
        monkeypatch.setenv("VESK_PLAN_CACHE_BYTES", env)
    assert new_plan_cache().budget_bytes == budget
    assert BoundedPlanCache(123).budget_bytes == 123
