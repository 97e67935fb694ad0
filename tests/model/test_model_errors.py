"""DuckDB's errors on the model's own statements, as the user reads them: no quoted statement, concepts for the
library's aliases, rules as written, and what a missing table of the model holds."""

import duckdb
import pytest

from veldra_duckdb import JoinTable
from veldra_duckdb.compiler.datalog_program import rule_name
from veldra_duckdb.model_errors import told_in_model_terms
from veldra_duckdb.types import Integer


@pytest.fixture
def reach(model):
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:dst}", mapped_to=JoinTable("reach", "src", "dst"))
    a, b = node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    return model


@pytest.mark.parametrize("error, shown, hidden", [
    (duckdb.CatalogException('Catalog Error: Table with name edge does not exist!\nDid you mean "edge_old"?\n\nLINE 1:'
                             ' ... FROM "node" AS "Node_9" JOIN "edge" AS "jt_Node_9" ON ...\n          ^'),
     ['Table with name edge does not exist!', 'The table edge, where the model keeps the links of Node.links, is gone',
      'ALTER TABLE "edge_old" RENAME TO "edge"'], ["LINE", "jt_", "Node_9"]),
    (duckdb.BinderException('Binder Error: Referenced column "x" not found in FROM clause!\nCandidate bindings: '
                            '"Node_12.nid"'), ['Candidate bindings: "Node.nid"'], ["Node_12", "gone"]),
    (ValueError("Non-stratifiable Datalog program detected: negation inside recursion cycle (rule {rule})"),
     ["(rule where(links(Node, Node)).define(reach(Node, Node)))"], ["rule_"]),
    (duckdb.CatalogException("Catalog Error: Table with name scratch does not exist!"),
     ["Table with name scratch does not exist!"], ["gone"]),
    (duckdb.ConstraintException('Constraint Error: Duplicate key "label: Node_1" violates primary key constraint.'),
     ['Duplicate key "label: Node_1"'], []),
    (duckdb.BinderException('Binder Error: Referenced table "jt_Node_5\x01links\x01Node_6" not found!\nCandidate tables: '
                            '"jt_Node_7linksNode_8", Node'),
     ['Referenced table Node.links not found!', "Candidate tables: Node.links, Node"], ["jt_", "_5", "_8"]),
    (duckdb.CatalogException('Catalog Error: Table with name reach does not exist!\nDid you mean "sqlite_schema"?'),
     ["The table reach, where the model keeps the links of Node.reach, is gone", "Give the table back its name, or "],
     ["ALTER TABLE"]),
    (duckdb.CatalogException('Catalog Error: Table with name reach does not exist!\nDid you mean "edge"?'),
     ["The table reach, where the model keeps the links of Node.reach, is gone"], ["ALTER TABLE"]),
], ids=["a missing table", "an alias", "a rule's registration name", "a table the model does not own",
        "a value that looks like an alias", "a links table's alias", "a dropped table near a system name",
        "a dropped table near another of the model's"])
def test_errors_are_told_in_the_models_terms(reach, error, shown, hidden):
    text = str(error).replace("{rule}", rule_name(reach.datalog_rules[0]))
    told = told_in_model_terms(reach, type(error)(text))
    assert type(told) is type(error)
    for fragment in shown:
        assert fragment in str(told)
    for fragment in hidden:
        assert fragment not in str(told)
