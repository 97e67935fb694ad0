"""The isolated child's reply: values and frames come back equal, and every other byte string is a failed run."""

import datetime
import functools
import decimal
import json
import math
import os
import pickle
import struct
import uuid

import numpy
import pandas
import pyarrow
import pytest

from veldra_duckdb.nlq import child_reply
from veldra_duckdb.nlq.child_reply import MalformedReply, UnsendableResult


def _round_trip(value):
    message = child_reply.success_message(value)
    read, write = os.pipe()
    try:
        child_reply.write_message(write, message)
        os.close(write)
        return child_reply.parse_message(child_reply.read_message(read, None))
    finally:
        os.close(read)


@pytest.mark.parametrize(
    "value",
    [
        None, True, 0, -(10 ** 30), 2.5, "Ann", "", [], [1, "a", None],
        [{"oid": 10, "total": 5.0}, {"oid": 11, "total": 7.5}],
        {1: "int key", (1, 2): "tuple key", "s": {"nested": [1, (2, 3)]}, None: {1, 2}},
        (1, (2, [3])), frozenset({1}), datetime.date(2024, 2, 29), datetime.datetime(2024, 1, 2, 3, 4, 5, 6),
        datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
        datetime.time(23, 59, 1), datetime.timedelta(days=-1, seconds=5), decimal.Decimal("12.340"),
        uuid.UUID(int=7), b"\x00\xffbytes", {"dict": 1}, [{"tuple": 1}],
    ],
    ids=repr,
)
def test_plain_values_come_back_equal_with_their_types(value):
    status, payload = _round_trip(value)
    expected = set(value) if isinstance(value, frozenset) else value
    assert status == "ok" and payload == expected and type(payload) is type(expected)


def test_special_floats_and_array_scalars_come_back_as_floats():
    status, payload = _round_trip([math.nan, math.inf, -math.inf, numpy.float32(1.5), numpy.int64(3), pandas.NaT])
    assert math.isnan(payload[0]) and payload[1:] == [math.inf, -math.inf, 1.5, 3, None]


@pytest.mark.parametrize(
    "frame",
    [
        pandas.DataFrame({"oid": [10, 11], "total": [5.0, None], "name": ["Ann", None]}),
        pandas.DataFrame({"when": pandas.to_datetime(["2024-01-01", None]), "flag": [True, False]}),
        pandas.DataFrame({0: [1, 2], "0": [3, 4]}),
        pandas.DataFrame({"n": [3, 1]}, index=pandas.Index(["a", "b"], name="key")),
        pandas.DataFrame({"n": [1, 2]}).set_index("n").assign(m=[5, 6]),
        pandas.DataFrame({"a": pandas.Series([], dtype="int64")}),
    ],
    ids=["mixed", "times", "clashing names", "named index", "index from column", "empty"],
)
def test_frames_come_back_equal(frame):
    status, payload = _round_trip(frame)
    assert status == "ok"
    pandas.testing.assert_frame_equal(payload, frame, check_dtype=False, check_index_type=False)


@pytest.mark.parametrize(
    "frame",
    [
        pandas.DataFrame({"big": pandas.array([9007199254740993, None, -(2 ** 63)], dtype="Int64"),
                          "small": pandas.array([1, 2, None], dtype="UInt8")}),
        pandas.DataFrame({"flag": pandas.array([True, None, False], dtype="boolean"),
                          "share": pandas.array([0.5, None, 1.0], dtype="Float64"), "plain": [1, 2, 3]}),
        pandas.DataFrame({"n": [1.5, 2.5]}, index=pandas.Index(pandas.array([2 ** 60 + 1, None], dtype="Int64"),
                                                              name="key")),
        pandas.DataFrame({"exact": numpy.array([2 ** 62 + 1, 3], dtype="int64"), "nan": [math.nan, 1.0]}),
        pandas.DataFrame({"ids": pandas.Series([2 ** 53 + 1, None, -(2 ** 63)], dtype=object)}),
        pandas.DataFrame({"n": [1, 2]}, index=pandas.Index([2 ** 53 + 1, None], dtype=object, name="key")),
    ],
    ids=["nullable integers", "nullable flags and floats", "nullable index", "numpy columns",
         "object integers with None", "object index of integers with None"],
)
def test_frames_come_back_with_their_types(frame):
    status, payload = _round_trip(frame)
    pandas.testing.assert_frame_equal(payload, frame)


