"""A collection of databases under one root, split into shards by vector id.

This module is the shard protocol, without any distributed engine: the
routing of ids to shards, the files a collection keeps beside its shards, the
records and replies that travel between a collection and its shard workers,
and the merge of per-shard results. `zuziz.shard_worker` is the worker that
owns one shard directory; `zuziz.collection` is the front that talks to the
workers through a transport; `zuziz.cluster` makes the workers Ray actors.

Ids. The collection hands out global ids, counting up from 1, and writes the
next one to its manifest before any shard stores a row, so a reopened
collection never hands out an id twice (an id whose add failed is used up, as
in a single database). The shard of an id is a pure function of the id and the
shard count: ``shard_of(id, shards) == (id - 1) % shards``. Each shard is an
ordinary database directory, which numbers its own rows from 1; the shard's
worker keeps the pairing of global and local ids in memory and writes it to
``global_ids.bin`` in the shard directory whenever the shard is synced (the
file is written before the database's own sync, so every id of the saved index
has a global id). Results, lookups and removals speak global ids only.

Layout of a collection root::

    collection.json        the manifest (shard count, dimension, next id)
    shard-00000/           an ordinary database directory
        global_ids.bin     global id of each local id
    shard-00001/
    ...
"""

from __future__ import annotations

import dataclasses
import heapq
import json
import math
import os
import struct
import tempfile
from pathlib import Path
from typing import Any, Iterable, Optional, Sequence

import numpy as np

MANIFEST_NAME = "collection.json"
ID_MAP_NAME = "global_ids.bin"
ID_MAP_MAGIC = b"VDBGIDS1"
_ID_MAP_HEADER = struct.Struct("<8sQ")


class CollectionError(RuntimeError):
    """A collection's files or arguments do not make a usable collection."""


def shard_of(vector_id: int, shards: int) -> int:
    """The shard that holds a global id (ids count from 1)."""
    if vector_id < 1:
        raise ValueError("vector ids start at 1")
    return (vector_id - 1) % shards


def shard_directory(root: os.PathLike | str, shard: int) -> Path:
    """``root/shard-00000`` for shard 0, and so on."""
    return Path(root) / f"shard-{shard:05d}"


def route(ids: Sequence[int], shards: int) -> list[np.ndarray]:
    """For each shard, the positions in `ids` of the ids it holds, in order."""
    ids = np.asarray(ids, dtype=np.uint64)
    owners = (ids - np.uint64(1)) % np.uint64(shards)
    return [np.flatnonzero(owners == s) for s in range(shards)]


