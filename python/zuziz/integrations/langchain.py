"""`ZuzizVectorStore`: a LangChain vector store over a zuziz database directory.

The store converts between LangChain and zuziz; the search itself is the
database's. The directory holds an ordinary zuziz database (its vectors,
made when the first texts arrive, with the embedding's dimension and the
store's metric) and ``langchain.sqlite3`` beside it: one row per document
with its string id, the id of its vector in the database, its text and its
metadata as JSON (``doc/langchain_store.md``).

Writes are ordered so that a crash never shows a document without its text:
vectors are added to the database first and the rows that name them are
committed after; rows are deleted before their vectors. A vector that no row
names (its rows were never committed, or were replaced or deleted just
before a crash) is never returned, and it is removed when the store is opened
again.

Install LangChain's core with ``pip install "zuziz[langchain]"``; ``import
zuziz`` never loads it. One store object may be used from several threads
(LangChain's async methods run the sync ones on threads); one directory is
opened by one store at a time.
"""

from __future__ import annotations

import contextlib
import json
import sqlite3
import threading
import uuid
import weakref
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
from langchain_core.documents import BaseDocumentTransformer, Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores import VectorStore
from langchain_core.vectorstores.utils import maximal_marginal_relevance

import zuziz

__all__ = ["ZuzizVectorStore", "PassageSplitter", "STORE_FILE"]

STORE_FILE = "langchain.sqlite3"
_FORMAT_VERSION = 1
_METRICS = {"cosine": zuziz.Cosine, "l2": zuziz.L2, "dot_product": zuziz.DotProduct}
# Every vector of the store carries this kind in its database record, so that
# opening can list the store's vectors and find those that no row names.
_RECORD_TYPE = zuziz.Unknown
# Width the index searches with when a query asks for fewer hits.
_MIN_EF_SEARCH = 50
# Ids per SQL statement, well under SQLite's limit on bound parameters.
_SQL_CHUNK = 500

