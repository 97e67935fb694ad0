"""The mark that stands for a NUL character in a text sent as SQL or as a node of the engine's AST, both of which end
a text at a NUL: the text travels with the mark in its place and ``replace(text, mark, chr(0))`` puts it back."""

from __future__ import annotations

# Private-use characters, tried in order: the first the text does not hold is its mark, so no mark can be read
# across a neighbouring character of the text.
_CANDIDATES = (range(0xE000, 0xF900), range(0xF0000, 0xFFFFE), range(0x100000, 0x10FFFE))


def nul_mark_for(text: str) -> str:
    """One character that ``text`` does not hold."""
    held = set(text)
    for block in _CANDIDATES:
        for code in block:
            if chr(code) not in held:
                return chr(code)
    raise ValueError("A text that holds every private-use character cannot hold a NUL character as well.")
