"""Cutting documents into passages for the retrieval benchmark.

A passage is a piece of one document: its number in the document (from 0),
its character span in the document's text and the text that is indexed
(the span's text, with the document's title in front when asked). Only
`cut` is called by the benchmark, so the cutting can be swapped for the
library's own passage ingest without touching the scoring.

Strategies (`PassageConfig.strategy`):

- "document": the whole document, one passage (what a database stores today).
- "window": windows of `size` words; each window starts `size - overlap`
  words after the one before; the last window ends at the last word.
- "section": the document's sections (a heading is a line underlined by a
  line of "=", "-", "*" or "~"), each cut into windows when longer than
  `size` words; a section of under `size // 4` words joins the next one.
- "paragraph": paragraphs (split at blank lines) packed in order into
  passages of at most `size` words; a paragraph longer than `size` words is
  cut into windows.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

STRATEGIES = ("document", "window", "section", "paragraph")

_WORD = re.compile(r"\S+")
_UNDERLINE = re.compile(r"^[ \t]*([=\-*~])\1{2,}[ \t]*$")


@dataclass(frozen=True)
class PassageConfig:
    strategy: str = "window"
    size: int = 120       # words
    overlap: int = 0      # words shared by neighbouring windows
    title: bool = False   # the document's title in front of each passage's indexed text

    def __post_init__(self) -> None:
        if self.strategy not in STRATEGIES:
            raise ValueError(f"unknown passage strategy {self.strategy!r}")
        if self.size < 1 or not 0 <= self.overlap < self.size:
            raise ValueError("passages need size >= 1 and 0 <= overlap < size")

    @property
    def label(self) -> str:
        if self.strategy == "document":
            base = "document"
        else:
            base = f"{self.strategy} {self.size}w"
            if self.overlap:
                base += f" overlap {self.overlap}"
        return base + (" +title" if self.title else "")


@dataclass(frozen=True)
class Passage:
    doc_id: str
    number: int
    start: int   # character span in the document's text
    end: int
    text: str    # what is embedded and indexed


def _words(text: str, start: int = 0, end: int | None = None) -> list[tuple[int, int]]:
    end = len(text) if end is None else end
    return [(m.start(), m.end()) for m in _WORD.finditer(text, start, end)]


def _windows(words: list[tuple[int, int]], size: int, overlap: int) -> list[tuple[int, int]]:
    """Character spans of word windows over words (spans of words in one text)."""
    if not words:
        return []
    spans, step, first = [], size - overlap, 0
    while True:
        last = min(first + size, len(words)) - 1
        spans.append((words[first][0], words[last][1]))
        if last == len(words) - 1:
            return spans
        first += step


def _blocks(text: str, separator: re.Pattern[str]) -> list[tuple[int, int]]:
    """Spans of the pieces of text between the matches of separator, empty ones dropped."""
    spans, start = [], 0
    for m in separator.finditer(text):
        spans.append((start, m.start()))
        start = m.end()
    spans.append((start, len(text)))
    return [(a, b) for a, b in spans if text[a:b].strip()]


def _sections(text: str) -> list[tuple[int, int]]:
    """Spans of sections: each starts at a heading (the line above an underline)."""
    starts, offset, previous = [0], 0, None
    for line in text.splitlines(keepends=True):
        if previous is not None and _UNDERLINE.match(line) and previous[1].strip():
            if previous[0] > 0:
                starts.append(previous[0])
        previous = (offset, line)
        offset += len(line)
    starts.append(len(text))
    return [(a, b) for a, b in zip(starts, starts[1:]) if text[a:b].strip()]


def _section_spans(text: str, size: int, overlap: int) -> list[tuple[int, int]]:
    merged: list[list[int]] = []
    pending = None
    for a, b in _sections(text):
        if pending is not None:
            a = pending
        if len(_words(text, a, b)) < size // 4:
            pending = a
            continue
        pending = None
        merged.append([a, b])
    if pending is not None:
        if merged:
            merged[-1][1] = len(text)
        else:
            merged.append([pending, len(text)])
    spans = []
    for a, b in merged:
        spans.extend(_windows(_words(text, a, b), size, overlap))
    return spans


def _paragraph_spans(text: str, size: int, overlap: int) -> list[tuple[int, int]]:
    spans: list[tuple[int, int]] = []
    current: list[int] | None = None   # [start, end, words]
    for a, b in _blocks(text, re.compile(r"\n[ \t]*\n")):
        words = _words(text, a, b)
        if len(words) > size:
            if current:
                spans.append((current[0], current[1]))
                current = None
            spans.extend(_windows(words, size, overlap))
            continue
        if current and current[2] + len(words) <= size:
            current[1], current[2] = words[-1][1], current[2] + len(words)
        else:
            if current:
                spans.append((current[0], current[1]))
            current = [words[0][0], words[-1][1], len(words)]
    if current:
        spans.append((current[0], current[1]))
    return spans


def cut(doc_id: str, title: str, text: str, config: PassageConfig) -> list[Passage]:
    """The passages of one document under config, in document order."""
    if config.strategy == "document":
        spans = [(0, len(text))]
    elif config.strategy == "window":
        spans = _windows(_words(text), config.size, config.overlap)
    elif config.strategy == "section":
        spans = _section_spans(text, config.size, config.overlap)
    else:
        spans = _paragraph_spans(text, config.size, config.overlap)
    prefix = f"{title}\n\n" if config.title else ""
    return [Passage(doc_id, i, a, b, prefix + text[a:b]) for i, (a, b) in enumerate(spans)]