_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS store (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS documents ("
    " id TEXT PRIMARY KEY,"
    " vector_id INTEGER NOT NULL UNIQUE,"
    " page_content TEXT NOT NULL,"
    " metadata TEXT NOT NULL)",
)

Filter = Mapping[str, Any] | Callable[[Document], bool]


class ZuzizVectorStore(VectorStore):
    """A LangChain `VectorStore` whose documents live in a zuziz database directory.

    `path` is the store's directory: new or empty when the store is created
    (`create=True`), else one made by this class. `metric` is "cosine",
    "l2" or "dot_product" (or a `zuziz.DistanceMetric`); an existing store
    keeps the metric it was made with and refuses another.

    Documents have string ids; adding an id that the store holds replaces its
    document. Metadata is any JSON object. Searches take ``filter``: a dict
    whose every key must be in a document's metadata with an equal JSON value
    (``{"kind": "report", "year": 2025}``), or a callable that takes a
    `Document` and returns True to keep it. A filtered search asks the
    database for more hits until `k` documents pass or every vector was seen.

    Scores of `similarity_search_with_score` follow the metric: the cosine
    similarity for "cosine", the Euclidean distance for "l2" (smaller is
    nearer) and the inner product for "dot_product".
    """

    def __init__(self, path: str | Path, embedding: Embeddings, *,
                 metric: str | zuziz.DistanceMetric = "cosine", create: bool = True) -> None:
        self._path = Path(path)
        self._embedding = embedding
        self._metric = _metric_of(metric)
        self._lock = threading.RLock()
        self._db: zuziz.VectorDatabase | None = None
        store_file = self._path / STORE_FILE
        self._conn: sqlite3.Connection | None = None
        if not store_file.is_file():
            if not create:
                raise FileNotFoundError(f"{self._path}: no LangChain store here")
            if self._path.exists() and (not self._path.is_dir() or any(self._path.iterdir())):
                raise ValueError(f"{self._path}: not a LangChain store and not empty; "
                                 "give a new or empty directory")
            self._path.mkdir(parents=True, exist_ok=True)
        # timeout=0: a store that is open elsewhere is refused at once, not waited for.
        self._conn = sqlite3.connect(store_file, isolation_level=None, check_same_thread=False,
                                     timeout=0)
        # A connection is in a reference cycle with its statement cache, so only the
        # garbage collector would free it, and its lock on the file, after the store has
        # gone; this closes it when the last reference to the store goes.
        self._release = weakref.finalize(self, self._conn.close)
        try:
            self._open_table()
            if (self._path / "config.json").is_file():
                self._db = zuziz.open_database(str(self._path))
                self._remove_unnamed_vectors()
        except BaseException as error:
            self._release()
            self._conn = None
            self._db = None
            if isinstance(error, sqlite3.DatabaseError) and not isinstance(
                    error, sqlite3.OperationalError):
                raise self._damaged(str(error)) from error
            raise

    # -- LangChain interface.

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    def add_texts(self, texts: Iterable[str], metadatas: list[dict] | None = None, *,
                  ids: list[str | None] | None = None, **kwargs: Any) -> list[str]:
        """Embeds and stores the texts; returns their ids (a new UUID where an
        id is missing). An id the store holds is replaced. On any error
        (a length mismatch, metadata that is not JSON, an embedding of the
        wrong dimension or with NaN) nothing is stored."""
        texts = list(texts)
        for i, text in enumerate(texts):
            if not isinstance(text, str):
                raise TypeError(f"text {i} must be a str, not {type(text).__name__}")
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"{len(metadatas)} metadatas for {len(texts)} texts")
        if ids is not None and len(ids) != len(texts):
            raise ValueError(f"{len(ids)} ids for {len(texts)} texts")
        ids = [_id_of(i, doc_id) for i, doc_id in enumerate(ids or [None] * len(texts))]
        encoded = [_encode_metadata(i, m) for i, m in enumerate(metadatas or [None] * len(texts))]
        if not texts:
            return []
        vectors = self._embedding.embed_documents(texts)
        with self._lock:
            self._check_open()
            matrix = self._check_vectors(vectors, len(texts))
            db = self._database(matrix.shape[1])
            records = [_record()] * len(texts)
            vector_ids = list(db.add_vectors(matrix, records))  # all rows or none
            try:
                with self._transaction():
                    replaced = self._write_rows(ids, vector_ids, texts, encoded)
            except BaseException:
                self._remove_vectors(vector_ids)
                raise
            self._remove_vectors(replaced)
        return ids

    def delete(self, ids: Sequence[str] | None = None, **kwargs: Any) -> bool:
        """Deletes the documents of these ids (unknown ids are skipped); with
        None, every document. Returns True."""
        if isinstance(ids, str):
            raise TypeError("ids must be a list of ids, not one str")
        with self._lock:
            self._check_open()
            with self._transaction():
                if ids is None:
                    vector_ids = [v for (v,) in self._conn.execute("SELECT vector_id FROM documents")]
                    self._conn.execute("DELETE FROM documents")
                else:
                    vector_ids = [vid for vid, *_ in self._rows_by("id", list(ids)).values()]
                    for chunk in _chunks(list(ids)):
                        self._conn.execute(
                            f"DELETE FROM documents WHERE id IN ({_marks(chunk)})", chunk)
            self._remove_vectors(vector_ids)
        return True

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The documents of these ids in the order given; unknown ids are skipped."""
        with self._lock:
            self._check_open()
            rows = self._rows_by("id", list(ids))
        return [_document(doc_id, *rows[doc_id][1:]) for doc_id in ids if doc_id in rows]

    def similarity_search(self, query: str, k: int = 4, filter: Filter | None = None,
                          **kwargs: Any) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter=filter)]

    def similarity_search_with_score(self, query: str, k: int = 4, filter: Filter | None = None,
                                     **kwargs: Any) -> list[tuple[Document, float]]:
        """The k nearest documents with their scores (see the class docs)."""
        return self.similarity_search_with_score_by_vector(
            self._embedding.embed_query(query), k, filter=filter)

    def similarity_search_by_vector(self, embedding: list[float], k: int = 4,
                                    filter: Filter | None = None, **kwargs: Any) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score_by_vector(
            embedding, k, filter=filter)]

    def similarity_search_with_score_by_vector(
            self, embedding: list[float], k: int = 4, filter: Filter | None = None,
            **kwargs: Any) -> list[tuple[Document, float]]:
        with self._lock:
            return [(doc, score) for doc, score, _ in self._search(embedding, k, filter)]

    def max_marginal_relevance_search(self, query: str, k: int = 4, fetch_k: int = 20,
                                      lambda_mult: float = 0.5, filter: Filter | None = None,
                                      **kwargs: Any) -> list[Document]:
        return self.max_marginal_relevance_search_by_vector(
            self._embedding.embed_query(query), k, fetch_k, lambda_mult, filter=filter)

    def max_marginal_relevance_search_by_vector(
            self, embedding: list[float], k: int = 4, fetch_k: int = 20,
            lambda_mult: float = 0.5, filter: Filter | None = None,
            **kwargs: Any) -> list[Document]:
        """k documents chosen by maximal marginal relevance among the fetch_k
        nearest that pass the filter, measured on their stored vectors."""
        with self._lock:
            hits = self._search(embedding, fetch_k, filter)
            vectors = [self._db.get_vector(vector_id) for _, _, vector_id in hits]
        chosen = maximal_marginal_relevance(np.asarray(embedding, dtype=np.float32), vectors,
                                            lambda_mult=lambda_mult, k=k)
        return [hits[i][0] for i in chosen]

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        if self._metric == zuziz.L2:
            return self._euclidean_relevance_score_fn
        if self._metric == zuziz.DotProduct:
            return self._max_inner_product_relevance_score_fn
        return lambda similarity: similarity  # 1 - cosine distance

    @classmethod
    def from_texts(cls, texts: list[str], embedding: Embeddings,
                   metadatas: list[dict] | None = None, *, ids: list[str] | None = None,
                   path: str | Path | None = None, metric: str | zuziz.DistanceMetric = "cosine",
                   create: bool = True, **kwargs: Any) -> ZuzizVectorStore:
        """A store at `path` (a keyword argument) holding these texts."""
        if path is None:
            raise TypeError("from_texts needs path=, the directory of the store")
        store = cls(path, embedding, metric=metric, create=create)
        try:
            store.add_texts(texts, metadatas, ids=ids)
        except BaseException:
            store.close()
            raise
        return store

    # -- Lifetime.

    def close(self) -> None:
        """Writes the database to disk and releases the directory; the store
        cannot be used afterwards. Closing twice does nothing."""
        with self._lock:
            if self._conn is None:
                return
            try:
                if self._db is not None:
                    self._db.sync()  # a failure still leaves every change in the database's log
            finally:
                self._db = None  # the database object is destroyed here, its lock released
                self._release()
                self._conn = None

    def __enter__(self) -> ZuzizVectorStore:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- Opening (called with the store lock held or before the store is shared).

    def _open_table(self) -> None:
        # The connection keeps the file locked until it closes: one store per
        # directory, as the database allows one writer per directory.
        self._conn.execute("PRAGMA locking_mode = EXCLUSIVE")
        try:
            self._conn.execute("BEGIN EXCLUSIVE")
        except sqlite3.OperationalError as error:
            if "locked" not in str(error):
                raise
            raise RuntimeError(f"LangChain store is already in use: {self._path}; close the "
                               "other store first (its close(), or open it in a with block)"
                               ) from error
        self._conn.execute("ROLLBACK")
        version = self._conn.execute("PRAGMA user_version").fetchone()[0]
        if version not in (0, _FORMAT_VERSION):
            raise ValueError(f"{self._path / STORE_FILE}: format {version}, "
                             f"this zuziz reads format {_FORMAT_VERSION}")
        tables = {name for (name,) in self._conn.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}
        if version == _FORMAT_VERSION and not {"store", "documents"} <= tables:
            raise self._damaged("its tables are missing")
        if version == 0 and any(p.name != STORE_FILE and not p.name.startswith(STORE_FILE + "-")
                                for p in self._path.iterdir()):
            # Made before anything else in the directory, a store that was never
            # finished holds nothing; beside a database, the file lost its content.
            raise self._damaged("it is empty, or holds no store, beside a database")
        with self._transaction():
            for statement in _SCHEMA:
                self._conn.execute(statement)
            self._conn.execute(f"PRAGMA user_version = {_FORMAT_VERSION}")
            self._conn.execute("INSERT OR IGNORE INTO store (key, value) VALUES ('metric', ?)",
                               (_metric_name(self._metric),))
            stored = self._conn.execute("SELECT value FROM store WHERE key = 'metric'").fetchone()[0]
        if stored != _metric_name(self._metric):
            raise ValueError(f"{self._path}: the store measures with metric {stored!r}, "
                             f"not {_metric_name(self._metric)!r}")

    def _damaged(self, reason: str) -> RuntimeError:
        return RuntimeError(
            f"{self._path / STORE_FILE}: the LangChain store is damaged ({reason}); nothing "
            "was changed. Restore the file from a backup, or move the directory away and add "
            "the documents to a new store")

    def _remove_unnamed_vectors(self) -> None:
        named = {v for (v,) in self._conn.execute("SELECT vector_id FROM documents")}
        self._remove_vectors([r.id for r in self._db.find_by_type(_RECORD_TYPE) if r.id not in named])

    def _database(self, dimension: int) -> zuziz.VectorDatabase:
        """The database, made with this dimension when the store has none yet."""
        if self._db is None:
            config = zuziz.DatabaseConfig()
            config.path = self._path
            config.dimension = dimension
            config.metric = self._metric
            db = zuziz.VectorDatabase(config)
            db.init()
            self._db = db
        return self._db

    # -- Rows.

    @contextlib.contextmanager
    def _transaction(self) -> Iterator[None]:
        self._conn.execute("BEGIN IMMEDIATE")
        try:
            yield
        except BaseException:
            self._conn.execute("ROLLBACK")
            raise
        self._conn.execute("COMMIT")

    def _write_rows(self, ids: list[str], vector_ids: list[int], texts: list[str],
                    metadatas: list[str]) -> list[int]:
        """Upserts one row per document; returns the vector ids that the
        replaced rows named (also those of an id given twice in one call)."""
        replaced = []
        for doc_id, vector_id, text, metadata in zip(ids, vector_ids, texts, metadatas):
            old = self._conn.execute("SELECT vector_id FROM documents WHERE id = ?",
                                     (doc_id,)).fetchone()
            if old is not None:
                replaced.append(old[0])
            self._conn.execute(
                "INSERT INTO documents (id, vector_id, page_content, metadata) VALUES (?, ?, ?, ?)"
                " ON CONFLICT(id) DO UPDATE SET vector_id = excluded.vector_id,"
                " page_content = excluded.page_content, metadata = excluded.metadata",
                (doc_id, vector_id, text, metadata))
        return replaced

    def _rows_by(self, column: str, keys: list) -> dict:
        """Rows whose `column` ("id" or "vector_id") is among keys, by that
        column: {key: (vector_id or id, page_content, metadata JSON)}."""
        other = "vector_id" if column == "id" else "id"
        rows = {}
        for chunk in _chunks(list(dict.fromkeys(keys))):
            rows.update((key, (value, content, metadata)) for key, value, content, metadata in
                        self._conn.execute(
                            f"SELECT {column}, {other}, page_content, metadata FROM documents"
                            f" WHERE {column} IN ({_marks(chunk)})", chunk))
        return rows

    def _remove_vectors(self, vector_ids: list[int]) -> None:
        for vector_id in vector_ids:
            with contextlib.suppress(RuntimeError):  # already gone
                self._db.remove(vector_id)

    def _check_open(self) -> None:
        if self._conn is None:
            raise ValueError("the store is closed")

    # -- Search (called with the store lock held).

    def _search(self, embedding: Sequence[float], k: int,
                filter: Filter | None) -> list[tuple[Document, float, int]]:
        """Up to k (document, score, vector id) passing the filter, nearest first.
        Hits whose vector no row names are skipped; the database is asked
        again for four times as many until k pass or it has no more."""
        self._check_open()
        keep = _filter_of(filter)
        if self._db is None or k <= 0:
            return []
        query = self._check_query(embedding)
        size = len(self._db)
        fetch = min(size, k if keep is None else 4 * k)
        while True:
            options = zuziz.QueryOptions()
            options.k = fetch
            options.ef_search = max(fetch, _MIN_EF_SEARCH)
            options.include_metadata = False
            hits = self._db.query_vector(query, options)
            rows = self._rows_by("vector_id", [hit.id for hit in hits])
            found = []
            for hit in hits:
                if hit.id not in rows:
                    continue
                doc_id, content, metadata = rows[hit.id]
                doc = _document(doc_id, content, metadata)
                if keep is None or keep(doc):
                    found.append((doc, self._score(hit.distance), hit.id))
                    if len(found) == k:
                        return found
            if fetch >= size:
                return found
            fetch = min(size, 4 * fetch)

    def _score(self, distance: float) -> float:
        if self._metric == zuziz.L2:
            return distance
        if self._metric == zuziz.DotProduct:
            return -distance
        return 1.0 - distance

    # -- Input checks.

    def _dimension(self) -> int | None:
        return None if self._db is None else self._db.config().dimension

    def _check_vectors(self, vectors: Any, count: int) -> np.ndarray:
        """The embedding's output as a (count, d) float32 matrix, or ValueError."""
        try:
            with np.errstate(over="ignore"):  # a float beyond float32 becomes inf, refused below
                matrix = np.asarray(vectors, dtype=np.float32)
        except (TypeError, ValueError) as error:
            raise ValueError(f"the embedding returned vectors of unequal lengths "
                             f"or that are not numbers: {error}") from error
        if matrix.ndim != 2 or matrix.shape[0] != count or matrix.shape[1] == 0:
            raise ValueError(f"the embedding returned shape {matrix.shape} for {count} texts")
        self._check_dimension(matrix.shape[1], "the embedding of the texts")
        for i, row in enumerate(matrix):
            if not np.isfinite(row).all():
                raise ValueError(f"the embedding of text {i} holds NaN or infinite values")
        return matrix

    def _check_query(self, embedding: Sequence[float]) -> np.ndarray:
        query = np.asarray(embedding, dtype=np.float32)
        if query.ndim != 1:
            raise ValueError(f"a query embedding must be one vector, not shape {query.shape}")
        self._check_dimension(query.shape[0], "the query embedding")
        if not np.isfinite(query).all():
            raise ValueError("the query embedding holds NaN or infinite values")
        return query

    def _check_dimension(self, dimension: int, what: str) -> None:
        expected = self._dimension()
        if expected is not None and dimension != expected:
            raise ValueError(f"{what} has {dimension} floats, but the store at {self._path} "
                             f"holds vectors of {expected}")


