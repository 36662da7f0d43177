"""The HTTP layer of `zuziz serve`: routes, limits, the bearer token and one JSON error shape.

Handlers only turn requests into calls of `Service` and its answers into
responses. Calls into the library run on worker threads, so a slow search or
a slow client never holds up the others; only a quick search, or a bounded
one that comes alone to an idle server, runs on the event loop. Every error
is answered as {"error": {"status": N, "message": "..."}}; an unexpected one
as a 500 whose message carries no traceback.

A search is the request that matters most for latency: its route is a bare
ASGI endpoint that reads the body on the event loop and hands it to one
worker call, which searches and encodes the answer (see bench/README.md,
"serve: the stack").
"""

from __future__ import annotations

import asyncio
import hmac
import json
import logging
import math
import queue
import threading
import time
from pathlib import Path
from typing import Any, Awaitable, Callable

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.middleware.cors import CORSMiddleware
from starlette.requests import ClientDisconnect, Request
from starlette.responses import FileResponse, JSONResponse, Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Receive, Scope, Send

from . import openapi
from .service import RequestError, Service

try:  # about ten times faster than json for an answer of ten hits (bench/README.md)
    import orjson
except ImportError:  # the server's extra installs it; without it, the standard library
    orjson = None

STATIC = Path(__file__).parent / "static"
# Worker threads for the calls into the library, as many as requests may run at once.
WORKERS = 40
LOOPBACK_HOSTS = frozenset({"127.0.0.1", "localhost", "[::1]"})

log = logging.getLogger("zuziz.serve")


def render(content: Any) -> bytes:
    """`content` as JSON bytes, by orjson when it is installed."""
    if orjson is None:
        return json.dumps(content, ensure_ascii=False, allow_nan=False, indent=None,
                          separators=(",", ":")).encode("utf-8")
    return orjson.dumps(content)


class Answer(JSONResponse):
    """A JSON response encoded by orjson when it is installed (which writes a NaN as null
    where the standard library's encoder fails)."""

    def render(self, content: Any) -> bytes:
        return render(content)


def error_response(status: int, message: str, headers: dict[str, str] | None = None
                   ) -> JSONResponse:
    return Answer({"error": {"status": status, "message": message}}, status_code=status,
                        headers=headers)


def header(scope: Scope, name: bytes) -> bytes:
    """The value of the request's header `name` (lower case), b"" when it has none."""
    for key, value in scope["headers"]:
        if key == name:
            return value
    return b""


class LoopbackHost:
    """Answers only requests whose Host header names this machine, so that a page of
    another site whose name is made to point at 127.0.0.1 cannot use the API."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http":
            host = header(scope, b"host").decode("latin-1").lower()
            name = host[:host.find("]") + 1] if host.startswith("[") else host.split(":")[0]
            if name not in LOOPBACK_HOSTS:
                response = error_response(400, "the Host header must name this machine "
                                          "(127.0.0.1, localhost or [::1])")
                await response(scope, receive, send)
                return
        await self.app(scope, receive, send)


class BearerToken:
    """Refuses every /v1 request without `Authorization: Bearer TOKEN` (compared in
    constant time). The page and its files need no token: they hold no data."""

    def __init__(self, app: ASGIApp, token: str) -> None:
        self.app = app
        self.expected = f"Bearer {token}".encode()

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http" and scope["path"].startswith("/v1/"):
            given = header(scope, b"authorization")
            if not hmac.compare_digest(given, self.expected):
                response = error_response(401, "a valid bearer token is required",
                                          {"WWW-Authenticate": "Bearer"})
                await response(scope, receive, send)
                return
        await self.app(scope, receive, send)


class Workers:
    """Threads that run the calls into the library for the event loop, at most `count`,
    started as requests need them. A call's outcome goes back to the loop in one
    call_soon_threadsafe (an executor's future, wrapped for asyncio, costs a third more
    per call). `close` lets the calls under way finish and ends the threads."""

    def __init__(self, count: int, name: str) -> None:
        self.count = count
        self.name = name
        self._jobs: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._mu = threading.Lock()
        self._idle = 0  # threads waiting for a job, less the jobs queued for them
        self._threads: list[threading.Thread] = []
        self._closed = False

    def run(self, method: Callable[..., Any], *args: Any) -> asyncio.Future[Any]:
        """`method(*args)` on a worker thread; its result or exception, awaited."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        with self._mu:
            if self._closed:
                raise RuntimeError("the workers are closed")
            if self._idle > 0:
                self._idle -= 1
            elif len(self._threads) < self.count:
                # Daemon threads: a program that never calls close can still exit.
                thread = threading.Thread(target=self._work, daemon=True,
                                          name=f"{self.name}_{len(self._threads)}")
                self._threads.append(thread)
                thread.start()
        self._jobs.put((loop, future, method, args))
        return future

    def close(self) -> None:
        with self._mu:
            self._closed = True
            threads = list(self._threads)
        for _ in threads:
            self._jobs.put(None)
        for thread in threads:
            thread.join()

    def _work(self) -> None:
        while (job := self._jobs.get()) is not None:
            loop, future, method, args = job
            try:
                outcome, failed = method(*args), False
            except Exception as error:  # handed to the awaiting request
                outcome, failed = error, True
            with self._mu:
                self._idle += 1
            try:
                loop.call_soon_threadsafe(_settle, future, outcome, failed)
            except RuntimeError:  # the loop has closed; nobody waits for the answer
                pass
            del job, future, outcome