def test_a_series_comes_back_with_its_name_and_index():
    series = pandas.Series([1.5, 2.5], index=["x", "y"], name="total")
    status, payload = _round_trip(series)
    pandas.testing.assert_series_equal(payload, series, check_index_type=False)


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (object(), "type 'object' cannot be sent"),
        ([open], "type 'builtin_function_or_method' cannot be sent"),
        (pandas.DataFrame({"lists": [[1], [2]]}), "column of type list"),
        (functools.reduce(lambda inner, _: [inner], range(70), []), "nested more than"),
    ],
    ids=["object", "function", "list column", "deep nesting"],
)
def test_results_a_reply_cannot_carry_are_named(value, message):
    with pytest.raises(UnsendableResult, match=message):
        child_reply.success_message(value)


def _framed(rest):
    return struct.pack("!Q", len(rest)) + rest


def _with_header(header, body=b""):
    encoded = json.dumps(header).encode()
    return struct.pack("!I", len(encoded)) + encoded + body


def _arrow(table, compression=None):
    sink = pyarrow.BufferOutputStream()
    options = pyarrow.ipc.IpcWriteOptions(compression=compression)
    with pyarrow.ipc.new_stream(sink, table.schema, options=options) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()


def _arrow_with_offsets_past_the_end():
    body = bytearray(_arrow(pyarrow.table({"c0": ["ab", "cd"]})))
    at = body.find(struct.pack("<iii", 0, 2, 4))
    body[at + 8:at + 12] = struct.pack("<i", 1 << 20)
    return bytes(body)


def _value(value):
    return _with_header({"status": "ok", "kind": "value", "value": value})


def _frame(table, columns=None, index=(), compression=None):
    columns = [f"c{i}" for i in range(table.num_columns - len(index))] if columns is None else columns
    return _with_header({"status": "ok", "kind": "frame", "index": list(index), "columns": columns},
                        _arrow(table, compression))


def _raw_header(text):
    return struct.pack("!I", len(text)) + text.encode()


# Replies whose decoding once raised the parser's own errors, expanded without bound, or passed unnoticed.
MALFORMED = [
    ("date past the year 9999", _frame(pyarrow.table({"c0": pyarrow.array([3_000_000], pyarrow.date32())})),
     "cannot be read as a data frame: ValueError"),
    ("time zone that is a path", _frame(pyarrow.table({"c0": pyarrow.array([0], pyarrow.timestamp("s", "/etc/passwd"))})),
     "column of type timestamp"),
    ("time zone that climbs", _frame(pyarrow.table({"c0": pyarrow.array([0], pyarrow.timestamp("s", "../../x"))})),
     "column of type timestamp"),
    ("set holding a list", _value({"set": [[1]]}), "cannot be a set item"),
    ("set holding a signalling NaN", _value({"set": [{"decimal": "sNaN"}]}), "signalling NaN"),
    ("signalling NaN", _value({"decimal": "-sNaN"}), "signalling NaN"),
    ("dict key that is a list", _value({"dict": [[[1], 2]]}), "cannot be a set item, a key"),
    ("duration past the range", _value({"timedelta": [10 ** 10, 0, 0]}), "no valid duration"),
    ("JSON NaN", _raw_header('{"status": "ok", "kind": "value", "value": NaN}'), "holds NaN"),
    ("JSON infinity", _raw_header('{"status": "ok", "kind": "value", "value": [1, -Infinity]}'), "holds -Infinity"),
    ("second Arrow stream", _frame(pyarrow.table({"c0": [1]})) + _arrow(pyarrow.table({"c0": ["x"]})),
     "goes on after its Arrow stream"),
    ("column named by a list", _frame(pyarrow.table({"c0": [1]}), columns=[[1, 2]]), "cannot be a set item"),
    ("index named by a set", _frame(pyarrow.table({"c0": [1], "c1": [2]}), index=[{"set": [1]}]),
     "cannot be a set item"),
    ("zstd-compressed text", _frame(pyarrow.table({"c0": ["x" * 100_000]}), compression="zstd"),
     "holds compressed buffers"),
    ("lz4-compressed numbers", _frame(pyarrow.table({"c0": list(range(1000))}), compression="lz4"),
     "holds compressed buffers"),
    ("body shorter than its message says", _frame(pyarrow.table({"c0": [True, False]}))[:-12],
     "not a valid Arrow stream: Expected to be able to read 8 bytes for message body"),
    ("nullable column out of range", _with_header({"status": "ok", "kind": "frame", "index": [], "columns": ["a"],
                                                   "nullable": [3]}, _arrow(pyarrow.table({"c0": [1]}))),
     "nullable columns are no positions"),
    ("nullable text column", _with_header({"status": "ok", "kind": "frame", "index": [], "columns": ["a"],
                                           "nullable": [0]}, _arrow(pyarrow.table({"c0": ["x"]}))),
     "nullable column 0 is of type string"),
    ("compressed dictionary", _frame(pyarrow.table({"c0": pyarrow.array(["u" * 5000, "v"]).dictionary_encode()}),
                                    compression="zstd"), "holds compressed buffers"),
]
# (Replies that would expand past memory are tried only under a memory cap, below.)


