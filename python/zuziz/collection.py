"""`Collection`: a database split into shards by id, behind a transport that
carries calls to the shards' workers. `LocalTransport` keeps the workers in
the calling process; `zuziz.cluster` makes them Ray actors. The ids, files and
merge it relies on are described in `zuziz.sharding`.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Callable, Iterator, Optional, Sequence

import numpy as np

from .shard_worker import ShardWorker
from .sharding import (CollectionError, CollectionStats, Hit, IngestSummary, Manifest,
                       ingest_operation, merge_top_k, metadata_from_dict, raise_if_error,
                       record_to_dict, route, shard_directory, shard_of)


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
             "dimension": manifest.dimension,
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
        import zuziz
        error = zuziz.BatchError(f"Failed at index {row}: {message}")
        error.row, error.reason = row, message
        raise error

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

    def add_vector(self, vector: Any, metadata: Optional[Any] = None) -> int:
        """`add_vectors` of one row; returns its global id."""
        row = np.asarray(vector, dtype=np.float32)
        if row.ndim != 1:
            raise RuntimeError("Expected 1D array")
        return self.add_vectors(row[None, :], None if metadata is None else [metadata])[0]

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
        called once per file, for the whole run: first for the skipped files,
        then as the chunks finish.
        `incremental` skips files this object has already ingested."""
        import zuziz
        config = zuziz.IngestConfig()
        config.vovedu_output = tree
        config.include_journals = include_journals
        config.include_charts = include_charts
        config.include_reports = include_reports
        config.since_date = since_date
        files = zuziz.discover_files(config)
        summary = IngestSummary()
        todo = []
        total = len(files)
        done = 0
        for path in files:
            if incremental and path in self._ingested:
                summary.skipped += 1
                done += 1
                if progress is not None:
                    progress(done, total, path)
            else:
                todo.append(path)
        outcomes: list[Optional[tuple]] = [None] * len(todo)
        if todo:
            ids = self._reserve(len(todo))
            positions = route(ids, self.shards)
            chunks = []
            for s in range(self.shards):
                for start in range(0, len(positions[s]), chunk_size):
                    chunk = positions[s][start:start + chunk_size]
                    items = [(ids[p], todo[p], ingest_operation(todo[p]))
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