def _metric_of(metric: str | zuziz.DistanceMetric) -> zuziz.DistanceMetric:
    if isinstance(metric, zuziz.DistanceMetric) and metric in _METRICS.values():
        return metric
    if isinstance(metric, str) and metric in _METRICS:
        return _METRICS[metric]
    raise ValueError(f"metric must be one of {', '.join(map(repr, _METRICS))}, not {metric!r}")


def _metric_name(metric: zuziz.DistanceMetric) -> str:
    return next(name for name, value in _METRICS.items() if value == metric)


def _id_of(position: int, doc_id: Any) -> str:
    if doc_id is None or doc_id == "":
        return str(uuid.uuid4())
    if not isinstance(doc_id, str):
        raise TypeError(f"id {position} must be a str, not {type(doc_id).__name__}")
    return doc_id


def _encode_metadata(position: int, metadata: Any) -> str:
    if metadata is None:
        metadata = {}
    if not isinstance(metadata, Mapping):
        raise TypeError(f"metadata {position} must be a dict, not {type(metadata).__name__}")
    try:
        return json.dumps(dict(metadata), allow_nan=False)
    except (TypeError, ValueError) as error:
        raise type(error)(f"metadata {position} cannot be stored as JSON: {error}") from error


def _record() -> zuziz.Metadata:
    record = zuziz.Metadata()
    record.type = _RECORD_TYPE
    return record


