"""The worker that owns one shard directory of a collection: its database and
the pairing of the collection's global ids with the database's own ids. Every
call answers with a reply (`zuziz.sharding.raise_if_error` reads one), so a
worker can live in another process, as a Ray actor does in `zuziz.cluster`.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Callable, Iterable, Optional, Sequence

import numpy as np

from ._front_door import HNSW_QUANTIZATION
from .sharding import (ID_MAP_NAME, CollectionError, IdMap, error_reply, metadata_from_dict,
                       options_from_dict, record_to_dict, sort_hits, write_atomically)


class ShardWorker:
    """Owns one shard directory: its database and its global-id map.

    Every public method returns a reply, ``("ok", value)`` or ``("error",
    kind, message)``, so that exceptions cross a process boundary with their
    exact text. Calls of one worker must not run concurrently (a Ray actor
    runs them one at a time).
    """

    def __init__(self, directory: str, shard: int, dimension: int, metric: int,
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
        config.hnsw_quantization = HNSW_QUANTIZATION
        self.db = zuziz.VectorDatabase(config)
        self.db.init()
        map_path = self.directory / ID_MAP_NAME
        self.ids = IdMap.from_bytes(map_path.read_bytes()) if map_path.exists() else IdMap()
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
        nothing and raises `zuziz.BatchError` (or RuntimeError)."""
        return list(self.db.add_vectors(vectors, records, num_threads=self.num_threads))

    def _query_rows(self, vectors: np.ndarray, options: Any) -> list[list]:
        return list(self.db.query_vectors(vectors, options, num_threads=self.num_threads))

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
            import zuziz
            metadata = [metadata_from_dict(r or {}) for r in records]
            try:
                local_ids = self._add_rows(np.ascontiguousarray(vectors, dtype=np.float32),
                                           metadata)
            except zuziz.BatchError as e:
                return ("failed", e.row, e.reason)
            except RuntimeError as e:
                return ("failed", 0, str(e))
            for global_id, local_id in zip(global_ids, local_ids):
                self.ids.add(int(global_id), int(local_id))
            return ("ok", None)
        except Exception as e:
            return error_reply(e)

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
            return error_reply(e)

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
            return error_reply(e)

    def sync(self) -> tuple:
        try:
            write_atomically(self.directory / ID_MAP_NAME, self.ids.to_bytes())
            self.db.sync()
            return ("ok", None)
        except Exception as e:
            return error_reply(e)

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
            return error_reply(e)

    # -- Reads.

    def query_vectors(self, vectors: np.ndarray, options: dict) -> tuple:
        try:
            results = self._query_rows(np.ascontiguousarray(vectors, dtype=np.float32),
                                       options_from_dict(options))
            return ("ok", [self._hits(r) for r in results])
        except Exception as e:
            return error_reply(e)

    def query_items(self, kind: str, items: Sequence[str], options: dict) -> tuple:
        try:
            query = self.db.query_text if kind == "text" else self.db.query_image
            opts = options_from_dict(options)
            return ("ok", [self._hits(query(item, opts)) for item in items])
        except Exception as e:
            return error_reply(e)

    def get_vector(self, global_id: int) -> tuple:
        try:
            local = self.ids.local(global_id)
            return ("ok", None if local is None else self.db.get_vector(local))
        except Exception as e:
            return error_reply(e)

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
            return error_reply(e)

    def size(self) -> tuple:
        try:
            return ("ok", len(self.db))
        except Exception as e:
            return error_reply(e)

    def stats(self) -> tuple:
        try:
            return ("ok", record_to_dict(self.db.stats()))
        except Exception as e:
            return error_reply(e)

    def max_global_id(self) -> tuple:
        pairs = self.ids.pairs()
        return ("ok", int(pairs[:, 0].max()) if len(pairs) else 0)

    def close(self) -> tuple:
        """Syncs and closes the database, which lets its directory go at once."""
        reply = self.sync()
        db, self.db = self.db, None
        try:
            db.close()
        except Exception as e:
            return reply if reply[0] != "ok" else error_reply(e)
        return reply
