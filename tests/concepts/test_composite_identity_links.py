"""A creation that sets a relationship kept in a link table, for a concept with a composite identity, is refused in
the same words from literals and from a frame, and writes nothing."""

import pandas as pd
import pytest

from veldra_duckdb.types import Integer


@pytest.fixture
def courses(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    course = model.Concept("Course", identify_by={"id": Integer})
    section = model.Concept("Section", identify_by={"course_id": Integer, "num": Integer})
    section.course = model.Relationship(f"{section} teaches {course:course}")
    model.define(course.new(id=1), course.new(id=2))
    yield model, course, section
    model.con.close()


_ROADS = {
    "literals": lambda model, course, section: section.new(course_id=1, num=1, course=course.new(id=1)),
    "frame column": lambda model, course, section: _from_frame(model, section, lambda w: w.cid),
    "frame creation": lambda model, course, section: _from_frame(model, section, lambda w: course.new(id=w.cid)),
}


def _from_frame(model, section, target):
    rows = model.data(pd.DataFrame({"cid": [1, 2], "num": [1, 1]}))
    return section.new(course_id=rows.cid, num=rows.num, course=target(rows))


@pytest.mark.parametrize("road", sorted(_ROADS))
def test_a_composite_identity_setting_a_link_table_is_refused_alike(courses, road):
    model, course, section = courses
    with pytest.raises(ValueError, match=r"^model\.define\(Section\.new\(\.\.\.\)\) sets a bridge-backed "
                                         r"relationship, but 'Section' has a composite identity \(course_id, num\)"):
        model.define(_ROADS[road](model, course, section))
    assert model.con.execute("SELECT count(*) FROM section").fetchone()[0] == 0
    assert model.con.execute(f"SELECT count(*) FROM {section.course.table_name}").fetchone()[0] == 0
