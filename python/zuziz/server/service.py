"""The library side of `zuziz serve`: one open database, its lexical index and the tree's ingest.

Nothing here knows HTTP. Every method takes and returns plain Python values
(dicts ready for JSON) and raises `RequestError` with a status and a message
for a request the caller can correct. Reads run on many threads at once;
writes to the database are serialised by the database itself, and changes to
the lexical index by `lexical_lock`.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import gc
import math
import re
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Sequence

import numpy as np

import zuziz
from zuziz import cli

MODES = ("hybrid", "vector", "lexical")
IMAGE_TYPES = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg",
               ".gif": "image/gif", ".webp": "image/webp"}
FIGURES = ("gold_price", "silver_price", "gsr", "dxy", "vix", "yield_10y")
# What a search answers: documents (ranked by their best passage, with that passage as
# the snippet) or the stored records themselves.
RESULTS = ("documents", "records")
# The passage store's file in the database directory: a database that has it stores
# documents as passages, and its searches answer documents unless asked otherwise.
PASSAGE_FILE = "passages.sqlite"
# Characters of a snippet, and of a file read to find one.
SNIPPET_CHARS = 240
SNIPPET_READ_BYTES = 64 * 1024
# Record ids are unsigned 64-bit.
MAX_ID = (1 << 64) - 1


class RequestError(Exception):
    """A request the caller can correct: an HTTP status and a one-line message."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


@dataclass(frozen=True)
class Limits:
    """What one request may ask for; anything larger is refused with a 4xx."""

    max_body_bytes: int = 1 << 20
    max_k: int = 100
    max_query_chars: int = 1000
    max_batch: int = 256


# ---------------------------------------------------------------------------
# Reading request values


def _field(body: dict[str, Any], name: str, kind: type | tuple[type, ...], default: Any = None,
           ) -> Any:
    value = body.get(name, default)
    if value is None:
        return default
    # bool is an int in Python; a JSON true is never a number here.
    if isinstance(value, bool) and kind in (int, float, (int, float)):
        raise RequestError(400, f"{name} must be a {_kind_name(kind)}")
    if not isinstance(value, kind):
        raise RequestError(400, f"{name} must be a {_kind_name(kind)}")
    if isinstance(value, str):
        _check_text(value, name)
    return value


def _check_text(value: str, name: str) -> None:
    """Refuses a text that is not Unicode the library can take: JSON's escapes can
    carry a lone surrogate ("\\ud800"), which has no UTF-8 form."""
    if value.isascii():
        return
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise RequestError(400, f"{name} must be valid Unicode text (it holds a lone "
                           "surrogate)")


def _kind_name(kind: type | tuple[type, ...]) -> str:
    names = {str: "string", int: "whole number", float: "number", bool: "boolean",
             list: "list", dict: "object"}
    if isinstance(kind, tuple):
        return "number" if set(kind) == {int, float} else " or ".join(names[k] for k in kind)
    return names[kind]


def _date(body: dict[str, Any], name: str) -> str | None:
    value = _field(body, name, str)
    if value is None or value == "":
        return None
    try:
        return cli.date_argument(value)
    except argparse.ArgumentTypeError as error:
        raise RequestError(400, f"{name}: {error}")


def _choice(body: dict[str, Any], name: str, choices: Sequence[str], default: str | None
            ) -> str | None:
    value = _field(body, name, str, default)
    if value == "" and default is None:
        return None
    if value is not None and value not in choices:
        raise RequestError(400, f"{name} must be one of {', '.join(choices)}")
    return value


