"""Append DuckDB's extension metadata footer to a freshly linked extension.

DuckDB reads the last 512 bytes of an extension file: 256 bytes of metadata
(eight 32-byte fields stored in reverse order) followed by a 256-byte
signature. The footer sits in a WebAssembly custom section named
"duckdb_signature", whose header bytes precede it.
"""

import argparse
import shutil

_FIELD_SIZE = 32
_SIGNATURE_SIZE = 256
_MAGIC = "4"
# Custom section id 0, section size 531 (LEB128), name length 16, the name,
# then the payload size 512 (LEB128).
_SECTION_HEADER = b"\x00\x93\x04\x10duckdb_signature\x80\x04"


def _field(text: str) -> bytes:
    data = text.encode("ascii")
    if len(data) > _FIELD_SIZE:
        raise SystemExit(f"Metadata field {text!r} is longer than {_FIELD_SIZE} bytes.")
    return data.ljust(_FIELD_SIZE, b"\x00")


def footer(platform: str, duckdb_version: str, extension_version: str, abi_type: str) -> bytes:
    fields = [_MAGIC, platform, duckdb_version, extension_version, abi_type, "", "", ""]
    metadata = b"".join(_field(value) for value in reversed(fields))
    return _SECTION_HEADER + metadata + b"\x00" * _SIGNATURE_SIZE


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--platform", required=True)
    parser.add_argument("--duckdb-version", required=True)
    parser.add_argument("--extension-version", required=True)
    parser.add_argument("--abi-type", required=True)
    args = parser.parse_args()
    temporary = args.output + ".tmp"
    shutil.copyfile(args.input, temporary)
    with open(temporary, "ab") as handle:
        handle.write(footer(args.platform, args.duckdb_version, args.extension_version, args.abi_type))
    shutil.move(temporary, args.output)


if __name__ == "__main__":
    main()
