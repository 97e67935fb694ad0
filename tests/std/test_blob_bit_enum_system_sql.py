"""Blobs, bit strings, enums and the database's own facts."""

import duckdb

from library_sql_support import Raises, Sql, check_cases, needs_render_tool, render_calls

pytestmark = needs_render_tool

MOOD = Sql("'happy'::mood")

CASES = [
    ("encode", ["é"], b"\xc3\xa9"),
    ("encode", [""], b""),
    ("decode", [Sql("'\\xC3\\xA9'::BLOB"), "utf-8"], "é"),
    ("decode", [Sql("'\\xC3\\xA9'::BLOB"), "UTF8"], "é"),
    ("decode", [Sql("'\\xE9'::BLOB"), "latin-1"], "é"),
    ("decode", [Sql("'\\xE9\\x41'::BLOB"), "ISO-8859-1"], "éA"),
    ("decode", [Sql("'\\x41\\x42'::BLOB"), "ascii"], "AB"),
    ("decode", [Sql("'\\xE9'::BLOB"), "ascii"], Raises("cannot read the blob as ascii")),
    ("decode", [Sql("'\\x41'::BLOB"), "utf-16"], Raises("reads the encodings utf-8, latin-1 and ascii, not utf-16")),
    ("decode", [Sql("'\\xFF'::BLOB"), "utf-8"], Raises("")),
    ("decode", [Sql("NULL::BLOB"), "utf-8"], None),
    ("base64", [Sql("'hello'::BLOB")], "aGVsbG8="),
    ("from_base64", ["aGVsbG8="], b"hello"),
    ("hex", [Sql("'\\x01\\xAB'::BLOB")], "01AB"),
    ("unhex", ["01AB"], b"\x01\xab"),
    ("bit_count", [Sql("'1011'::BIT")], 3),
    ("bit_count", [7], 3),
    ("bit_position", [Sql("'11'::BIT"), Sql("'0011'::BIT")], 3),
    ("get_bit", [Sql("'0100'::BIT"), 1], 1),
    ("get_bit", [Sql("'0100'::BIT"), 0], 0),
    ("set_bit", [Sql("'0000'::BIT"), 0, 1], "1000"),
    ("set_bit", [Sql("'0000'::BIT"), 9, 1], Raises("")),
    ("enum_range", [MOOD], ["sad", "ok", "happy"]),
    ("enum_first", [MOOD], "sad"),
    ("enum_last", [MOOD], "happy"),
    ("enum_code", [MOOD], 2),
    ("version", [], duckdb.__version__.join(["v", ""])),
    ("current_schema", [], "main"),
    ("current_query", [], Sql),
]


def test_blob_bit_and_enum_functions_in_duckdb(con):
    con.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
    check_cases(con, [case for case in CASES if case[2] is not Sql])


def test_system_functions_in_duckdb(con):
    (_, query), (_, user), (_, txid) = render_calls([("current_query", []), ("current_user", []), ("txid_current", [])])
    text = f"SELECT {query}, {user}, {txid}"
    running, user_name, transaction = con.execute(text).fetchone()
    assert running == text
    assert isinstance(user_name, str) and user_name
    con.execute("BEGIN")
    first = con.execute(f"SELECT {txid}").fetchone()[0]
    assert con.execute(f"SELECT {txid}").fetchone()[0] == first
    con.execute("COMMIT")
    assert isinstance(transaction, int)