def query_options(body: dict[str, Any], limits: Limits) -> zuziz.QueryOptions:
    """The library's query options from the fields of a search request."""
    k = _field(body, "k", int, 10)
    if not 1 <= k <= limits.max_k:
        raise RequestError(400, f"k must be between 1 and {limits.max_k}")
    date_from, date_to = _date(body, "date_from"), _date(body, "date_to")
    if date_from and date_to and date_from > date_to:
        raise RequestError(400, f"date_from {date_from} is after date_to {date_to}")
    bias = _field(body, "bias", str) or None
    args = argparse.Namespace(
        k=k, kind=_choice(body, "kind", list(cli.KINDS), None), date_from=date_from,
        date_to=date_to, asset=_field(body, "asset", str) or None,
        bias=bias.upper() if bias else None,
        one_per_date=_field(body, "one_per_date", bool, False))
    options = cli.query_options(args)
    options.date_filter = _date(body, "date")
    options.exhaustive_filter = _field(body, "exhaustive_filter", bool, False)
    for name in FIGURES:
        low, high = _number(body, f"{name}_min"), _number(body, f"{name}_max")
        if low is not None and high is not None and low > high:
            raise RequestError(400, f"{name}_min {low:g} is above {name}_max {high:g}")
        setattr(options, f"{name}_min", low)
        setattr(options, f"{name}_max", high)
    return options


def _number(body: dict[str, Any], name: str) -> float | None:
    value = _field(body, name, (int, float))
    if value is None:
        return None
    try:
        number = float(value)
    except OverflowError:  # a whole number of hundreds of digits
        number = math.inf
    # Python's JSON reader takes NaN and Infinity, which bound nothing.
    if not math.isfinite(number):
        raise RequestError(400, f"{name} must be a finite number")
    return number


def _record_id(body: dict[str, Any], name: str) -> int | None:
    value = _field(body, name, int)
    if value is not None and not 0 <= value <= MAX_ID:
        raise RequestError(400, f"{name} must be between 0 and {MAX_ID}")
    return value


def _text(body: dict[str, Any], name: str, limits: Limits) -> str:
    value = _field(body, name, str, "")
    if len(value) > limits.max_query_chars:
        raise RequestError(400, f"{name} is longer than {limits.max_query_chars} characters")
    return value


# ---------------------------------------------------------------------------
# Files under the tree


def file_under(root: Path | None, source: str) -> Path | None:
    """`source` with every link resolved, when it is a regular file inside `root`."""
    if root is None or not source or "\0" in source:
        return None
    try:
        path = Path(source).resolve(strict=True)
    except (OSError, RuntimeError):
        return None
    if not path.is_relative_to(root) or not path.is_file():
        return None
    return path


