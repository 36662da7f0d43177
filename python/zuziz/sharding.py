"""A collection of databases under one root, split into shards by vector id.

This module is the shard protocol without any distributed engine: the routing
of ids to shards, the files a collection keeps beside its shards, the worker
that owns one shard directory, the merge of per-shard results, and
`Collection`, the front that talks to its shards through a transport.
`zuziz.cluster` supplies a transport whose shards are Ray actors; the
`LocalTransport` here keeps every shard in the calling process.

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
import re
import struct
import tempfile
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence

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
    """Pairs global ids with the local ids of one shard.

    Both directions are dense arrays: a shard's local ids count up from 1, and
    its global ids are ``shard + 1 + j * shards`` for j = 0, 1, ..., so
    ``(global - 1) // shards`` is a dense position. 0 marks "no id".
    """

    def __init__(self, shards: int):
        self.shards = shards
        self._local_of = np.zeros(0, dtype=np.uint64)   # by (global - 1) // shards
        self._global_of = np.zeros(0, dtype=np.uint64)  # by local id
        self._count = 0

    def __len__(self) -> int:
        return self._count

    @staticmethod
    def _grown(array: np.ndarray, size: int) -> np.ndarray:
        if size <= len(array):
            return array
        grown = np.zeros(max(size, 2 * len(array), 64), dtype=np.uint64)
        grown[:len(array)] = array
        return grown

    def add(self, global_id: int, local_id: int) -> None:
        slot = (global_id - 1) // self.shards
        self._local_of = self._grown(self._local_of, slot + 1)
        self._global_of = self._grown(self._global_of, local_id + 1)
        if self._local_of[slot] == 0:
            self._count += 1
        self._local_of[slot] = local_id
        self._global_of[local_id] = global_id

    def local(self, global_id: int) -> Optional[int]:
        slot = (global_id - 1) // self.shards
        if global_id < 1 or slot >= len(self._local_of) or self._local_of[slot] == 0:
            return None
        return int(self._local_of[slot])

    def global_(self, local_id: int) -> Optional[int]:
        if local_id >= len(self._global_of) or self._global_of[local_id] == 0:
            return None
        return int(self._global_of[local_id])

    def discard(self, global_id: int) -> None:
        local = self.local(global_id)
        if local is None:
            return
        self._local_of[(global_id - 1) // self.shards] = 0
        self._global_of[local] = 0
        self._count -= 1

    def pairs(self) -> np.ndarray:
        """Live (global, local) pairs, n x 2, ascending by local id."""
        locals_ = np.flatnonzero(self._global_of).astype(np.uint64)
        return np.stack([self._global_of[locals_], locals_], axis=1)

    # The file: the magic "VDBGIDS1", a little-endian u64 count, then that
    # many (global u64, local u64) pairs in little-endian order.
    def to_bytes(self) -> bytes:
        pairs = self.pairs().astype("<u8")
        return _ID_MAP_HEADER.pack(ID_MAP_MAGIC, len(pairs)) + pairs.tobytes()

    @classmethod
    def from_bytes(cls, data: bytes, shards: int) -> "IdMap":
        if len(data) < _ID_MAP_HEADER.size:
            raise CollectionError("Global id file is truncated")
        magic, count = _ID_MAP_HEADER.unpack_from(data)
        if magic != ID_MAP_MAGIC:
            raise CollectionError("Global id file has a bad magic")
        if count != (len(data) - _ID_MAP_HEADER.size) // 16 or \
                (len(data) - _ID_MAP_HEADER.size) % 16 != 0:
            raise CollectionError("Global id file size does not match its count")
        pairs = np.frombuffer(data, dtype="<u8", offset=_ID_MAP_HEADER.size).reshape(-1, 2)
        result = cls(shards)
        for global_id, local_id in pairs.tolist():
            if global_id == 0 or local_id == 0:
                raise CollectionError("Global id file holds id 0")
            result.add(global_id, local_id)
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

# The file-name words by which the ingest pipeline classifies a file before
# reading it; any of them makes a ".png" a report rather than a chart.
_REPORT_WORDS = ("catalyst", "inst_matrix", "institutional", "economic_calendar", "calendar",
                 "weekly", "3m", "three_month", "1y", "one_year", "monthly_yearly",
                 "premarket", "pre_market")
_DATE = re.compile(r"\d{4}-\d{2}-\d{2}")


def ingest_operation(file_name: str) -> str:
    """Which pipeline call handles a file: "journal", "chart" or "report",
    decided from the file name alone as `RodadoZezeda.ingest` decides it."""
    name = file_name.lower()
    if "journal" in name:
        return "journal"
    if any(word in name for word in _REPORT_WORDS):
        return "report"
    if len(name) > 3 and (name.endswith(".png") or name.endswith(".jpg")):
        return "chart"
    return "report"


def discover_files(tree: os.PathLike | str, include_journals: bool = True,
                   include_charts: bool = True, include_reports: bool = True,
                   since_date: Optional[str] = None) -> list[str]:
    """The files an ingest run visits, in the pipeline's order: journals of
    the root, then charts/*.png, then reports/*.md, one level each, in
    directory order; files dated (by name) before `since_date` are left out."""
    root = os.fspath(tree)
    if not os.path.exists(root):
        return []

    def listing(directory: str, keep: Callable[[str], bool]) -> list[str]:
        if not os.path.exists(directory):
            return []
        with os.scandir(directory) as entries:
            return [os.path.join(directory, e.name) for e in entries if keep(e.name)]

    files: list[str] = []
    if include_journals:
        files += listing(root, lambda n: Path(n).suffix == ".md" and "Journal" in n)
    if include_charts:
        files += listing(os.path.join(root, "charts"), lambda n: Path(n).suffix == ".png")
    if include_reports:
        files += listing(os.path.join(root, "reports"), lambda n: Path(n).suffix == ".md")
    if since_date is not None:
        def recent(path: str) -> bool:
            found = _DATE.search(os.path.basename(path))
            return found is None or found.group(0) >= since_date
        files = [f for f in files if recent(f)]
    return files


# --- The worker of one shard ------------------------------------------------

_FAILED_AT = re.compile(r"^Failed at index (\d+): (.*)$", re.S)
_ERROR_TYPES = {t.__name__: t for t in (RuntimeError, ValueError, TypeError, IndexError,
                                        KeyError, CollectionError)}


def _error_reply(e: BaseException) -> tuple:
    return ("error", type(e).__name__, str(e))


def raise_if_error(reply: tuple) -> Any:
    """The value of a worker's reply, or the worker's exception raised again
    here with its type (one of the built-in kinds) and its exact message."""
    if reply[0] == "ok":
        return reply[1]
    _, kind, message = reply
    raise _ERROR_TYPES.get(kind, RuntimeError)(message)


class ShardWorker:
    """Owns one shard directory: its database and its global-id map.

    Every public method returns a reply, ``("ok", value)`` or ``("error",
    kind, message)``, so that exceptions cross a process boundary with their
    exact text. Calls of one worker must not run concurrently (a Ray actor
    runs them one at a time).
    """

    def __init__(self, directory: str, shard: int, shards: int, dimension: int, metric: int,
                 hnsw_m: int = 16, ef_construction: int = 200, ef_search: int = 50,
                 max_elements: int = 1_000_000, text_encoder: Optional[Callable] = None,
                 image_encoder: Optional[Callable] = None, num_threads: int = 1):
        import zuziz
        self.shard = shard
        self.num_threads = num_threads
        self.directory = Path(directory)
        config = zuziz.DatabaseConfig()
        config.path = self.directory
        config.dimension = dimension
        config.metric = zuziz.DistanceMetric(metric)
        config.hnsw_m = hnsw_m
        config.hnsw_ef_construction = ef_construction
        config.hnsw_ef_search = ef_search
        config.max_elements = max_elements
        self.db = zuziz.VectorDatabase(config)
        self.db.init()
        map_path = self.directory / ID_MAP_NAME
        self.ids = (IdMap.from_bytes(map_path.read_bytes(), shards) if map_path.exists()
                    else IdMap(shards))
        # Encoders arrive as factories: each worker builds its own in its own
        # process, since model sessions do not pickle.
        if text_encoder is not None:
            self._set_encoder("set_text_encoder", text_encoder())
        if image_encoder is not None:
            self._set_encoder("set_image_encoder", image_encoder())
        self._pipeline = None

    def _set_encoder(self, method: str, encoder: Callable) -> None:
        setter = getattr(self.db, method, None)
        if setter is None:
            raise CollectionError(f"This build of zuziz has no VectorDatabase.{method}")
        setter(encoder)

    # -- Writes (the one place that chooses between batch and per-row calls).

    def _add_rows(self, vectors: np.ndarray, records: list) -> list[int]:
        """Stores the rows and returns their local ids; on failure stores
        nothing and raises "Failed at index " + row + ": " + message."""
        if hasattr(self.db, "add_vectors"):
            return list(self.db.add_vectors(vectors, records, num_threads=self.num_threads))
        local_ids: list[int] = []
        for row, (vector, record) in enumerate(zip(vectors, records)):
            try:
                local_ids.append(self.db.add_vector(vector, record))
            except RuntimeError as e:
                for local in local_ids:
                    self.db.remove(local)
                raise RuntimeError(f"Failed at index {row}: {e}") from None
        return local_ids

    def _query_rows(self, vectors: np.ndarray, options: Any) -> list[list]:
        if hasattr(self.db, "query_vectors"):
            return list(self.db.query_vectors(vectors, options, num_threads=self.num_threads))
        return [self.db.query_vector(vector, options) for vector in vectors]

    def _hits(self, results: Iterable[Any]) -> list[tuple]:
        hits = []
        for r in results:
            global_id = self.ids.global_(r.id)
            if global_id is None:
                continue  # a local row that no global id names (never synced)
            metadata = None
            if r.metadata is not None:
                metadata = record_to_dict(r.metadata)
                metadata["id"] = global_id
            hits.append((global_id, float(r.distance), float(r.score), metadata))
        return sort_hits(hits)

    def add_vectors(self, global_ids: Sequence[int], vectors: np.ndarray,
                    records: Sequence[Optional[dict]]) -> tuple:
        """Stores rows under the given global ids. Failure: ``("failed", row,
        message)`` with the shard-local row, and nothing of the call stored."""
        try:
            metadata = [metadata_from_dict(r or {}) for r in records]
            try:
                local_ids = self._add_rows(np.ascontiguousarray(vectors, dtype=np.float32),
                                           metadata)
            except RuntimeError as e:
                found = _FAILED_AT.match(str(e))
                if found is None:
                    return ("failed", 0, str(e))
                return ("failed", int(found.group(1)), found.group(2))
            for global_id, local_id in zip(global_ids, local_ids):
                self.ids.add(int(global_id), int(local_id))
            return ("ok", None)
        except Exception as e:
            return _error_reply(e)

    def add_items(self, kind: str, global_ids: Sequence[int], items: Sequence[str],
                  records: Sequence[Optional[dict]]) -> tuple:
        """Embeds and stores texts (kind "text") or images (kind "image") one
        by one; failure as for `add_vectors`."""
        try:
            add = self.db.add_text if kind == "text" else self.db.add_image
            stored: list[tuple[int, int]] = []
            for row, (global_id, item, record) in enumerate(zip(global_ids, items, records)):
                try:
                    stored.append((int(global_id), add(item, metadata_from_dict(record or {}))))
                except RuntimeError as e:
                    for _, local in stored:
                        self.db.remove(local)
                    return ("failed", row, str(e))
            for global_id, local in stored:
                self.ids.add(global_id, local)
            return ("ok", None)
        except Exception as e:
            return _error_reply(e)

    def remove(self, global_ids: Sequence[int]) -> tuple:
        """Removes every id it holds; the reply lists the ids it did not hold."""
        try:
            missing = []
            for global_id in global_ids:
                local = self.ids.local(int(global_id))
                if local is None:
                    missing.append(int(global_id))
                    continue
                try:
                    self.db.remove(local)
                except RuntimeError:
                    missing.append(int(global_id))
                self.ids.discard(int(global_id))
            return ("ok", missing)
        except Exception as e:
            return _error_reply(e)

    def sync(self) -> tuple:
        try:
            write_atomically(self.directory / ID_MAP_NAME, self.ids.to_bytes())
            self.db.sync()
            return ("ok", None)
        except Exception as e:
            return _error_reply(e)

    def ingest_files(self, items: Sequence[tuple[int, str, str]]) -> tuple:
        """Runs the pipeline call named for each ``(global id, path,
        operation)``; the reply holds ``(True, operation)`` or ``(False,
        message)`` per item."""
        try:
            import zuziz
            if self._pipeline is None:
                self._pipeline = zuziz.RodadoZezeda(self.db)
            calls = {"journal": self._pipeline.ingest_journal,
                     "chart": self._pipeline.ingest_chart,
                     "report": self._pipeline.ingest_report}
            outcomes = []
            for global_id, path, operation in items:
                try:
                    local = calls[operation](path)
                except Exception as e:  # the pipeline records any failure per file
                    outcomes.append((False, str(e)))
                    continue
                self.ids.add(int(global_id), int(local))
                outcomes.append((True, operation))
            return ("ok", outcomes)
        except Exception as e:
            return _error_reply(e)

    # -- Reads.

    def query_vectors(self, vectors: np.ndarray, options: dict) -> tuple:
        try:
            results = self._query_rows(np.ascontiguousarray(vectors, dtype=np.float32),
                                       options_from_dict(options))
            return ("ok", [self._hits(r) for r in results])
        except Exception as e:
            return _error_reply(e)

    def query_items(self, kind: str, items: Sequence[str], options: dict) -> tuple:
        try:
            query = self.db.query_text if kind == "text" else self.db.query_image
            opts = options_from_dict(options)
            return ("ok", [self._hits(query(item, opts)) for item in items])
        except Exception as e:
            return _error_reply(e)

    def get_vector(self, global_id: int) -> tuple:
        try:
            local = self.ids.local(global_id)
            return ("ok", None if local is None else self.db.get_vector(local))
        except Exception as e:
            return _error_reply(e)

    def get_metadata(self, global_id: int) -> tuple:
        try:
            local = self.ids.local(global_id)
            record = None if local is None else self.db.get_metadata(local)
            if record is None:
                return ("ok", None)
            values = record_to_dict(record)
            values["id"] = global_id
            return ("ok", values)
        except Exception as e:
            return _error_reply(e)

    def size(self) -> tuple:
        try:
            return ("ok", len(self.db))
        except Exception as e:
            return _error_reply(e)

    def stats(self) -> tuple:
        try:
            return ("ok", record_to_dict(self.db.stats()))
        except Exception as e:
            return _error_reply(e)

    def max_global_id(self) -> tuple:
        pairs = self.ids.pairs()
        return ("ok", int(pairs[:, 0].max()) if len(pairs) else 0)

    def close(self) -> tuple:
        """Syncs and releases the database."""
        reply = self.sync()
        self.db = None
        return reply


# --- Transports -------------------------------------------------------------

class LocalTransport:
    """Shards as `ShardWorker`s in the calling process, called one by one."""

    def __init__(self):
        self.workers: list[ShardWorker] = []

    def start(self, worker_args: list[dict]) -> None:
        self.workers = [ShardWorker(**args) for args in worker_args]

    def submit(self, shard: int, method: str, *args: Any) -> Any:
        return getattr(self.workers[shard], method)(*args)

    def gather(self, handles: list) -> list:
        return list(handles)

    def as_completed(self, handles: list) -> Iterator[tuple[int, Any]]:
        return iter(enumerate(handles))

    def stop(self) -> None:
        self.workers = []


# --- The collection ---------------------------------------------------------

class Collection:
    """A database split into shards by id, each shard behind a transport.

    `root` holds ``collection.json`` and the shard directories. Opening an
    existing root takes the shard count and the index settings from its
    manifest; passing different ones fails with `CollectionError`.
    Not safe for concurrent use from several threads.
    """

    def __init__(self, root: os.PathLike | str, transport: Any, shards: Optional[int] = None,
                 dimension: Optional[int] = None, metric: Any = None,
                 hnsw_m: Optional[int] = None, ef_construction: int = 200, ef_search: int = 50,
                 max_elements: int = 1_000_000, text_encoder: Optional[Callable] = None,
                 image_encoder: Optional[Callable] = None, threads_per_shard: int = 1):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        manifest = Manifest.load(self.root)
        asked = {"shards": shards, "dimension": dimension,
                 "metric": None if metric is None else int(metric), "hnsw_m": hnsw_m}
        if manifest is None:
            if shards is None or shards < 1:
                raise CollectionError("A new collection needs shards >= 1")
            manifest = Manifest(shards=shards, dimension=dimension or 512,
                                metric=asked["metric"] or 0, hnsw_m=hnsw_m or 16)
        else:
            for name, value in asked.items():
                if value is not None and value != getattr(manifest, name):
                    raise CollectionError(
                        f"Collection at {self.root} has {name} {getattr(manifest, name)}, "
                        f"not {value}")
        self.manifest = manifest
        self.transport = transport
        self._ingested: set[str] = set()
        transport.start([
            {"directory": str(shard_directory(self.root, s)), "shard": s,
             "shards": manifest.shards, "dimension": manifest.dimension,
             "metric": manifest.metric, "hnsw_m": manifest.hnsw_m,
             "ef_construction": ef_construction, "ef_search": ef_search,
             "max_elements": max_elements, "text_encoder": text_encoder,
             "image_encoder": image_encoder, "num_threads": threads_per_shard}
            for s in range(manifest.shards)])
        # Ids stored after the manifest's last write (it is written before
        # every add, so this is only a guard against a hand-edited file).
        largest = max(self._all("max_global_id"))
        if largest >= manifest.next_id:
            manifest.next_id = largest + 1
        manifest.save(self.root)

    @property
    def shards(self) -> int:
        return self.manifest.shards

    @property
    def dimension(self) -> int:
        return self.manifest.dimension

    # -- Plumbing.

    def _live_transport(self) -> Any:
        if self.transport is None:
            raise CollectionError("Collection is closed")
        return self.transport

    def _call(self, shard: int, method: str, *args: Any) -> Any:
        transport = self._live_transport()
        return raise_if_error(transport.gather([transport.submit(shard, method, *args)])[0])

    def _all(self, method: str, *args: Any) -> list:
        transport = self._live_transport()
        handles = [transport.submit(s, method, *args) for s in range(self.shards)]
        return [raise_if_error(r) for r in transport.gather(handles)]

    def _reserve(self, count: int) -> list[int]:
        """Takes `count` new ids and records the counter before they are used."""
        first = self.manifest.next_id
        self.manifest.next_id += count
        self.manifest.save(self.root)
        return list(range(first, first + count))

    def _add(self, ids: list[int], submit: Callable[[int, np.ndarray], Any]) -> list[int]:
        """Sends each shard its rows with `submit(shard, positions)`. When a
        shard fails, the rows the others stored are removed again and the
        first failing row is reported as "Failed at index " + row + ": " + message."""
        positions = route(ids, self.shards)
        busy = [s for s in range(self.shards) if len(positions[s])]
        replies = self.transport.gather([submit(s, positions[s]) for s in busy])
        failures = []
        stored = []
        for s, reply in zip(busy, replies):
            if reply[0] == "failed":
                failures.append((int(positions[s][reply[1]]), reply[2]))
            elif reply[0] == "ok":
                stored.append(s)
            else:
                failures.append((None, reply))
        if not failures:
            return ids
        for s in stored:
            self._call(s, "remove", [ids[p] for p in positions[s]])
        failures.sort(key=lambda f: (f[0] is None, f[0] or 0))
        row, message = failures[0]
        if row is None:
            raise_if_error(message)
        raise RuntimeError(f"Failed at index {row}: {message}")

    def _check_matrix(self, vectors: Any) -> np.ndarray:
        array = np.ascontiguousarray(vectors, dtype=np.float32)
        if array.ndim != 2:
            raise RuntimeError("Expected 2D array")
        return array

    def _records(self, metadata: Optional[Sequence[Any]], count: int, what: str) -> list:
        if metadata is None:
            return [None] * count
        if len(metadata) != count:
            raise ValueError(f"{what} and metadata arrays must have the same size")
        return [record_to_dict(m) for m in metadata]

    def _query(self, method: str, count: int, args: tuple, options: Any) -> list[list[Hit]]:
        import zuziz
        options = options if options is not None else zuziz.QueryOptions()
        values = record_to_dict(options)
        per_shard = self._all(method, *args, values)
        dedupe = bool(options.deduplicate_by_date and options.include_metadata)
        results = []
        for q in range(count):
            merged = merge_top_k((shard[q] for shard in per_shard), options.k, dedupe)
            results.append([Hit(i, d, s, None if m is None else metadata_from_dict(m))
                            for i, d, s, m in merged])
        return results

    # -- Adding.

    def add_vectors(self, vectors: Any, metadata: Optional[Sequence[Any]] = None) -> list[int]:
        """Stores each row of an n x dimension array with its `Metadata` (a
        default record when `metadata` is None) and returns the new global ids
        in row order. All or nothing: when a row fails, rows stored in other
        shards are removed again; the ids taken stay used."""
        array = self._check_matrix(vectors)
        if array.shape[1] != self.dimension:
            raise RuntimeError("Dimension mismatch")
        records = self._records(metadata, len(array), "Vectors")
        if len(array) == 0:
            return []
        ids = self._reserve(len(array))
        return self._add(ids, lambda s, p: self.transport.submit(
            s, "add_vectors", [ids[i] for i in p], array[p], [records[i] for i in p]))

    def _add_items(self, kind: str, items: Sequence[str], metadata: Sequence[Any],
                   what: str) -> list[int]:
        records = self._records(metadata, len(items), what)
        if len(items) == 0:
            return []
        ids = self._reserve(len(items))
        return self._add(ids, lambda s, p: self.transport.submit(
            s, "add_items", kind, [ids[i] for i in p], [items[i] for i in p],
            [records[i] for i in p]))

    def add_texts(self, texts: Sequence[str], metadata: Sequence[Any]) -> list[int]:
        """Embeds each text in its shard's worker (with that worker's text
        encoder) and stores it; ids and failures as `add_vectors`."""
        return self._add_items("text", list(texts), metadata, "Texts")

    def add_images(self, paths: Sequence[str], metadata: Sequence[Any]) -> list[int]:
        """As `add_texts`, for image files (paths as seen from the workers)."""
        return self._add_items("image", [os.fspath(p) for p in paths], metadata, "Paths")

    # -- Querying.

    def query_vectors(self, vectors: Any, options: Any = None) -> list[list[Hit]]:
        """For each row, the k nearest over all shards with the filters of
        `options` (a `QueryOptions`), as `Hit`s ascending by distance, ties
        by id. Every shard answers the whole batch in one call."""
        array = self._check_matrix(vectors)
        if array.shape[1] != self.dimension:
            raise RuntimeError("Query dimension mismatch")
        return self._query("query_vectors", len(array), (array,), options)

    def query_vector(self, vector: Any, options: Any = None) -> list[Hit]:
        return self.query_vectors(np.asarray(vector, dtype=np.float32)[None, :], options)[0]

    def query_texts(self, texts: Sequence[str], options: Any = None) -> list[list[Hit]]:
        """Each shard embeds the texts with its own encoder and answers."""
        return self._query("query_items", len(texts), ("text", list(texts)), options)

    def query_images(self, paths: Sequence[str], options: Any = None) -> list[list[Hit]]:
        paths = [os.fspath(p) for p in paths]
        return self._query("query_items", len(paths), ("image", paths), options)

    # -- Lookups and maintenance.

    def _one(self, vector_id: int, method: str) -> Any:
        """Asks the shard of `vector_id` (None for ids below 1)."""
        if vector_id < 1:
            return None
        return self._call(shard_of(vector_id, self.shards), method, vector_id)

    def get_vector(self, vector_id: int) -> Optional[np.ndarray]:
        return self._one(vector_id, "get_vector")

    def get_metadata(self, vector_id: int) -> Optional[Any]:
        values = self._one(vector_id, "get_metadata")
        return None if values is None else metadata_from_dict(values)

    def remove(self, vector_id: int) -> None:
        """Removes one vector; raises RuntimeError("Vector ID not found") when
        no shard holds it."""
        if vector_id < 1 or self._call(shard_of(vector_id, self.shards), "remove", [vector_id]):
            raise RuntimeError("Vector ID not found")

    def sync(self) -> None:
        """Writes every shard (its global ids, then its database) and the manifest."""
        self.manifest.save(self.root)
        self._all("sync")

    def __len__(self) -> int:
        return sum(self._all("size"))

    def stats(self) -> CollectionStats:
        per_shard = self._all("stats")
        return CollectionStats(
            total_vectors=sum(s["total_vectors"] for s in per_shard),
            dimension=self.dimension,
            memory_usage_bytes=sum(s["memory_usage_bytes"] for s in per_shard),
            index_size_bytes=sum(s["index_size_bytes"] for s in per_shard),
            index_type=per_shard[0]["index_type"],
            shard_vectors=tuple(s["total_vectors"] for s in per_shard))

    # -- Ingest.

    def ingest(self, tree: os.PathLike | str, *, include_journals: bool = True,
               include_charts: bool = True, include_reports: bool = True,
               incremental: bool = True, since_date: Optional[str] = None,
               progress: Optional[Callable[[int, int, str], None]] = None,
               chunk_size: int = 8) -> IngestSummary:
        """Ingests an output tree as `RodadoZezeda.ingest` does, spreading its
        files over the shards: each file gets a global id and goes, in chunks
        of `chunk_size`, to that id's shard. `progress(done, total, path)` is
        called once per file, for the whole run, as the chunks finish.
        `incremental` skips files this object has already ingested."""
        files = discover_files(tree, include_journals, include_charts, include_reports,
                               since_date)
        summary = IngestSummary()
        todo = []
        for path in files:
            if incremental and path in self._ingested:
                summary.skipped += 1
            else:
                todo.append(path)
        total = len(files)
        done = summary.skipped
        outcomes: list[Optional[tuple]] = [None] * len(todo)
        if todo:
            ids = self._reserve(len(todo))
            positions = route(ids, self.shards)
            chunks = []
            for s in range(self.shards):
                for start in range(0, len(positions[s]), chunk_size):
                    chunk = positions[s][start:start + chunk_size]
                    items = [(ids[p], todo[p], ingest_operation(os.path.basename(todo[p])))
                             for p in chunk]
                    chunks.append((chunk, self.transport.submit(s, "ingest_files", items)))
            for index, reply in self.transport.as_completed([h for _, h in chunks]):
                chunk = chunks[index][0]
                for p, outcome in zip(chunk, raise_if_error(reply)):
                    outcomes[p] = outcome
                    done += 1
                    if progress is not None:
                        progress(done, total, todo[p])
        for path, (ok, value) in zip(todo, outcomes):
            if ok:
                self._ingested.add(path)
                field = {"journal": "journals_added", "chart": "charts_added",
                         "report": "reports_added"}[value]
                setattr(summary, field, getattr(summary, field) + 1)
            else:
                summary.errors += 1
                summary.error_messages.append(f"{path}: {value}")
        return summary

    def close(self) -> None:
        """Syncs every shard and stops them; the collection is unusable after."""
        if self.transport is None:
            return
        self.manifest.save(self.root)
        try:
            self._all("close")
        finally:
            self.transport.stop()
            self.transport = None

    def __enter__(self) -> "Collection":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
