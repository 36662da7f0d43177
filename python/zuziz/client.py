"""`zuziz.Client`: the JSON API of `zuziz serve` from Python, with the standard library only."""

from __future__ import annotations

import functools
import json
from typing import Any, Sequence


class ClientError(RuntimeError):
    """A request the server refused or could not answer: its HTTP status and message."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(f"{status}: {message}")
        self.status = status
        self.message = message


class Client:
    """A connection to a `zuziz serve` server at `url` (for example "http://127.0.0.1:8765").

    Every method sends one request and returns the decoded JSON answer; a
    refusal raises ClientError with the server's status and message."""

    def __init__(self, url: str, token: str | None = None, timeout: float = 60.0) -> None:
        self.url = url.rstrip("/")
        self.token = token
        self.timeout = timeout

    def __repr__(self) -> str:
        return f"Client({self.url!r})"

    def search(self, query: str = "", k: int = 10, *, mode: str = "hybrid",
               kind: str | None = None, date_from: str | None = None,
               date_to: str | None = None, asset: str | None = None, bias: str | None = None,
               one_per_date: bool = False, fusion: str = "evidence", like: int | None = None,
               vector: Sequence[float] | None = None, date: str | None = None,
               exhaustive_filter: bool = False, results: str | None = None,
               gold_price_min: float | None = None, gold_price_max: float | None = None,
               silver_price_min: float | None = None, silver_price_max: float | None = None,
               gsr_min: float | None = None, gsr_max: float | None = None,
               dxy_min: float | None = None, dxy_max: float | None = None,
               vix_min: float | None = None, vix_max: float | None = None,
               yield_10y_min: float | None = None, yield_10y_max: float | None = None,
               rerank: bool = False) -> list[dict[str, Any]]:
        """The hits of a question, best first: dicts with rank, id, score, date, kind, asset,
        bias, title, source, snippet and image. `like` searches with a stored record's
        vector, `vector` with a vector of the database's dimension; `date` keeps one date,
        `exhaustive_filter` finds the k nearest among all records that pass the filters;
        NAME_min and NAME_max keep the records whose figure NAME lies in that range.

        When the server's database stores passages, the hits are documents, each once,
        ranked by its best passage: `passage` is that passage's number, `snippet` its
        sentences closest to the question and `context` the snippet with the sentences
        either side, `id` its record and `ids` those of every passage that matched.
        `results` asks for "documents" or "records" whatever the database. `rerank`
        rescores the best passages of a document search by their sentence closest to the
        question (the snippet is then that sentence), as `zuziz search --rerank` does."""
        body: dict[str, Any] = {"query": query, "k": k, "mode": mode, "fusion": fusion,
                                "one_per_date": one_per_date,
                                "exhaustive_filter": exhaustive_filter}
        bounds = {"gold_price_min": gold_price_min, "gold_price_max": gold_price_max,
                  "silver_price_min": silver_price_min, "silver_price_max": silver_price_max,
                  "gsr_min": gsr_min, "gsr_max": gsr_max, "dxy_min": dxy_min,
                  "dxy_max": dxy_max, "vix_min": vix_min, "vix_max": vix_max,
                  "yield_10y_min": yield_10y_min, "yield_10y_max": yield_10y_max}
        for name, value in (("kind", kind), ("date_from", date_from), ("date_to", date_to),
                            ("asset", asset), ("bias", bias), ("like", like), ("date", date),
                            ("results", results), *bounds.items()):
            if value is not None:
                body[name] = value
        if vector is not None:
            body["vector"] = [float(x) for x in vector]
        if rerank:  # sent only when asked, so that the request suits any server
            body["rerank"] = True
        return self._call("POST", "/v1/search", body)["hits"]

    def ask(self, question: str, k: int = 10, *, mode: str | None = None,
            kind: str | None = None, date_from: str | None = None, date_to: str | None = None,
            asset: str | None = None, bias: str | None = None, generate: bool = False
            ) -> dict[str, Any]:
        """The answer to a question: `answer` holds the one to three sentences of the stored
        passages that answer it (dicts with number, text, source, date, passage, id and
        score), `answered` is False when none scores high enough (`answer` then holds the
        closest), `understood` the filters the question carried (the arguments win over
        them) and `understood_text` how they read. `generate`: also `generated`, a short
        reply of the server's local model from the quotes alone (None without one)."""
        body: dict[str, Any] = {"query": question, "k": k, "generate": generate}
        for name, value in (("mode", mode), ("kind", kind), ("date_from", date_from),
                            ("date_to", date_to), ("asset", asset), ("bias", bias)):
            if value is not None:
                body[name] = value
        return self._call("POST", "/v1/ask", body)

    def figures(self, date_from: str | None = None, date_to: str | None = None
                ) -> dict[str, Any]:
        """The journals' market figures: `rows` in date order, each with date, bias and
        the figures named in `figures` (None where a journal states none)."""
        body = {name: value for name, value in (("date_from", date_from), ("date_to", date_to))
                if value is not None}
        return self._call("POST", "/v1/figures", body)

    def get(self, id: int) -> dict[str, Any]:
        """One record: id, date, kind, asset, bias, title, source, figures and image."""
        return self._call("GET", f"/v1/records/{int(id)}")

    def add(self, records: Sequence[dict[str, Any]]) -> list[int]:
        """Adds records (dicts with a text or a vector, kind, date, ...); returns their ids."""
        return self._call("POST", "/v1/records", {"records": list(records)})["ids"]

    def delete(self, ids: Sequence[int]) -> int:
        """Removes records by id; returns how many."""
        return self._call("POST", "/v1/records/delete", {"ids": [int(i) for i in ids]})["deleted"]

    def image(self, id: int) -> bytes:
        """The image file of a chart record."""
        return self._call("GET", f"/v1/records/{int(id)}/image", raw=True)

    def stats(self) -> dict[str, Any]:
        return self._call("GET", "/v1/stats")

    def health(self) -> dict[str, Any]:
        return self._call("GET", "/v1/health")

    def ingest(self) -> dict[str, Any]:
        """Starts an ingest run of the server's tree; returns its progress."""
        return self._call("POST", "/v1/ingest")

    def ingest_status(self) -> dict[str, Any]:
        return self._call("GET", "/v1/ingest")

    def document(self, id: int) -> dict[str, Any]:
        """The document holding record `id`: date, kind, asset, bias, title, source, figures,
        image, `ids` and `passages` (dicts with id, number and text, in order; none for a
        document stored whole)."""
        return self._call("GET", f"/v1/documents/{int(id)}")

    def _call(self, method: str, path: str, body: Any = None, raw: bool = False) -> Any:
        import urllib.error
        import urllib.request

        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if self.token is not None:
            request.add_header("Authorization", f"Bearer {self.token}")
        try:
            with _opener().open(request, timeout=self.timeout) as response:
                payload = response.read()
        except urllib.error.HTTPError as error:
            with error:
                text = error.read()
            try:
                message = json.loads(text)["error"]["message"]
            except (ValueError, KeyError, TypeError):
                message = text.decode("utf-8", errors="replace") or error.reason
            raise ClientError(error.code, message) from None
        except urllib.error.URLError as error:
            raise ClientError(0, f"cannot reach {self.url}: {error.reason}") from None
        return payload if raw else json.loads(payload)


def _origin(url: str) -> tuple[str, str, int | None]:
    import urllib.parse

    parts = urllib.parse.urlsplit(url)
    default = {"http": 80, "https": 443}.get(parts.scheme.lower())
    try:
        port = parts.port or default
    except ValueError:  # a port that is no number
        port = -1
    return parts.scheme.lower(), (parts.hostname or "").lower(), port


@functools.cache
def _opener() -> Any:
    """urllib's opener, following a redirect only within the server's origin (scheme, host
    and port): urllib copies every header into the redirected request, the bearer token
    included, so a redirect elsewhere raises ClientError with the redirect's status."""
    import urllib.request

    class SameOriginRedirects(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, req: urllib.request.Request, fp: Any, code: int, msg: str,
                             headers: Any, newurl: str) -> urllib.request.Request | None:
            if _origin(newurl) != _origin(req.full_url):
                fp.close()
                raise ClientError(code, f"the server redirected to another origin ({newurl}); "
                                  "not followed, so that the token stays with the server")
            return super().redirect_request(req, fp, code, msg, headers, newurl)

    return urllib.request.build_opener(SameOriginRedirects)