def _settle(future: asyncio.Future[Any], outcome: Any, failed: bool) -> None:
    if future.cancelled():
        return
    if failed:
        future.set_exception(outcome)
    else:
        future.set_result(outcome)


def _body_too_large(declared: str | None, limit: int) -> None:
    if declared is not None and (not declared.isdigit() or int(declared) > limit):
        raise RequestError(413, f"the request body is larger than {limit} bytes")


def parse_json(body: bytes | bytearray) -> dict[str, Any]:
    """The JSON object of a request body."""
    try:
        value = json.loads(body)
    except (ValueError, UnicodeDecodeError):
        raise RequestError(400, "the request body is not valid JSON")
    except RecursionError:
        raise RequestError(400, "the request body is nested too deeply")
    if not isinstance(value, dict):
        raise RequestError(400, "the request body must be a JSON object")
    return value


async def read_json(request: Request, limit: int) -> dict[str, Any]:
    """The request's JSON object, refused past `limit` bytes before it is all read."""
    _body_too_large(request.headers.get("content-length"), limit)
    body = bytearray()
    async for chunk in request.stream():
        body += chunk
        if len(body) > limit:
            raise RequestError(413, f"the request body is larger than {limit} bytes")
    return parse_json(body)


class SearchFirst:
    """Sends POST /v1/search straight to its endpoint, past the application's routing and
    its handlers of HTTP exceptions, which a search never raises; everything else goes on
    to the application. It sits inside the Host, CORS and token checks."""

    def __init__(self, app: ASGIApp, search: ASGIApp) -> None:
        self.app = app
        self.search = search

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if (scope["type"] == "http" and scope["path"] == "/v1/search"
                and scope["method"] == "POST" and not scope.get("root_path")):
            await self.search(scope, receive, send)
        else:
            await self.app(scope, receive, send)


class SearchEndpoint:
    """POST /v1/search as a bare ASGI endpoint. The loop reads and decodes the body; one
    call searches and encodes the answer: on a worker thread, or on the loop itself for a
    quick search (`Service.is_quick`: lexical, a fraction of a millisecond) and for a
    bounded search that comes alone after an idle spell, where it costs less than the two
    thread switches of the hop. Errors are answered as the other routes answer them; an
    unexpected one goes on to the application's handler (a 500)."""

    HEADERS = [(b"content-type", b"application/json")]
    # A search runs on the loop only when the last one ended at least this long ago: a
    # server that has been idle answers one client without the hop, while clients that
    # follow one another closely keep their searches on workers, side by side.
    IDLE_SECONDS = 0.01

    def __init__(self, service: Service, workers: Workers) -> None:
        self.service = service
        self.workers = workers
        self.limit = service.limits.max_body_bytes
        self.searching = 0  # searches between their body and their answer
        self.ended = -math.inf  # time.monotonic() when the last search ended

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        try:
            body = await self._body(scope, receive)
            if body is None:
                return  # the client has gone; nobody reads an answer
            request = parse_json(body)
            self.searching += 1
            try:
                answer = await self._search(request)
            finally:
                self.searching -= 1
                self.ended = time.monotonic()
        except RequestError as error:
            await error_response(error.status, error.message)(scope, receive, send)
            return
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-length", b"%d" % len(answer)), *self.HEADERS]})
        await send({"type": "http.response.body", "body": answer})

    async def _search(self, request: dict[str, Any]) -> bytes:
        if self.service.is_quick(request):
            return self.answer(request)
        # Requests that came in with this one start first (each reads its body and
        # counts itself). A search still alone on a server idle since the last one runs
        # here, sparing the hop to a worker and back (two thread switches, each waking
        # a thread whose caches the search has emptied); searches that overlap, or
        # follow one another closely, or scan the records, run on workers side by
        # side. So the loop is held by at most one bounded search after each idle spell.
        await asyncio.sleep(0)
        if (self.searching == 1 and time.monotonic() - self.ended >= self.IDLE_SECONDS
                and self.service.is_bounded(request)):
            return self.answer(request)
        return await self.workers.run(self.answer, request)

    def answer(self, request: dict[str, Any]) -> bytes:
        """The encoded answer to a search request, on a worker thread (or on the loop)."""
        return render(self.service.search(request))

    async def _body(self, scope: Scope, receive: Receive) -> bytearray | None:
        """The request body, refused past the limit before it is all read; None when the
        client disconnects first."""
        for name, value in scope["headers"]:
            if name == b"content-length":
                _body_too_large(value.decode("latin-1"), self.limit)
        body = bytearray()
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return None
            body += message.get("body", b"")
            if len(body) > self.limit:
                raise RequestError(413, f"the request body is larger than {self.limit} bytes")
            if not message.get("more_body", False):
                return body


