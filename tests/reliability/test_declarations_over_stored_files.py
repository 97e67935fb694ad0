"""Declarations a stored file cannot take are refused in words, and leave the model as it was.

Each file is written by a first process (plain SQL, or a model); a second process declares over it.
"""

import ast

import duckdb

from reliability_helpers import run_child

_VIEW_NAMED_LIKE_THE_TABLE = """
from veldra_duckdb import Model
from veldra_duckdb.types import Integer, String

model = Model("g", db_path=sys.argv[1])
node = model.Concept("Node", identify_by={"id": Integer})
for step in (lambda: model.Property(f"{node} has {String:colour}"), lambda: model.define(node.new(id=5))):
    try:
        step()
    except Exception as refused:
        print("refused:", repr(str(refused)))
print("members:", sorted(node.properties))
print(sorted(model.select(node.id).to_df().itertuples(index=False, name=None)))
other = model.Concept("Other", table_name="node_entities", identify_by={"id": Integer})
other.colour = model.Property(f"{other} has {String:colour}")
model.define(other.new(id=5, colour="red"))
print(sorted(model.select(other.id, other.colour).to_df().itertuples(index=False, name=None)))
model.con.close()
"""

_VIEW_TAKEN = ("The name 'node', where the model keeps the entities of Node, is taken by a view of the database, and "
               "a view cannot store them. Map them to a table of another name with model.Concept('Node', "
               "table_name=..., ...), or rename or drop the view.")


def test_a_view_named_like_a_concepts_table_is_refused_in_words_when_written(tmp_path):
    path = tmp_path / "g.duckdb"
    with duckdb.connect(str(path)) as con:
        con.execute("CREATE VIEW node AS SELECT 1 AS id")
    done = run_child(_VIEW_NAMED_LIKE_THE_TABLE, path)
    assert done.returncode == 0, done.stderr[-3000:]
    member, written, members, read, other = done.stdout.splitlines()[-5:]
    assert ast.literal_eval(member.removeprefix("refused: ")) == (
        f"The member 'colour' cannot get its column 'colour': {_VIEW_TAKEN} Nothing was declared.")
    assert ast.literal_eval(written.removeprefix("refused: ")).endswith("\n" + _VIEW_TAKEN)
    assert members == "members: ['id']"
    assert read == "[(1,)]"  # the view is still read as the concept's entities
    assert other == "[(5, 'red')]"
    with duckdb.connect(str(path), read_only=True) as con:
        assert con.execute("SELECT * FROM node").fetchall() == [(1,)]


_ZOO = """
from veldra_duckdb import Model
from veldra_duckdb.types import Integer, String

model = Model("zoo", db_path=sys.argv[1])
animal = model.Concept("Animal", identify_by={"id": Integer})
animal.name = model.Property(f"{animal} has {String:name}")
"""

_FRIENDS = "animal.friend = model.Relationship(f'{animal} befriends {animal:pal}')\n"

_READ_FRIENDS = """
a, b = animal.ref(), animal.ref()
print(sorted(model.where(a.friend(b)).select(a.id, b.id).to_df().itertuples(index=False, name=None)))
"""

_FIRST = _ZOO + _FRIENDS + """
model.define(*[animal.new(id=i, name=f"a{i}") for i in (1, 2, 3)])
model.define(animal.friend(animal.lookup(id=1), animal.lookup(id=2)), animal.friend(animal.lookup(id=2),
             animal.lookup(id=3)))
model.con.close()
"""

_OWN_IDENTITY = _ZOO + _FRIENDS + """
try:
    model.Concept("Dog", extends=[animal], identify_by={"tag": String})
except ValueError as refused:
    print("refused:", refused)
print("declared:", sorted(model._concepts))
""" + _READ_FRIENDS

_SHARED_IDENTITY = _ZOO + _FRIENDS + """
dog = model.Concept("Dog", extends=[animal])
model.define(dog.new(id=4, name="rex"), animal.friend(animal.lookup(id=4), animal.lookup(id=1)))
""" + _READ_FRIENDS

_REWRITTEN = _ZOO + """
links = model.con.execute("SELECT source_id, target_id FROM rel_animal_friend_animal").fetchall()
model.con.execute("DROP TABLE rel_animal_friend_animal")
dog = model.Concept("Dog", extends=[animal], identify_by={"tag": String})
""" + _FRIENDS + """
model.define(*[animal.friend(animal.lookup(id=s), animal.lookup(id=t)) for s, t in links])
""" + _READ_FRIENDS


def test_a_subtype_refused_over_stored_links_leaves_them_readable_and_its_advice_works(tmp_path):
    path = tmp_path / "zoo.duckdb"
    done = run_child(_FIRST, path)
    assert done.returncode == 0, done.stderr[-3000:]

    done = run_child(_OWN_IDENTITY, path)
    assert done.returncode == 0, done.stderr[-3000:]
    refused, declared, friends = done.stdout.splitlines()[-3:]
    assert "nothing was declared: the relationship reads its stored links as before" in refused
    assert "declare the subtype without an identity of its own (it then shares the identity of 'Animal')" in refused
    assert "drop the table 'rel_animal_friend_animal', declare the subtype before the relationship" in refused
    assert declared == "declared: ['Animal']"
    assert ast.literal_eval(friends) == [(1, 2), (2, 3)]

    for script, expected in ((_SHARED_IDENTITY, [(1, 2), (2, 3), (4, 1)]), (_REWRITTEN, [(1, 2), (2, 3)])):
        copy = tmp_path / "copy.duckdb"
        copy.write_bytes(path.read_bytes())
        done = run_child(script, copy)
        assert done.returncode == 0, done.stderr[-3000:]
        assert ast.literal_eval(done.stdout.splitlines()[-1]) == expected
        copy.unlink()
