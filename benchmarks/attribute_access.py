"""Cost of attribute reads and comparisons on member references against plain Python attribute reads.

Run: .venv/bin/python benchmarks/attribute_access.py
Prints, per case, the number of reads, the best time per read and its ratio to a plain attribute read.

Recorded on the development container (Python 3.11; ratio to a plain field read of about 20 ns):
    concept reference field (concept)                 3
    member reference field (prop_obj)                 4
    member reference shadowable field (name)         28   (primitive member: no stack walk)
    member reference == 1 (builds a node)            40   (building a plain three-field object is 23)
    member reference == member object (caller test)  88   (answers False or a node after the caller test)
    concept reference member access (p.age)         380   (builds a member reference on every read)
"""

import sys
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from veldra_duckdb.expression import PropertyReference  # noqa: E402

READS = 1_000_000
REPEATS = 7


class _Plain:
    def __init__(self):
        self.prop_obj = object()

    def isin(self, collection):
        return collection


class _PlainNode:
    def __init__(self, left, op, right):
        self.left, self.op, self.right = left, op, right


class _Member:
    """A primitive-valued member: no stack walk on any read."""

    is_concept_to_concept = False
    target_concept_name = None
    target_type = "Integer"
    name = "age"


def _per_read(statement, namespace, number=READS):
    return min(timeit.repeat(statement, globals=namespace, number=number, repeat=REPEATS)) / number


def _concept_cases(namespace):
    """Reads on a real concept reference, and `==` against a declared member (the caller test runs), when a model
    can be built here; none otherwise."""
    try:
        from veldra_duckdb.model import Model
        from veldra_duckdb.types import Integer

        model = Model("attribute_access_benchmark", require_extension=False)
        person = model.Concept("Person")
        person.age = model.Property(f"{person} has {Integer:age}")
    except Exception as error:  # the benchmark still measures the member reference alone
        print(f"(no real concepts: {error})")
        return []
    namespace.update(concept_reference=person.ref("p"), age_member=person.properties["age"])
    return [
        ("concept reference field (concept)", "concept_reference.concept", READS),
        ("concept reference member access (p.age)", "concept_reference.age", READS // 10),
        ("member reference == member object (caller test)", "reference == age_member", READS // 10),
    ]


def main():
    plain = _Plain()
    reference = PropertyReference(None, "age", _Member())
    namespace = {"plain": plain, "reference": reference, "_PlainNode": _PlainNode}
    baseline = _per_read("plain.prop_obj", namespace)
    cases = [
        ("plain object field", "plain.prop_obj", READS),
        ("plain object method", "plain.isin", READS),
        ("plain object with three fields, built", "_PlainNode(plain, '=', 1)", READS // 10),
        ("member reference field (prop_obj)", "reference.prop_obj", READS),
        ("member reference field (_name)", "reference._name", READS),
        ("member reference shadowable field (name)", "reference.name", READS),
        ("member reference shadowable method (isin)", "reference.isin", READS),
        ("member reference == 1 (builds a node)", "reference == 1", READS // 10),
    ]
    cases[3:3] = _concept_cases(namespace)
    print("ratio = time per read / plain object field read")
    print(f"{'case':<50}{'reads':>10}{'ns/read':>10}{'ratio':>8}")
    for label, statement, number in cases:
        seconds = _per_read(statement, namespace, number)
        print(f"{label:<50}{number:>10}{seconds * 1e9:>10.1f}{seconds / baseline:>8.2f}")


if __name__ == "__main__":
    main()
