"""The documents of the retrieval benchmark, read from the Python installed here.

Two kinds of real prose that this project did not write, both part of
CPython's standard library (PSF licence) and so present wherever the
benchmark runs; nothing is committed or downloaded:

- the topics of the language reference that ``help()`` shows
  (``pydoc_data.topics``): "topic:NAME", from 28 words to several thousand;
- the docstrings of the standard-library modules named in MODULES:
  "module:NAME".

Several reference topics are sections copied whole into a longer topic
("customization" sits inside "specialnames"); a question about such a text
would have two right answers. Documents whose paragraphs all reappear in a
longer document are therefore left out, so every fact lives in one document.
"""

from __future__ import annotations

import importlib
import inspect
import re
import warnings
from dataclasses import dataclass

# Modules whose docstring is a few paragraphs of prose (at least about 150
# words), imported only to read __doc__.
MODULES = (
    "aifc", "argparse", "ast", "chunk", "cmd", "codeop", "configparser", "copy", "csv",
    "dbm", "doctest", "fileinput", "ftplib", "gc", "hashlib", "heapq", "inspect", "io",
    "itertools", "json", "marshal", "os", "pipes", "plistlib", "pyclbr", "pydoc",
    "re", "rlcompleter", "sched", "shelve", "site", "sndhdr", "socket", "socketserver",
    "ssl", "statistics", "struct", "subprocess", "sunau", "sys", "telnetlib", "time",
    "timeit", "unittest", "uuid", "wave",
)

# A document is left out when at least this share of its paragraphs occurs
# word for word in one longer document.
CONTAINED_SHARE = 0.9


@dataclass(frozen=True)
class Document:
    doc_id: str
    title: str
    text: str


def _paragraphs(text: str) -> list[str]:
    """Paragraphs of at least eight words, stripped: what two copies of a text share."""
    return [p.strip() for p in re.split(r"\n\s*\n", text) if len(p.split()) >= 8]


def _title(text: str, fallback: str) -> str:
    for line in text.splitlines():
        if line.strip():
            return line.strip()
    return fallback


def _topic_documents() -> list[Document]:
    from pydoc_data.topics import topics
    return [Document(f"topic:{name}", _title(text, name), text)
            for name, text in sorted(topics.items())]


def _module_documents() -> list[Document]:
    docs = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # several of these modules are deprecated
        for name in MODULES:
            text = inspect.cleandoc(importlib.import_module(name).__doc__ or "")
            if text:
                docs.append(Document(f"module:{name}", f"{name}: {_title(text, name)}", text))
    return docs


def drop_contained(docs: list[Document]) -> list[Document]:
    """docs without those whose paragraphs nearly all occur in one longer document."""
    paragraph_sets = {d.doc_id: set(_paragraphs(d.text)) for d in docs}
    kept = []
    for doc in docs:
        own = _paragraphs(doc.text)
        contained = False
        for other in docs:
            if other is doc or len(other.text) <= len(doc.text) or not own:
                continue
            shared = sum(p in paragraph_sets[other.doc_id] for p in own)
            if shared >= CONTAINED_SHARE * len(own):
                contained = True
                break
        if not contained:
            kept.append(doc)
    return kept


def load_corpus() -> list[Document]:
    """Every document of the benchmark, in a fixed order (topics, then modules)."""
    return drop_contained(_topic_documents() + _module_documents())
