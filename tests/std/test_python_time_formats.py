"""strftime and strptime answer as Python's datetime does, for every directive Python documents for strftime (and those
the C library adds on Linux), over DateTime members (UTC instants, written as Python writes an aware UTC datetime) and
Date members, in child processes under UTC, Tokyo and Los Angeles."""

import datetime as dt
import random

import pytest
from zone_children import ZONES, run_in_zone


DIRECTIVES = ["a", "A", "w", "d", "b", "B", "m", "y", "Y", "H", "I", "p", "M", "S", "f", "z", "Z", "j", "U", "W", "c",
              "x", "X", "G", "u", "V", "%", "e", "C", "D", "F", "T", "R", "h", "n", "t", "k", "l", "P", "g", "r",
              "-d", "-m", "-H", "-I", "-M", "-S", "-j"]
FORMATS = ["%" + d for d in DIRECTIVES] + ["%Y-%m-%dT%H:%M:%S%z", "at %H:%M %Z (%%z)", "%c|%x|%X", "", "100%% %e%n"]

PARSE_FORMATS = ["%Y-%m-%d %H:%M %z", "%Y-%m-%dT%H:%M:%S%z", "%d/%m/%Y %z %H"]


def _instants(count):
    rng = random.Random(72)
    start = dt.datetime(1970, 1, 1)
    out = [dt.datetime(2024, 1, 1, 0, 5, 7, 123456), dt.datetime(2023, 12, 31, 13), dt.datetime(2021, 1, 3, 23, 59, 59, 1),
           dt.datetime(2000, 2, 29, 12), dt.datetime(1999, 12, 31, 23, 59, 59, 999999)]
    while len(out) < count:
        out.append(start + dt.timedelta(seconds=rng.randint(-10 ** 9, 2 * 10 ** 9), microseconds=rng.randint(0, 999999)))
    return out


INSTANTS = _instants(40)


def _offset_texts():
    rng = random.Random(73)
    texts = []
    for instant in INSTANTS[:12]:
        for fmt in PARSE_FORMATS:
            zone = rng.choice(["Z", "+0200", "+02:00", "-0930", "-09:30", "+0000", "+1400", "+05:45", "+02:00:30"])
            texts.append([instant.strftime(fmt.replace("%z", "@@")).replace("@@", zone), fmt])
    return texts


OFFSET_TEXTS = _offset_texts()

CHILD = r"""
import datetime as dt, json, sys
from veldra_duckdb import Model, std
from veldra_duckdb.types import Integer

formats, instants, offset_texts = json.loads(sys.stdin.read())
m = Model()
event = m.Concept("Event", identify_by={"eid": Integer})
event.t = m.Property("{Concept:Event} has {Primitive:DateTime:t}")
event.d = m.Property("{Concept:Event} has {Primitive:Date:d}")
m.define(*(event.new(eid=i, t=dt.datetime.fromisoformat(text), d=dt.datetime.fromisoformat(text).date())
           for i, text in enumerate(instants)))
m.define(event.new(eid=len(instants)))
e = event.ref()
out = {}
for fmt in formats:
    frame = m.select(e.eid, std.datetime.strftime(e.t, fmt).alias("t"), std.datetime.strftime(e.d, fmt).alias("d")
                     ).to_df().sort_values("eid")
    out[fmt] = [[None if v is None or v != v else v for v in (row.t, row.d)] for row in frame.itertuples()]
parse = m.Concept("Parse", identify_by={"pid": Integer})
parse.text = m.Property("{Concept:Parse} has {Primitive:String:text}")
parse.fmt = m.Property("{Concept:Parse} has {Primitive:String:fmt}")
p = parse.ref()
m.define(*(parse.new(pid=i, text=text, fmt=fmt) for i, (text, fmt) in enumerate(offset_texts)))
parsed = {}
for fmt in sorted({fmt for _, fmt in offset_texts}):
    frame = m.where(p.fmt == fmt).select(p.pid, std.datetime.strftime(std.datetime.strptime(p.text, fmt),
                                                                       "%Y-%m-%d %H:%M:%S").alias("v")).to_df()
    parsed.update({int(row.pid): row.v for row in frame.itertuples()})
out["parsed"] = [parsed[i] for i in range(len(offset_texts))]
print(json.dumps(out))
"""