def _document(doc_id: str, content: str, metadata: str) -> Document:
    return Document(id=doc_id, page_content=content, metadata=json.loads(metadata))


def _filter_of(filter: Filter | None) -> Callable[[Document], bool] | None:
    if filter is None:
        return None
    if isinstance(filter, Mapping):
        wanted = list(filter.items())
        return lambda doc: all(key in doc.metadata and _same_json(doc.metadata[key], value)
                               for key, value in wanted)
    if callable(filter):
        return filter
    raise TypeError("filter must be a dict of metadata values or a callable taking a Document")


def _same_json(a: Any, b: Any) -> bool:
    """Equality of JSON values: true and 1 differ, a tuple equals a list."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_same_json(x, y) for x, y in zip(a, b))
    if isinstance(a, Mapping) and isinstance(b, Mapping):
        return a.keys() == b.keys() and all(_same_json(a[key], b[key]) for key in a)
    return a == b


def _chunks(items: list) -> Iterator[list]:
    for start in range(0, len(items), _SQL_CHUNK):
        yield items[start:start + _SQL_CHUNK]


def _marks(chunk: list) -> str:
    return ", ".join("?" * len(chunk))


class PassageSplitter(BaseDocumentTransformer):
    """Cuts documents into the passages `zuziz ingest` stores, so that a store of them
    finds a fact wherever it sits in its file, as the command line does.

    The cutting is the ingest's own (`zuziz.split_passages` with
    `zuziz.cli.passage_config(text_encoder)`): 200-word windows overlapping by 50,
    each within the word pieces of `text_encoder` when it counts them (MiniLM does),
    so that the encoder reads every passage whole. `config`, an `IngestConfig`,
    replaces that cutting. Each passage keeps its document's metadata, with
    ``"passage"``: its number in the document.
    """

    def __init__(self, text_encoder: Any = None, *, config: zuziz.IngestConfig | None = None
                 ) -> None:
        from zuziz import cli  # the command line's cutting, shared with the ingest

        self._config = config if config is not None else cli.passage_config(text_encoder)

    def split_text(self, text: str) -> list[str]:
        """The passages of one text, in order."""
        return zuziz.split_passages(text, self._config)

    def split_documents(self, documents: Iterable[Document]) -> list[Document]:
        """The passages of every document, in order, each with its document's metadata."""
        out = []
        for document in documents:
            for number, text in enumerate(self.split_text(document.page_content)):
                out.append(Document(page_content=text,
                                    metadata={**document.metadata, "passage": number}))
        return out

    def transform_documents(self, documents: Sequence[Document], **kwargs: Any
                            ) -> Sequence[Document]:
        return self.split_documents(documents)