class _Boom:
    def __reduce__(self):
        return (print, ("unpickled",))


@pytest.mark.parametrize(
    ("rest", "message"),
    [
        (pickle.dumps(("ok", _Boom())), "header"),
        (_with_header(["ok", 1]), "must be an object"),
        (_with_header({"status": "fine", "message": "x"}), "status is not one of"),
        (_with_header({"status": "error", "message": "x", "extra": 1}), "exactly a status and a message"),
        (_with_header({"status": "error", "message": 5}), "exactly a status and a message"),
        (_with_header({"status": "ok", "kind": "value", "value": {"pickle": "gASV"}}), "unknown tag 'pickle'"),
        (_with_header({"status": "ok", "kind": "value", "value": {"date": 5}}), "must hold a text"),
        (_with_header({"status": "ok", "kind": "value", "value": {"float": "1e5"}}), "invalid text"),
        (_with_header({"status": "ok", "kind": "value", "value": {"dict": [[1]]}}), "must be a pair"),
        (_with_header({"status": "ok", "kind": "value", "value": 1}, b"tail"), "must end after its header"),
        (_with_header({"status": "ok", "kind": "code", "value": 1}), "kind is not one of"),
        (_with_header({"status": "ok", "kind": "frame", "index": [], "columns": ["a"]}, b"not arrow"),
         "not a valid Arrow stream"),
        (_with_header({"status": "ok", "kind": "frame", "index": [], "columns": ["a"]},
                      _arrow(pyarrow.table({"c0": [[1, 2]]}))), "column of type list"),
        (_with_header({"status": "ok", "kind": "frame", "index": [], "columns": ["a", "b"]},
                      _arrow(pyarrow.table({"c0": [1]}))), "column count differs"),
        (_with_header({"status": "ok", "kind": "frame", "index": [], "columns": ["a"]},
                      _arrow_with_offsets_past_the_end()), "larger than values array"),
        (struct.pack("!I", 1000) + b"{}", "runs past the end"),
        (b"\x00", "shorter than its header length"),
        *[(rest, message) for _, rest, message in MALFORMED],
    ],
    ids=["pickle", "list header", "unknown status", "extra key", "message not text", "unknown tag", "bad date",
         "bad float word", "broken pair", "trailing bytes", "unknown kind", "garbage frame", "nested column",
         "column count", "offsets past the end", "header too long", "too short", *[name for name, _, _ in MALFORMED]],
)
def test_anything_but_the_agreed_form_is_refused(rest, message, capsys):
    with pytest.raises(MalformedReply, match=message):
        child_reply.parse_message(rest)
    assert "unpickled" not in capsys.readouterr().out


def test_a_length_over_the_cap_is_refused_before_reading_and_silence_ends_at_the_deadline():
    read, write = os.pipe()
    try:
        os.write(write, struct.pack("!Q", child_reply.REPLY_LIMIT_BYTES + 1))
        with pytest.raises(MalformedReply, match="more than the 64 MiB limit"):
            child_reply.read_message(read, None)
        os.write(write, _framed(b"xyz")[:-1])
        with pytest.raises(child_reply.NoReply) as raised:
            child_reply.read_message(read, 0.0)
        assert raised.value.timed_out
    finally:
        os.close(read)
        os.close(write)


# Run in a child process whose address space is capped at what it holds after its imports plus 1 GiB: each reply
# once took gigabytes to decode (a 60 MB list of empty lists: 2.8 GB; a null column of 10^9 rows: 7.6 GB).
CAPPED_DECODING = """
import json, resource, struct, sys, time
import pyarrow
from veldra_duckdb.nlq import child_reply

def framed(header, body=b""):
    encoded = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack("!I", len(encoded)) + encoded + body

nulls = pyarrow.table({"c0": pyarrow.nulls(10 ** 9)})
sink = pyarrow.BufferOutputStream()
with pyarrow.ipc.new_stream(sink, nulls.schema) as writer:
    writer.write_table(nulls)
replies = {
    "empty lists": framed({"status": "ok", "kind": "value", "value": [[]] * 20_000_000}),
    "null rows": framed({"status": "ok", "kind": "frame", "index": [], "columns": ["a"]}, sink.getvalue().to_pybytes()),
}
with open("/proc/self/status") as status:
    mapped = int(next(line for line in status if line.startswith("VmSize")).split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30),) * 2)
for name, reply in replies.items():
    started = time.monotonic()
    try:
        child_reply.parse_message(reply)
        outcome = "decoded"
    except child_reply.MalformedReply as exc:
        outcome = "refused: " + str(exc)
    except MemoryError:
        outcome = "out of memory"
    print(name, "|", len(reply), "|", outcome, "|", round(time.monotonic() - started, 1), flush=True)
"""