def write_atomically(path: Path, data: bytes) -> None:
    """Writes `data` to a temporary file beside `path`, then renames it over."""
    fd, temp = tempfile.mkstemp(prefix=path.name + ".", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


# --- The manifest -----------------------------------------------------------

@dataclasses.dataclass
class Manifest:
    """The collection's own settings and id counter (``collection.json``)."""
    shards: int
    dimension: int = 512
    metric: int = 0
    hnsw_m: int = 16
    next_id: int = 1

    def to_json(self) -> bytes:
        body = {"dimension": self.dimension, "hnsw_m": self.hnsw_m, "metric": self.metric,
                "next_id": self.next_id, "shards": self.shards, "version": 1}
        return json.dumps(body, indent=2, sort_keys=True).encode()

    @classmethod
    def from_json(cls, text: bytes | str) -> "Manifest":
        try:
            body = json.loads(text)
            fields = {name: body[name] for name in
                      ("shards", "dimension", "metric", "hnsw_m", "next_id")}
        except (ValueError, TypeError, KeyError) as e:
            raise CollectionError(f"Invalid collection manifest: {e}") from None
        if not all(isinstance(v, int) and not isinstance(v, bool) for v in fields.values()):
            raise CollectionError("Invalid collection manifest: a field is not an integer")
        if fields["shards"] < 1 or fields["dimension"] < 1 or fields["next_id"] < 1:
            raise CollectionError("Invalid collection manifest: a field is out of range")
        return cls(**fields)

    def save(self, root: Path) -> None:
        write_atomically(Path(root) / MANIFEST_NAME, self.to_json())

    @classmethod
    def load(cls, root: Path) -> Optional["Manifest"]:
        path = Path(root) / MANIFEST_NAME
        if not path.exists():
            return None
        return cls.from_json(path.read_bytes())


# --- Global and local ids of one shard --------------------------------------

class IdMap:
    """Pairs the global ids of one shard with its database's own ids.

    Both kinds of id only grow as a shard receives rows (the collection hands
    out global ids in order and a database numbers its rows upwards), so the
    pairs sit in two parallel arrays sorted by either column and a lookup is a
    binary search. A removed pair stays in place, marked dead, until the map
    is written.
    """

    def __init__(self):
        self._globals = np.zeros(64, dtype=np.uint64)
        self._locals = np.zeros(64, dtype=np.uint64)
        self._live = np.zeros(64, dtype=bool)
        self._used = 0
        self._count = 0

    def __len__(self) -> int:
        return self._count

    def add(self, global_id: int, local_id: int) -> None:
        """Appends a pair; both ids must exceed every id added before."""
        n = self._used
        if global_id < 1 or local_id < 1 or (
                n and (global_id <= self._globals[n - 1] or local_id <= self._locals[n - 1])):
            raise CollectionError(
                f"Global id {global_id} / local id {local_id} out of order in the id map")
        if n == len(self._globals):
            self._globals = np.concatenate([self._globals, np.zeros_like(self._globals)])
            self._locals = np.concatenate([self._locals, np.zeros_like(self._locals)])
            self._live = np.concatenate([self._live, np.zeros_like(self._live)])
        self._globals[n], self._locals[n], self._live[n] = global_id, local_id, True
        self._used += 1
        self._count += 1

    def _find(self, column: np.ndarray, value: int) -> Optional[int]:
        if value < 1 or value >= 2**64:
            return None
        i = int(np.searchsorted(column[:self._used], np.uint64(value)))
        if i < self._used and column[i] == value and self._live[i]:
            return i
        return None

    def local(self, global_id: int) -> Optional[int]:
        i = self._find(self._globals, global_id)
        return None if i is None else int(self._locals[i])

    def global_(self, local_id: int) -> Optional[int]:
        i = self._find(self._locals, local_id)
        return None if i is None else int(self._globals[i])

    def discard(self, global_id: int) -> None:
        i = self._find(self._globals, global_id)
        if i is not None:
            self._live[i] = False
            self._count -= 1

    def pairs(self) -> np.ndarray:
        """Live (global, local) pairs, n x 2, ascending."""
        live = self._live[:self._used]
        return np.stack([self._globals[:self._used][live], self._locals[:self._used][live]],
                        axis=1)

    # The file: the magic "VDBGIDS1", a little-endian u64 count, then that
    # many (global u64, local u64) pairs in little-endian order, ascending.
    def to_bytes(self) -> bytes:
        pairs = self.pairs().astype("<u8")
        return _ID_MAP_HEADER.pack(ID_MAP_MAGIC, len(pairs)) + pairs.tobytes()

    @classmethod
    def from_bytes(cls, data: bytes) -> "IdMap":
        if len(data) < _ID_MAP_HEADER.size:
            raise CollectionError("Global id file is truncated")
        magic, count = _ID_MAP_HEADER.unpack_from(data)
        if magic != ID_MAP_MAGIC:
            raise CollectionError("Global id file has a bad magic")
        body = len(data) - _ID_MAP_HEADER.size
        if body % 16 != 0 or count != body // 16:
            raise CollectionError("Global id file size does not match its count")
        pairs = np.frombuffer(data, dtype="<u8", offset=_ID_MAP_HEADER.size).reshape(-1, 2)
        if count and (pairs.min() == 0 or (pairs[1:] <= pairs[:-1]).any()):
            raise CollectionError("Global id file holds id 0 or ids out of order")
        result = cls()
        size = max(64, int(count))
        result._globals = np.zeros(size, dtype=np.uint64)
        result._locals = np.zeros(size, dtype=np.uint64)
        result._live = np.zeros(size, dtype=bool)
        result._globals[:count] = pairs[:, 0]
        result._locals[:count] = pairs[:, 1]
        result._live[:count] = True
        result._used = result._count = int(count)
        return result


# --- Records that cross a process boundary ---------------------------------
#
# The compiled records do not pickle, so they travel as plain dicts of their
# Python properties (a DocumentType as its number).

def _properties(cls: type) -> list[str]:
    return [name for name in dir(cls) if isinstance(getattr(cls, name, None), property)]


def record_to_dict(record: Any) -> dict:
    """The Python properties of a compiled record, as plain values."""
    out = {}
    for name in _properties(type(record)):
        value = getattr(record, name)
        if hasattr(value, "__index__") and not isinstance(value, (int, bool)):
            value = int(value)
        out[name] = value
    return out


def metadata_from_dict(values: dict) -> Any:
    import zuziz
    m = zuziz.Metadata()
    for name, value in values.items():
        if name == "type":
            value = zuziz.DocumentType(value)
        setattr(m, name, value)
    return m


def options_from_dict(values: dict) -> Any:
    import zuziz
    options = zuziz.QueryOptions()
    for name, value in values.items():
        if name == "type_filter" and value is not None:
            value = zuziz.DocumentType(value)
        setattr(options, name, value)
    return options


@dataclasses.dataclass(frozen=True)
class Hit:
    """One result of a collection query: a global id, its distance and score
    (1 - distance), and its metadata record when one was asked for."""
    id: int
    distance: float
    score: float
    metadata: Optional[Any] = None

    def __repr__(self) -> str:
        return f"<Hit id={self.id} score={self.score:f}>"


@dataclasses.dataclass(frozen=True)
class CollectionStats:
    """Index statistics summed over the shards."""
    total_vectors: int
    dimension: int
    memory_usage_bytes: int
    index_size_bytes: int
    index_type: str
    shard_vectors: tuple[int, ...]


@dataclasses.dataclass
class IngestSummary:
    """The counters of one collection ingest run, with one error text per
    failed file (its path, ": " and the message) in discovery order."""
    journals_added: int = 0
    charts_added: int = 0
    reports_added: int = 0
    skipped: int = 0
    errors: int = 0
    error_messages: list[str] = dataclasses.field(default_factory=list)

    def __repr__(self) -> str:
        return (f"<IngestSummary journals={self.journals_added} charts={self.charts_added} "
                f"reports={self.reports_added} errors={self.errors}>")


# --- Merging ----------------------------------------------------------------

def _merge_key(hit: tuple) -> tuple:
    distance = hit[1]
    return (math.isnan(distance), distance, hit[0])


def sort_hits(hits: list[tuple]) -> list[tuple]:
    """Hits ascending by distance, ties by id (NaN distances last): the order
    in which a shard hands its hits to `merge_top_k`."""
    hits.sort(key=_merge_key)
    return hits


def merge_top_k(per_shard: Iterable[Sequence[tuple]], k: int,
                deduplicate_by_date: bool = False) -> list[tuple]:
    """Merges per-shard hit lists ``(id, distance, score, metadata dict or
    None)``, each already in `sort_hits` order, into the k nearest, ascending
    by distance with ties broken by the smaller id. The merge reads only as
    far as it keeps hits, so its cost grows with the shard count plus k, not
    with every hit of every shard.

    With `deduplicate_by_date`, only the nearest hit of each date is kept
    across all shards; a hit without metadata is never dropped for its date.
    Every shard has applied the same filters and kept its own k first, which
    is enough: a hit of the merged top k is also within its shard's top k.
    """
    merged = heapq.merge(*per_shard, key=_merge_key)
    out: list[tuple] = []
    seen_dates: set[str] = set()
    for hit in merged:
        if len(out) >= k:
            break
        metadata = hit[3]
        if deduplicate_by_date and metadata is not None:
            date = metadata.get("date", "")
            if date in seen_dates:
                continue
            seen_dates.add(date)
        out.append(hit)
    return out


# --- Ingest: the files of an output tree ------------------------------------

def ingest_operation(path: str) -> str:
    """Which pipeline call handles a file of the tree: "journal", "chart" or
    "report", as `RodadoZezeda.ingest` decides it: a PNG in the tree's
    `charts` folder is a chart whatever words its name holds, any other file
    goes by its name (`zuziz.detect_document_type`)."""
    import zuziz
    if path.endswith(".png") and os.path.basename(os.path.dirname(path)) == "charts":
        return "chart"
    kind = zuziz.detect_document_type(os.path.basename(path))
    if kind == zuziz.DocumentType.Journal:
        return "journal"
    if kind == zuziz.DocumentType.Chart:
        return "chart"
    return "report"


# --- Replies of a shard worker ---------------------------------------------

_ERROR_TYPES = {t.__name__: t for t in (RuntimeError, ValueError, TypeError, IndexError,
                                        KeyError, CollectionError)}


def error_reply(e: BaseException) -> tuple:
    """The reply of a worker call that raised `e`."""
    return ("error", type(e).__name__, str(e))


def raise_if_error(reply: tuple) -> Any:
    """The value of a worker's reply, or the worker's exception raised again
    here with its type (one of the built-in kinds) and its exact message."""
    if reply[0] == "ok":
        return reply[1]
    _, kind, message = reply
    raise _ERROR_TYPES.get(kind, RuntimeError)(message)
