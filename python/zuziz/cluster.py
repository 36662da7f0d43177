"""A sharded collection whose shards are Ray actors.

    import ray, zuziz.cluster
    ray.init()
    with zuziz.cluster.ShardedDatabase("/data/coll", shards=4, dimension=512) as coll:
        ids = coll.add_vectors(matrix, records)
        hits = coll.query_vectors(queries, options)

Each shard is one Ray actor owning one ordinary database directory,
``root/shard-00000`` and so on, on the node where the actor runs (so `root`
must be a path every node can write, local or shared). The routing, the id
bookkeeping and the merge are `zuziz.sharding`; this module only starts the
actors and carries calls to them. Needs the optional extra: ``pip install
zuziz[ray]``; ``import zuziz`` itself never imports Ray.
"""

from __future__ import annotations

import os
import warnings
from typing import Any, Callable, Iterator, Optional

try:
    import ray
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError("zuziz.cluster needs Ray: pip install zuziz[ray]") from e

from .collection import Collection
from .shard_worker import ShardWorker
from .sharding import CollectionError, Hit, IngestSummary

__all__ = ["ShardedDatabase", "RayTransport", "Hit", "IngestSummary", "CollectionError"]


class RayTransport:
    """One Ray actor per shard. Each actor runs its calls one at a time, in
    the order they were submitted; calls to different actors run in parallel.

    `actor_options` are passed to ``.options()`` of every actor; by default an
    actor reserves one CPU and actors are spread over the nodes.
    """

    def __init__(self, actor_options: Optional[dict] = None):
        self.actor_options = {"num_cpus": 1, "scheduling_strategy": "SPREAD",
                              **(actor_options or {})}
        self.actors: list = []

    def start(self, worker_args: list[dict]) -> None:
        if not ray.is_initialized():
            ray.init()
        needed = len(worker_args) * self.actor_options.get("num_cpus", 1)
        available = ray.cluster_resources().get("CPU", 0)
        if needed > available:
            # Ray would keep the extra actors pending until the cluster grows.
            warnings.warn(f"{len(worker_args)} shard actors need {needed} CPUs and the cluster "
                          f"has {available}; actors wait until it grows (or pass "
                          f"actor_options={{'num_cpus': ...}})", RuntimeWarning, stacklevel=3)
        actor = ray.remote(ShardWorker).options(**self.actor_options)
        self.actors = [actor.remote(**args) for args in worker_args]

    def submit(self, shard: int, method: str, *args: Any) -> Any:
        return getattr(self.actors[shard], method).remote(*args)

    @staticmethod
    def _get(handles: Any) -> Any:
        try:
            return ray.get(handles)
        except ray.exceptions.RayActorError as e:
            raise CollectionError(f"A shard worker is gone: {e}") from None

    def gather(self, handles: list) -> list:
        return self._get(list(handles))

    def as_completed(self, handles: list) -> Iterator[tuple[int, Any]]:
        position = {handle: i for i, handle in enumerate(handles)}
        pending = list(handles)
        while pending:
            ready, pending = ray.wait(pending, num_returns=1)
            for handle in ready:
                yield position[handle], self._get(handle)

    def stop(self) -> None:
        for actor in self.actors:
            ray.kill(actor)
        self.actors = []


class ShardedDatabase(Collection):
    """A collection of `shards` databases under `root`, each owned by a Ray
    actor. Ids are global (``zuziz.sharding`` documents the routing);
    results are `Hit`s carrying global ids.

    Arguments after `shards`: `dimension` (512 for a new collection), `metric`
    (a `DistanceMetric`, Cosine by default), `hnsw_m`, `ef_construction`,
    `ef_search`, `max_elements` (per shard), `text_encoder` and
    `image_encoder` (picklable factories: each actor calls one to build its
    own encoder), and `actor_options` (see `RayTransport`). Call `sync()` or
    `close()` (or use ``with``) to write the shards; actors stopped without it
    lose what they added since their last sync, as a database does.
    """

    def __init__(self, root: os.PathLike | str, shards: Optional[int] = None,
                 dimension: Optional[int] = None, metric: Any = None, *,
                 hnsw_m: Optional[int] = None, ef_construction: int = 200, ef_search: int = 50,
                 max_elements: int = 1_000_000, text_encoder: Optional[Callable] = None,
                 image_encoder: Optional[Callable] = None,
                 actor_options: Optional[dict] = None):
        # Paths go to other processes (and nodes), so they are made absolute.
        super().__init__(os.path.abspath(root), RayTransport(actor_options), shards=shards,
                         dimension=dimension, metric=metric, hnsw_m=hnsw_m,
                         ef_construction=ef_construction, ef_search=ef_search,
                         max_elements=max_elements, text_encoder=text_encoder,
                         image_encoder=image_encoder)

    def ingest(self, tree: os.PathLike | str, **settings: Any) -> IngestSummary:
        return super().ingest(os.path.abspath(tree), **settings)

    ingest.__doc__ = Collection.ingest.__doc__