def test_what_a_reply_expands_to_is_bounded_before_decoding():
    import pathlib
    import subprocess
    import sys

    source = str(pathlib.Path(child_reply.__file__).resolve().parents[2])
    done = subprocess.run([sys.executable, "-c", CAPPED_DECODING], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": source})
    outcomes = {line.split(" | ")[0]: line.split(" | ")[1:] for line in done.stdout.splitlines() if " | " in line}
    assert set(outcomes) == {"empty lists", "null rows"}, done.stderr
    assert int(outcomes["empty lists"][0]) < child_reply.REPLY_LIMIT_BYTES
    assert outcomes["empty lists"][1] == "refused: the result holds more than 2097152 values; return a data frame " \
                                         "(to_df()) for a larger result"
    assert outcomes["null rows"][1] == "refused: the result frame holds 1000000000 rows of 1 columns, more than " \
                                       "8388608 cells"
    assert all(float(seconds) < 10 for _, _, seconds in outcomes.values())


# A reply of a few hundred kilobytes whose one text cell decompresses to 512 MiB, parsed under an address-space
# cap of what the process holds plus 256 MiB: decompressing it would not fit.
CAPPED_DECOMPRESSION = """
import json, resource, struct
import pyarrow
from veldra_duckdb.nlq import child_reply

text = pyarrow.py_buffer(b"x" * (512 << 20))
cell = pyarrow.StringArray.from_buffers(1, pyarrow.array([0, text.size], pyarrow.int32()).buffers()[1], text)
table = pyarrow.table({"c0": cell})
replies = {}
for codec in ("zstd", "lz4"):
    sink = pyarrow.BufferOutputStream()
    with pyarrow.ipc.new_stream(sink, table.schema, options=pyarrow.ipc.IpcWriteOptions(compression=codec)) as w:
        w.write_table(table)
    header = json.dumps({"status": "ok", "kind": "frame", "index": [], "columns": ["a"]}).encode()
    replies[codec] = struct.pack("!I", len(header)) + header + sink.getvalue().to_pybytes()
del text, cell, table
with open("/proc/self/status") as status:
    mapped = int(next(line for line in status if line.startswith("VmSize")).split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20),) * 2)
for codec, reply in replies.items():
    try:
        child_reply.parse_message(reply)
        outcome = "decoded"
    except child_reply.MalformedReply as exc:
        outcome = "refused: " + str(exc)
    except MemoryError:
        outcome = "out of memory"
    print(codec, "|", len(reply), "|", outcome, flush=True)
"""


def test_a_compressed_frame_is_refused_before_it_is_decompressed():
    import pathlib
    import subprocess
    import sys

    source = str(pathlib.Path(child_reply.__file__).resolve().parents[2])
    done = subprocess.run([sys.executable, "-c", CAPPED_DECOMPRESSION], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "PYTHONPATH": source})
    outcomes = {line.split(" | ")[0]: line.split(" | ")[1:] for line in done.stdout.splitlines() if " | " in line}
    assert set(outcomes) == {"zstd", "lz4"}, done.stderr
    for size, outcome in outcomes.values():
        assert int(size) < 4 << 20
        assert outcome.startswith("refused: the frame's Arrow stream holds compressed buffers")


def test_decoding_keeps_to_the_deadline():
    message = child_reply.success_message([[i] for i in range(100_000)])[struct.calcsize("!Q"):]
    assert child_reply.parse_message(message, deadline=None)[1][-1] == [99_999]
    with pytest.raises(child_reply.NoReply) as raised:
        child_reply.parse_message(message, deadline=0.0)
    assert raised.value.timed_out


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ([[]] * (1 << 21), "more than 2097152 values"),
        (pandas.DataFrame({"flag": numpy.zeros((1 << 23) + 1, dtype=bool)}), "more than 8388608 cells"),
        (decimal.Decimal("sNaN"), "signalling NaN"),
    ],
    ids=["many values", "many cells", "signalling NaN"],
)
def test_the_child_refuses_what_the_parent_would(value, message):
    with pytest.raises(UnsendableResult, match=message):
        child_reply.success_message(value)


@pytest.mark.parametrize("zone", ["Europe/Berlin", "+02:00", "UTC"])
def test_times_in_a_known_zone_come_back(zone):
    frame = pandas.DataFrame({"at": pandas.to_datetime(["2024-03-01 12:00", None]).tz_localize(zone)})
    pandas.testing.assert_frame_equal(_round_trip(frame)[1], frame)
