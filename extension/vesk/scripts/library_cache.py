"""A per-user cache of built static libraries, shared by every build directory and clone.

An entry is the directory <root>/<key>/ holding `library.a` and `manifest.json`, which names the key
and the library's SHA-256. The key is a hash of everything the build of the library depends on, so
an entry is only ever reused for the same inputs.

Entries are written into a private temporary directory inside the root and moved into place with one
rename: a reader sees either no entry or a complete one. An entry is used only when the root, the
entry and its files belong to the current user and nobody else may write to them (a cache someone
else could have filled is never trusted), and the library still has the hash its manifest names.

    fetch --root ROOT --key KEY --output FILE    copies the entry's library to FILE;
                                                 exit status 0 on a hit, 1 on a miss (reason on stdout)
    store --root ROOT --key KEY --library FILE   adds FILE as the entry for KEY; a cache that cannot be
                                                 written is reported and skipped, never an error
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import stat
import sys
import tempfile

_LIBRARY = "library.a"
_MANIFEST = "manifest.json"
_KEY_PATTERN = re.compile(r"[0-9a-f]{64}")
_OTHERS_WRITE = stat.S_IWGRP | stat.S_IWOTH


class Untrusted(Exception):
    """The cache, or one of its entries, is not safe or not complete."""


def _sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _check_owned(path: str, kind: str) -> None:
    """`path` must be a `kind` ("dir" or "file") of this user that nobody else can write to."""
    info = os.lstat(path)
    expected = stat.S_ISDIR if kind == "dir" else stat.S_ISREG
    if not expected(info.st_mode):
        raise Untrusted(f"{path} is not a plain {'directory' if kind == 'dir' else 'file'}")
    if info.st_uid != os.getuid():
        raise Untrusted(f"{path} belongs to another user")
    if info.st_mode & _OTHERS_WRITE:
        raise Untrusted(f"{path} can be written by other users")


def _check_ancestors(path: str) -> None:
    """Every directory above the root belongs to this user or to root and, unless sticky, only its owner writes it."""
    parent = os.path.dirname(path)
    while True:
        info = os.stat(parent)
        if info.st_uid not in (os.getuid(), 0):
            raise Untrusted(f"{parent} belongs to another user")
        if info.st_mode & _OTHERS_WRITE and not info.st_mode & stat.S_ISVTX:
            raise Untrusted(f"{parent} can be written by other users")
        above = os.path.dirname(parent)
        if above == parent:
            return
        parent = above


def _check_root(root: str) -> None:
    _check_ancestors(root)
    _check_owned(root, "dir")


def _verified_entry(root: str, key: str) -> str:
    """The path of the entry's library after every check, or Untrusted."""
    entry = os.path.join(root, key)
    library = os.path.join(entry, _LIBRARY)
    manifest_path = os.path.join(entry, _MANIFEST)
    _check_owned(entry, "dir")
    _check_owned(manifest_path, "file")
    _check_owned(library, "file")
    with open(manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    if not isinstance(manifest, dict) or manifest.get("key") != key:
        raise Untrusted(f"{manifest_path} does not name the key {key}")
    if manifest.get("sha256") != _sha256(library):
        raise Untrusted(f"{library} does not have the hash its manifest names")
    return library


def fetch(root: str, key: str, output: str) -> int:
    root = os.path.realpath(root)
    if not os.path.isdir(os.path.join(root, key)):
        print(f"no cached library for this build in {root}")
        return 1
    try:
        _check_root(root)
        library = _verified_entry(root, key)
    except (OSError, ValueError, Untrusted) as error:
        print(f"the cached library is not used: {error}")
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    staging = f"{output}.tmp-{os.getpid()}"
    shutil.copyfile(library, staging)
    os.replace(staging, output)
    print(f"using the cached library {library}")
    return 0


def _make_root(root: str) -> None:
    """Creates the missing directories of `root`, readable and writable by this user alone."""
    missing = []
    path = root
    while not os.path.isdir(path):
        missing.append(path)
        path = os.path.dirname(path)
    for path in reversed(missing):
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass


def store(root: str, key: str, library: str) -> int:
    root = os.path.realpath(root)
    try:
        _make_root(root)
        _check_root(root)
        entry = os.path.join(root, key)
        try:
            _verified_entry(root, key)
            return 0
        except FileNotFoundError:
            pass
        except (OSError, ValueError, Untrusted):
            # A broken entry of this user is replaced below.
            pass
        staging = tempfile.mkdtemp(prefix=".staging-", dir=root)
        try:
            shutil.copyfile(library, os.path.join(staging, _LIBRARY))
            manifest = {"key": key, "sha256": _sha256(os.path.join(staging, _LIBRARY))}
            with open(os.path.join(staging, _MANIFEST), "w", encoding="utf-8") as handle:
                json.dump(manifest, handle)
            for name in (_LIBRARY, _MANIFEST):
                os.chmod(os.path.join(staging, name), 0o644)
            os.chmod(staging, 0o755)
            if os.path.lexists(entry):
                stale = tempfile.mkdtemp(prefix=".stale-", dir=root)
                os.rename(entry, os.path.join(stale, key))
                shutil.rmtree(stale, ignore_errors=True)
            os.rename(staging, entry)
        except OSError:
            shutil.rmtree(staging, ignore_errors=True)
            if not os.path.isdir(entry):
                raise
        print(f"cached the library as {entry}")
    except (OSError, Untrusted) as error:
        print(f"the library is not cached: {error}")
    return 0


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    fetch_parser = commands.add_parser("fetch")
    fetch_parser.add_argument("--output", required=True)
    store_parser = commands.add_parser("store")
    store_parser.add_argument("--library", required=True)
    for command in (fetch_parser, store_parser):
        command.add_argument("--root", required=True)
        command.add_argument("--key", required=True)
    args = parser.parse_args(argv)
    if not _KEY_PATTERN.fullmatch(args.key):
        parser.error(f"The cache key {args.key!r} is not a SHA-256 in hexadecimal.")
    if args.command == "fetch":
        return fetch(args.root, args.key, args.output)
    return store(args.root, args.key, args.library)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