def _run(zone):
    return run_in_zone(CHILD, [FORMATS, [i.isoformat() for i in INSTANTS], OFFSET_TEXTS], zone)


@pytest.fixture(scope="module")
def answers():
    return {zone: _run(zone) for zone in ZONES}


@pytest.mark.parametrize("zone", ZONES)
@pytest.mark.parametrize("fmt", FORMATS)
def test_strftime_writes_what_python_writes(answers, zone, fmt):
    expected = [[i.replace(tzinfo=dt.UTC).strftime(fmt), i.date().strftime(fmt)] for i in INSTANTS] + [[None, None]]
    got = answers[zone][fmt]
    wrong = [(instant, value, want) for instant, value, want in zip(INSTANTS + [None], got, expected) if value != want]
    assert not wrong and len(got) == len(expected), wrong[:5]


@pytest.mark.parametrize("zone", ZONES)
def test_strptime_reads_z_and_both_offset_forms_as_the_utc_instant(answers, zone):
    expected = [dt.datetime.strptime(text, fmt).astimezone(dt.UTC).strftime("%Y-%m-%d %H:%M:%S")
                for text, fmt in OFFSET_TEXTS]
    wrong = [(text, value, want) for (text, _), value, want in zip(OFFSET_TEXTS, answers[zone]["parsed"], expected)
             if value != want]
    assert not wrong, wrong[:5]


def test_strftime_refuses_seconds_read_in_the_machine_zone():
    from veldra_duckdb import Model, std
    from veldra_duckdb.types import Integer

    m = Model()
    event = m.Concept("Event", identify_by={"eid": Integer})
    event.t = m.Property("{Concept:Event} has {Primitive:DateTime:t}")
    m.define(event.new(eid=1, t=dt.datetime(2024, 1, 1)))
    e = event.ref()
    with pytest.raises(Exception, match="cannot write %s.*epoch"):
        m.select(std.datetime.strftime(e.t, "%s").alias("v")).to_df()


# Offsets DuckDB's own %z would read (hours of 24 and more, minutes of 60 and more, hours alone) and Python refuses.
@pytest.mark.parametrize("text, fmt", [
    ("2024-01-01 12:00 +2400", "%Y-%m-%d %H:%M %z"), ("2024-01-01 12:00 +0260", "%Y-%m-%d %H:%M %z"),
    ("2024-01-01 12:00 -24:00", "%Y-%m-%d %H:%M %z"), ("2024-01-01 12:00 +02", "%Y-%m-%d %H:%M %z"),
    ("2024-01-01T12:00:00+0299", "%Y-%m-%dT%H:%M:%S%z"), ("01/01/2024 +3000 12", "%d/%m/%Y %z %H"),
])
def test_strptime_refuses_the_offsets_python_refuses(text, fmt):
    from veldra_duckdb import Model, std
    from veldra_duckdb.types import Integer

    with pytest.raises(ValueError):
        dt.datetime.strptime(text, fmt)
    m = Model()
    parse = m.Concept("Parse", identify_by={"pid": Integer})
    parse.text = m.Property("{Concept:Parse} has {Primitive:String:text}")
    m.define(parse.new(pid=1, text=text), parse.new(pid=2, text=dt.datetime(2024, 1, 1, 12).strftime(fmt.replace(
        "%z", "+0200"))))
    p = parse.ref()
    with pytest.raises(Exception, match="cannot read the UTC offset"):
        m.select(std.datetime.strptime(p.text, fmt).alias("v")).to_df()
    kept = m.where(p.pid == 2).select(std.datetime.strftime(std.datetime.strptime(p.text, fmt), "%H:%M").alias("v"))
    assert kept.to_df().v.tolist() == ["10:00"]
