"""A read-only view of one SQL text for the text rewrites: which characters lie inside literals, and at what depth.

Built on the package's one quote-aware scanner (`sql_scanning`). Keywords are searched in `blanked`, a copy of the
text of the same length in which every character of a string literal or quoted identifier is replaced by a
placeholder, so a pattern never matches inside a literal; the rewrites then cut the original text at the positions
found. Parentheses count towards the depth only outside literals.
"""

from __future__ import annotations

import re
from typing import Iterator

from ..sql_scanning import _scan_outside_literals

# Neither a word character nor whitespace, so word boundaries and blank runs around a literal stay as they were.
_PLACEHOLDER = "\x01"
_QUOTED_WORD = re.compile(r'"(\w+)"\Z')


class SqlText:
    """One SQL text, scanned once: a literal mask, the parenthesis depth at each character, and the literal spans."""

    def __init__(self, text: str) -> None:
        self.text = text
        positions, self.complete = _scan_outside_literals(text)
        size = len(text)
        self.outside = bytearray(size)
        # depth[i]: the depth at character i, counting a parenthesis at i itself; inside literals, that of the
        # character before.
        self.depth = [0] * size
        chars = [_PLACEHOLDER] * size
        current = 0
        previous = -1
        spans = []
        for index, level in positions:
            if index > previous + 1:
                spans.append((previous + 1, index))
                for gap in range(previous + 1, index):
                    self.depth[gap] = current
            self.outside[index] = 1
            self.depth[index] = level
            chars[index] = text[index]
            current = level
            previous = index
        if previous + 1 < size:
            spans.append((previous + 1, size))
            for gap in range(previous + 1, size):
                self.depth[gap] = current
        self.literal_spans = spans
        self._span_starts = {start: end for start, end in spans}
        self.blanked = "".join(chars)

    def level_before(self, index: int) -> int:
        """The depth just before ``index`` (0 at the start of the text)."""
        return self.depth[index - 1] if index > 0 else 0

    def finditer(self, pattern: re.Pattern, start: int = 0, end: int | None = None) -> Iterator[re.Match]:
        """Matches of ``pattern`` outside literals, searched in the blanked text."""
        return pattern.finditer(self.blanked, start, len(self.text) if end is None else end)

    def search(self, pattern: re.Pattern, start: int = 0, end: int | None = None) -> re.Match | None:
        return next(self.finditer(pattern, start, end), None)

    def literal_end(self, start: int) -> int | None:
        """The end of the literal that opens at ``start``, or None when none opens there."""
        return self._span_starts.get(start)

    def quoted_words(self, start: int = 0, end: int | None = None) -> list[tuple[int, int, str]]:
        """(start, end, word) of every quoted identifier made of word characters alone, in ``[start, end)``."""
        stop = len(self.text) if end is None else end
        words = []
        for span_start, span_end in self.literal_spans:
            if span_start < start or span_end > stop:
                continue
            match = _QUOTED_WORD.match(self.text, span_start, span_end)
            if match is not None:
                words.append((span_start, span_end, match.group(1)))
        return words

    def closing_paren(self, opening: int) -> int | None:
        """The position of the parenthesis that closes the one at ``opening``, or None."""
        level = self.depth[opening]
        for index in range(opening + 1, len(self.text)):
            if self.outside[index] and self.text[index] == ")" and self.depth[index] == level - 1:
                return index
        return None

    def stays_within(self, start: int, end: int, level: int) -> bool:
        """Whether the depth stays at ``level`` or deeper for every character in ``[start, end)``."""
        return all(self.depth[index] >= level for index in range(start, end))


def words_of(text: str) -> set[str]:
    """The quoted identifiers of ``text`` that are made of word characters alone."""
    return {word for _, _, word in SqlText(text).quoted_words()}


def split_top_level_conjuncts(s: str) -> list[str]:
    """Cut a condition at each " AND " (one blank each side, any letter case) outside parentheses and literals.

    Each conjunct is trimmed; a condition that starts with " AND " gives an empty first conjunct.
    """
    scan = SqlText(s)
    conjuncts = []
    start = 0
    index = 0
    size = len(s)
    while index < size:
        if scan.outside[index] and scan.depth[index] == 0 and s[index:index + 5].upper() == " AND ":
            conjuncts.append(s[start:index].strip())
            index += 5
            start = index
        else:
            index += 1
    if start < size:
        conjuncts.append(s[start:].strip())
    return conjuncts