def snippet_of(path: Path | None, terms: Sequence[str]) -> str:
    """A short passage of a markdown file: the line of prose naming the most of `terms`
    (words of three letters or more), else its first line of prose."""
    if path is None or path.suffix != ".md":
        return ""
    try:
        with open(path, "rb") as f:
            text = f.read(SNIPPET_READ_BYTES).decode("utf-8", errors="replace")
    except OSError:
        return ""
    # Prose: not headings, tables, rules, code fences or a line of figures ("Gold: ... | ...").
    prose = [line.strip() for line in text.splitlines()
             if line.strip() and not line.lstrip().startswith(("#", "|", "---", "```"))
             and line.count("|") < 2]
    if not prose:
        return ""
    words = {w for t in terms for w in re.findall(r"\w{3,}", t.lower())}
    best, at, named = prose[0], 0, 0
    for line in prose:
        low = line.lower()
        found = [low.find(w) for w in words if w in low]
        if len(found) > named:
            best, at, named = line, min(found), len(found)
    start = max(0, min(at - SNIPPET_CHARS // 4, len(best) - SNIPPET_CHARS))
    piece = best[start:start + SNIPPET_CHARS]
    return ("…" if start else "") + piece + ("…" if start + SNIPPET_CHARS < len(best) else "")


# ---------------------------------------------------------------------------
# The background ingest


class _Stopped(Exception):
    """Raised by the progress callback to end an ingest run early."""


class IngestRunner:
    """Runs the ingest of the tree on its own thread, once or every `watch` seconds.

    `status()` may be called from any thread; it reads a snapshot taken under
    `_mu`."""

    def __init__(self, ingester: cli.Ingester, watch: float | None) -> None:
        self.ingester = ingester
        self.watch = watch
        self._mu = threading.Lock()
        self._wake = threading.Event()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._state: dict[str, Any] = {
            "state": "idle", "tree": str(ingester.root), "watch": watch, "runs": 0,
            "done": 0, "total": 0, "current": "", "started": None, "last_run": None,
            "failure": None,
        }

    def status(self) -> dict[str, Any]:
        with self._mu:
            return dict(self._state)

    def start(self) -> bool:
        """Starts a run now; False when one is running already."""
        with self._mu:
            state = self._state["state"]
            if state == "running" or self._stop.is_set():
                return False
            self._state["state"] = "running"
            if state == "waiting":
                self._wake.set()  # the watch loop runs now instead of at its next turn
                return True
            # Idle: a thread that ran before has written its last state and is ending.
            self._thread = threading.Thread(target=self._loop, name="zuziz-ingest", daemon=True)
            self._thread.start()
            return True

    def stop(self, timeout: float | None = None) -> None:
        """Ends the current run after the encoder calls under way (whole files
        only stay stored) and waits for the thread."""
        self._stop.set()
        self._wake.set()
        thread = self._thread
        if thread is not None:
            thread.join(timeout)

    def _progress(self, done: int, total: int, path: str) -> None:
        if self._stop.is_set():
            raise _Stopped
        try:
            name = str(Path(path).relative_to(self.ingester.root))
        except ValueError:
            name = path
        with self._mu:
            self._state.update(done=done, total=total, current=name)

    def _passages(self, done: int, total: int, path: str) -> None:
        if self._stop.is_set():
            raise _Stopped

    def _loop(self) -> None:
        while not self._stop.is_set():
            self._run_once()
            if self.watch is None or self._stop.is_set():
                break
            with self._mu:
                self._state["state"] = "waiting"
            self._wake.wait(self.watch)
            with self._mu:
                self._wake.clear()
                self._state["state"] = "running"
        with self._mu:
            self._state["state"] = "stopped" if self._stop.is_set() else "idle"

    def _run_once(self) -> None:
        started = time.monotonic()
        with self._mu:
            self._state.update(state="running", done=0, total=0, current="",
                               started=_now(), failure=None)
        try:
            stats, warnings = self.ingester.run(self._progress, self._passages)
        except _Stopped:
            return
        except Exception as error:  # a failed run is reported, the server carries on
            with self._mu:
                self._state["failure"] = str(error)
            return
        with self._mu:
            self._state["runs"] += 1
            self._state["current"] = ""
            self._state["last_run"] = {
                "journals_added": stats.journals_added, "charts_added": stats.charts_added,
                "reports_added": stats.reports_added, "skipped": stats.skipped,
                "errors": stats.errors, "error_messages": list(stats.error_messages)[:100],
                "warnings": (list(getattr(stats, "warnings", [])) + warnings)[:100],
                "seconds": round(time.monotonic() - started, 3), "finished": _now(),
            }


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


# ---------------------------------------------------------------------------
# The service


class Service:
    """One open database served to many: searches, records, stats and the ingest.

    Owns the database (and so its LOCK) from construction until `close`."""

    def __init__(self, db_dir: Path, *, tree: Path | None = None, watch: float | None = None,
                 encoder_factory: cli.EncoderFactory | None = None,
                 limits: Limits = Limits(), passages: bool = True,
                 remove_missing: bool = True) -> None:
        """`passages`: the ingest cuts journals and reports into passages (else each is one
        vector); `remove_missing`: it removes the records of files gone from the tree."""
        factory = encoder_factory or cli.default_encoder
        if tree is not None and not tree.is_dir():
            raise cli.UsageError(f"{tree}: no such directory")
        cli.check_database_dir(db_dir, create=True)
        self.engine = cli.load_lexical(db_dir)
        text_encoder = cli.make_encoder("text", factory)
        image_encoder = cli.make_encoder("image", factory)
        self.db = cli.open_database(db_dir, create=True)
        cli.set_encoder(self.db, "text", text_encoder)
        cli.set_encoder(self.db, "image", image_encoder)
        self._text_encoder = text_encoder
        self._reranker: Any = None  # made by the first search that asks to rerank
        self.db_dir = db_dir
        self._has_passages = False
        self.limits = limits
        self.root = tree.resolve() if tree is not None else None
        self.lexical_lock = threading.Lock()
        self.ingester: cli.Ingester | None = None
        self.runner: IngestRunner | None = None
        if tree is not None:
            self.ingester = cli.Ingester(self.db, self.engine, db_dir, tree,
                                         passages=passages, remove_missing=remove_missing,
                                         lock=self.lexical_lock, text_encoder=text_encoder)
            self.runner = IngestRunner(self.ingester, watch)

    # -- lifecycle

    def start_ingest(self) -> dict[str, Any]:
        if self.runner is None:
            raise RequestError(409, "the server was started without a tree to ingest (--tree)")
        if not self.runner.start():
            raise RequestError(409, "an ingest is already running")
        return self.runner.status()

    def ingest_status(self) -> dict[str, Any]:
        if self.runner is None:
            return {"state": "none", "tree": None, "watch": None, "runs": 0, "done": 0,
                    "total": 0, "current": "", "started": None, "last_run": None,
                    "failure": None}
        return self.runner.status()

    def close(self) -> None:
        """Stops the ingest, saves the lexical index, syncs and releases the database."""
        if self.runner is not None:
            self.runner.stop()
        with self.lexical_lock:
            zuziz.save_lexical_index(self.engine, str(self.db_dir))
        self.db.sync()
        # The LOCK is released when the last reference to the database goes.
        self.runner = None
        self.ingester = None
        del self.db
        gc.collect()

    # -- reads

    def health(self) -> dict[str, Any]:
        return {"status": "ok", "version": zuziz.__version__, "records": self.db.size()}

    def stats(self) -> dict[str, Any]:
        stats = cli.database_stats(self.db, self.engine, self.db_dir)
        stats["ingest"] = self.ingest_status()
        return stats

    def record(self, id_: int) -> dict[str, Any]:
        metadata = self.db.get_metadata(id_)
        if metadata is None:
            raise RequestError(404, f"no record with id {id_}")
        return self.record_json(metadata)

    def confine(self, row: dict[str, Any]) -> Path | None:
        """The row's file when it lies inside the tree."""
        return file_under(self.root, row["source"])

    def title_of(self, source: str) -> str:
        """The title of a record's file: its first heading when the file lies inside the
        tree, else its name (a file outside the tree is never opened)."""
        path = file_under(self.root, source)
        return cli.title_of(str(path)) if path is not None else Path(source).name

    def record_json(self, metadata: zuziz.Metadata) -> dict[str, Any]:
        row = cli.hit(0, metadata.id, 0.0, metadata, self.title_of)
        del row["rank"], row["score"]
        row["figures"] = {name: getattr(metadata, name) for name in FIGURES}
        row["image"] = self._image_url(metadata)
        return row

    def image(self, id_: int) -> tuple[Path, str]:
        """The file of a chart record and its media type, when it lies inside the tree."""
        metadata = self.db.get_metadata(id_)
        if metadata is None or int(metadata.type) != cli.CHART:
            raise RequestError(404, f"no chart with id {id_}")
        path = file_under(self.root, metadata.source_file)
        media = IMAGE_TYPES.get(path.suffix.lower()) if path is not None else None
        if path is None or media is None:
            raise RequestError(404, f"chart {id_} has no image inside the tree")
        return path, media

    def _image_url(self, metadata: zuziz.Metadata | None) -> str | None:
        if metadata is None or int(metadata.type) != cli.CHART or self.root is None:
            return None
        return f"/v1/records/{metadata.id}/image"

    def search(self, body: dict[str, Any]) -> dict[str, Any]:
        """Hits of a question (mode hybrid, vector or lexical), of a stored record's vector
        (`like`) or of a raw vector (`vector`), with the library's filters. The hits are
        documents when the database stores passages, else records; `results` asks for
        one or the other."""
        options = query_options(body, self.limits)
        mode = _choice(body, "mode", MODES, "hybrid")
        fusion = _choice(body, "fusion", cli.FUSION_NAMES, cli.EVIDENCE)
        results = _choice(body, "results", RESULTS, None) or self.default_results()
        rerank = _field(body, "rerank", bool, False)
        question = _text(body, "query", self.limits)
        like = _record_id(body, "like")
        vector = _field(body, "vector", list)
        query = None
        if like is not None or vector is not None:
            query = self._query_vector(like, vector)
            mode = "vector"
        elif not question.strip():
            raise RequestError(400, "query is empty")
        if rerank and (query is not None or results != "documents"):
            raise RequestError(400, "rerank rescores the passages of a document search by "
                               "a query; leave out like and vector, and ask for documents")
        try:
            if results == "documents":
                rows = self._documents(question, query, options, mode, fusion, rerank)
            elif query is not None:
                found = self.db.query_vectors(query[None, :], options, num_threads=1)[0]
                rows = [cli.hit(i, r.id, r.score, r.metadata, self.title_of)
                        for i, r in enumerate(found, 1)]
            else:
                rows = cli.search_rows(self.db, self.engine, question, options, mode, fusion,
                                       self.title_of)
        except cli.UsageError:
            raise RequestError(400, "the question has no searchable words; try other "
                               "words or mode vector")
        for row in rows:
            # A document of passages shows its title and passage as the passage store
            # holds them; only the other rows read their file, and only inside the tree.
            if row.get("passage") is None:
                path = self.confine(row)
                if not row["title"] and row["source"]:  # a document stored whole
                    row["title"] = self.title_of(row["source"])
                if not row.get("snippet"):
                    row["snippet"] = snippet_of(path, row.get("matched_terms")
                                                or question.split())
            elif not row["title"]:  # a document without a heading
                row["title"] = Path(row["source"]).name
            row["image"] = (f"/v1/records/{row['id']}/image"
                            if row["kind"] == "chart" and self.root is not None else None)
        return {"query": question, "mode": mode, "k": options.k, "results": results,
                "hits": rows}

    def is_quick(self, body: dict[str, Any]) -> bool:
        """Whether `search(body)` is a quick one, a fraction of a millisecond: a lexical
        search for documents of passages (no encoder is called, and no file is read but
        that of a hit stored whole)."""
        return (body.get("mode") == "lexical" and "like" not in body and "vector" not in body
                and body.get("results") != "records" and self.default_results() == "documents"
                and body.get("rerank") is not True)

    def is_bounded(self, body: dict[str, Any]) -> bool:
        """Whether `search(body)` costs about one encoder call and one graph search, and
        not a scan of every record that passes the filters (`exhaustive_filter`)."""
        return body.get("exhaustive_filter") is not True

    def default_results(self) -> str:
        # The passage store, once there, stays for as long as the database is open.
        if not self._has_passages:
            self._has_passages = (self.db_dir / PASSAGE_FILE).is_file()
        return "documents" if self._has_passages else "records"

    def _query_vector(self, like: int | None, vector: list | None) -> np.ndarray:
        if like is not None:
            stored = self.db.get_vector(like)
            if stored is None:
                raise RequestError(404, f"no record with id {like}")
            return np.asarray(stored, dtype=np.float32)
        return _vector(vector, self.db.config().dimension, "vector")

    def _documents(self, question: str, query: np.ndarray | None, options: zuziz.QueryOptions,
                   mode: str, fusion: str, rerank: bool = False) -> list[dict[str, Any]]:
        """Document hits: each document once, ranked by its best passage, whose sentences
        closest to the question are the snippet and, with their neighbours, the context;
        `id` is that passage's id and `ids` those of every passage that matched, best
        first. With `rerank`, the best passages are rescored by their sentence closest
        to the question, which becomes the snippet (cli.rerank_documents)."""
        wanted = options.k
        if rerank:
            options.k = max(wanted, cli.RERANK_CANDIDATES)
        try:
            docs = zuziz.search_documents(self.db, question, options, mode=mode,
                                          engine=None if mode == "vector" else self.engine,
                                          config=cli.fusion_config(fusion), vector=query)
        except RuntimeError as error:
            if str(error) == "No valid terms in query":
                raise cli.UsageError(str(error))
            raise
        finally:
            options.k = wanted
        if rerank:
            if self._reranker is None:
                self._reranker = cli.make_reranker(self._text_encoder)
            ranked = cli.rerank_documents(self.db, self._reranker, question, docs)[:wanted]
        else:
            ranked = [(doc, None) for doc in docs]
        rows = []
        for rank, (doc, best) in enumerate(ranked, 1):
            record = doc.metadata
            ids = list(doc.passage_ids)
            row = {
                "rank": rank, "id": ids[0] if ids else record.id, "score": doc.score,
                "date": doc.date, "kind": cli.KIND_NAMES.get(int(doc.type), "unknown"),
                "asset": record.asset, "bias": record.bias, "title": doc.title,
                "source": doc.source_file, "passage": doc.best_passage,
                "snippet": doc.snippet, "context": doc.context, "ids": ids}
            if best is not None:
                score, passage, sentence = best
                row.update(id=passage.id, score=score, passage=passage.number, snippet=sentence,
                           context=sentence)
            rows.append(row)
        return rows

    def ask(self, body: dict[str, Any]) -> dict[str, Any]:
        """The answer to a question: the sentences of the stored passages that answer it,
        each with its file, date and passage, and the filters the question carried."""
        from zuziz import answer

        options = query_options(body, self.limits)
        mode = _choice(body, "mode", MODES, "hybrid")
        question = _text(body, "query", self.limits)
        if not question.strip():
            raise RequestError(400, "query is empty")
        generate = _field(body, "generate", bool, False)
        try:
            found = answer.ask(self.db, question, engine=self.engine,
                               encoder=None if mode == "lexical" else self._text_encoder,
                               options=options, mode=mode, k=options.k, generate=generate)
        except RuntimeError as error:
            if str(error) == "No valid terms in query":
                raise RequestError(400, "the question has no searchable words; try other "
                                   "words or mode vector")
            raise
        return found.as_dict()

    def figures(self, body: dict[str, Any]) -> dict[str, Any]:
        """The journals' market figures in date order, one row per journal, with its bias."""
        from zuziz import figures

        date_from, date_to = _date(body, "date_from"), _date(body, "date_to")
        if date_from and date_to and date_from > date_to:
            raise RequestError(400, f"date_from {date_from} is after date_to {date_to}")
        rows = figures.journal_rows(cli.all_records(self.db), date_from=date_from,
                                    date_to=date_to)
        for row in rows:
            del row["source"]  # a path on the server's machine
        return {"figures": list(figures.FIGURES), "rows": rows}

    def document(self, id_: int) -> dict[str, Any]:
        """The document holding record `id_` (one of its passages, or a document stored
        whole) with every stored passage in order: its id, number, byte span in the file
        ([begin, end)) and text."""
        metadata = self.db.get_metadata(id_)
        if metadata is None:
            raise RequestError(404, f"no record with id {id_}")
        row = self.record_json(metadata)
        del row["id"]
        [own] = zuziz.get_passages(self.db, [id_])
        if own is None:
            # Stored whole: the record is the document; its passages are none.
            row.update(ids=[id_], passages=[])
            return row
        # The document's other records share its kind (and its date, a smaller list).
        source = metadata.source_file
        siblings = (self.db.find_by_date(metadata.date) if metadata.date
                    else self.db.find_by_type(metadata.type))
        ids = sorted(m.id for m in siblings if m.source_file == source)
        passages = sorted((p for p in zuziz.get_passages(self.db, ids) if p is not None),
                          key=lambda p: p.number)
        row.update(ids=[p.id for p in passages], passages=[
            {"id": p.id, "number": p.number, "begin": p.begin, "end": p.end, "text": p.text}
            for p in passages])
        return row

    # -- writes

    def add(self, body: dict[str, Any]) -> dict[str, Any]:
        """Adds a batch of records, all with a `text` or all with a `vector`; nothing of a
        failed batch is stored."""
        items = _field(body, "records", list)
        if not items:
            raise RequestError(400, "records must be a non-empty list")
        if len(items) > self.limits.max_batch:
            raise RequestError(400, f"a batch holds at most {self.limits.max_batch} records")
        if not all(isinstance(item, dict) for item in items):
            raise RequestError(400, "every record must be an object")
        with_text = ["text" in item for item in items]
        if any(with_text) and not all(with_text):
            raise RequestError(400, "records of one batch must all have a text or all a vector")
        metadata = [self._metadata(item) for item in items]
        dimension = self.db.config().dimension
        try:
            if all(with_text):
                texts = [_field(item, "text", str, "") for item in items]
                if not all(t.strip() for t in texts):
                    raise RequestError(400, "text must not be empty")
                ids = self.db.add_texts(texts, metadata)
                with self.lexical_lock:
                    for id_, text in zip(ids, texts):
                        with contextlib.suppress(RuntimeError):  # a text with no terms
                            self.engine.update_document(id_, text)
                    zuziz.save_lexical_index(self.engine, str(self.db_dir))
            else:
                rows = np.stack([_vector(item.get("vector"), dimension, "vector")
                                 for item in items])
                ids = self.db.add_vectors(rows, metadata, num_threads=1)
        except RuntimeError as error:
            raise RequestError(400, str(error))
        return {"ids": ids}

    def _metadata(self, item: dict[str, Any]) -> zuziz.Metadata:
        m = zuziz.Metadata()
        kind = _choice(item, "kind", list(cli.KINDS), "unknown")
        m.type = zuziz.DocumentType(cli.KINDS[kind])
        m.date = _date(item, "date") or ""
        m.asset = _field(item, "asset", str, "")
        m.bias = _field(item, "bias", str, "").upper()
        m.source_file = _field(item, "source", str, "")
        for name in FIGURES:
            value = _number(item, name)
            if value is not None:
                setattr(m, name, value)
        return m

    def delete(self, body: dict[str, Any]) -> dict[str, Any]:
        """Removes the records of a batch of ids; refused whole when one id is unknown."""
        ids = _field(body, "ids", list)
        if not ids:
            raise RequestError(400, "ids must be a non-empty list")
        if len(ids) > self.limits.max_batch:
            raise RequestError(400, f"a batch holds at most {self.limits.max_batch} ids")
        if not all(isinstance(i, int) and not isinstance(i, bool) for i in ids):
            raise RequestError(400, "ids must be whole numbers")
        if not all(0 <= i <= MAX_ID for i in ids):
            raise RequestError(400, f"ids must be between 0 and {MAX_ID}")
        for id_ in ids:
            if self.db.get_metadata(id_) is None:
                raise RequestError(404, f"no record with id {id_}")
        for id_ in dict.fromkeys(ids):
            try:
                self.db.remove(id_)
            except RuntimeError as error:  # removed meanwhile by another request
                raise RequestError(404, f"record {id_}: {error}")
        with self.lexical_lock:
            for id_ in ids:
                with contextlib.suppress(RuntimeError):  # not in the lexical index
                    self.engine.remove_document(id_)
            zuziz.save_lexical_index(self.engine, str(self.db_dir))
        return {"deleted": len(dict.fromkeys(ids))}


def _vector(value: Any, dimension: int, name: str) -> np.ndarray:
    if not isinstance(value, list) or len(value) != dimension:
        raise RequestError(400, f"{name} must be a list of {dimension} numbers")
    if not all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in value):
        raise RequestError(400, f"{name} must be a list of {dimension} numbers")
    try:
        with np.errstate(over="ignore"):  # beyond float32: infinite, refused below
            array = np.asarray(value, dtype=np.float32)
    except OverflowError:  # a whole number of hundreds of digits
        raise RequestError(400, f"{name} must hold finite numbers")
    if not np.all(np.isfinite(array)):
        raise RequestError(400, f"{name} must hold finite numbers")
    return array