def build_app(service: Service, *, token: str | None = None, loopback: bool = True,
              cors_origins: list[str] | None = None) -> Starlette:
    """The ASGI application over `service`. `loopback`: only Host headers naming this
    machine are answered (a page elsewhere cannot reach the API by renaming itself).
    Once the server has stopped, `app.state.workers.close()` lets the library calls
    under way finish and ends their threads."""
    limit = service.limits.max_body_bytes
    # Not anyio's hop to a thread (a capacity limiter and a cancel scope around each
    # call), which cost about twice as much per request.
    workers = Workers(WORKERS, "zuziz-request")
    in_thread = workers.run
    search = SearchEndpoint(service, workers)

    def handler(call: Callable[[Request], Awaitable[Any]]) -> Callable[[Request], Awaitable[Any]]:
        async def endpoint(request: Request) -> Response:
            try:
                result = await call(request)
            except RequestError as error:
                return error_response(error.status, error.message)
            if isinstance(result, Response):
                return result
            return Answer(result)
        return endpoint

    def threaded(method: Callable[..., Any], *parts: str) -> Callable[[Request], Awaitable[Any]]:
        async def call(request: Request) -> Any:
            args = [_path_int(request, part) for part in parts]
            return await in_thread(method, *args)
        return call

    def with_body(method: Callable[[dict[str, Any]], Any]) -> Callable[[Request], Awaitable[Any]]:
        async def call(request: Request) -> Any:
            body = await read_json(request, limit)
            return await in_thread(method, body)
        return call

    async def image(request: Request) -> Response:
        path, media = await in_thread(service.image, _path_int(request, "id"))
        return FileResponse(path, media_type=media)

    async def start_ingest(request: Request) -> Response:
        return Answer(await in_thread(service.start_ingest), status_code=202)

    async def spec(request: Request) -> Response:
        return Answer(openapi.description(service.limits))

    async def page(request: Request) -> Response:
        return FileResponse(STATIC / "index.html", media_type="text/html")

    routes = [
        Route("/", page, methods=["GET"]),
        Route("/v1/health", handler(threaded(service.health)), methods=["GET"]),
        Route("/v1/stats", handler(threaded(service.stats)), methods=["GET"]),
        Route("/v1/search", search, methods=["POST"]),  # reached through SearchFirst
        Route("/v1/ask", handler(with_body(service.ask)), methods=["POST"]),
        Route("/v1/figures", handler(with_body(service.figures)), methods=["POST"]),
        Route("/v1/records", handler(with_body(service.add)), methods=["POST"]),
        Route("/v1/records/delete", handler(with_body(service.delete)), methods=["POST"]),
        Route("/v1/records/{id}", handler(threaded(service.record, "id")), methods=["GET"]),
        Route("/v1/records/{id}/image", handler(image), methods=["GET"]),
        Route("/v1/documents/{id}", handler(threaded(service.document, "id")), methods=["GET"]),
        Route("/v1/ingest", handler(threaded(service.ingest_status)), methods=["GET"]),
        Route("/v1/ingest", handler(start_ingest), methods=["POST"]),
        Route("/v1/openapi.json", spec, methods=["GET"]),
        Mount("/static", StaticFiles(directory=STATIC, follow_symlink=False), name="static"),
    ]
    middleware = []
    if loopback:
        middleware.append(Middleware(LoopbackHost))
    if cors_origins:
        middleware.append(Middleware(CORSMiddleware, allow_origins=cors_origins,
                                     allow_methods=["GET", "POST"],
                                     allow_headers=["Authorization", "Content-Type"]))
    if token is not None:
        middleware.append(Middleware(BearerToken, token=token))
    middleware.append(Middleware(SearchFirst, search=search))

    async def http_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, HTTPException)
        return error_response(exc.status_code, exc.detail or "error", exc.headers)

    async def client_gone(request: Request, exc: Exception) -> Response:
        return Response(status_code=400)  # nobody reads it

    async def unexpected(request: Request, exc: Exception) -> Response:
        log.error("%s %s failed", request.method, request.url.path, exc_info=exc)
        return error_response(500, "internal error; the server's log has the details")

    app = Starlette(routes=routes, middleware=middleware, exception_handlers={
        HTTPException: http_error, ClientDisconnect: client_gone, Exception: unexpected})
    app.state.workers = workers
    return app


def _path_int(request: Request, name: str) -> int:
    text = request.path_params[name]
    # ASCII digits only: str.isdigit and int take other scripts' digits too ("١" is 1).
    if not (text.isascii() and text.isdigit()) or len(text) > 20 or int(text) >= 1 << 64:
        raise RequestError(404, f"no record with id {text}")
    return int(text)
