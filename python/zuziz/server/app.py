"""The HTTP layer of `zuziz serve`: routes, limits, the bearer token and one JSON error shape.

Handlers only turn requests into calls of `Service` and its answers into
responses. Calls into the library run on worker threads, so a slow search or
a slow client never holds up the others. Every error is answered as
{"error": {"status": N, "message": "..."}}; an unexpected one as a 500 whose
message carries no traceback.
"""

from __future__ import annotations

import asyncio
import hmac
import json
import logging
from concurrent.futures import ThreadPoolExecutor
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


class Answer(JSONResponse):
    """A JSON response encoded by orjson when it is installed (which writes a NaN as null
    where the standard library's encoder fails)."""

    def render(self, content: Any) -> bytes:
        if orjson is None:
            return super().render(content)
        return orjson.dumps(content)


def error_response(status: int, message: str, headers: dict[str, str] | None = None
                   ) -> JSONResponse:
    return Answer({"error": {"status": status, "message": message}}, status_code=status,
                        headers=headers)


class LoopbackHost:
    """Answers only requests whose Host header names this machine, so that a page of
    another site whose name is made to point at 127.0.0.1 cannot use the API."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http":
            host = dict(scope["headers"]).get(b"host", b"").decode("latin-1").lower()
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
            given = dict(scope["headers"]).get(b"authorization", b"")
            if not hmac.compare_digest(given, self.expected):
                response = error_response(401, "a valid bearer token is required",
                                          {"WWW-Authenticate": "Bearer"})
                await response(scope, receive, send)
                return
        await self.app(scope, receive, send)


async def read_json(request: Request, limit: int) -> dict[str, Any]:
    """The request's JSON object, refused past `limit` bytes before it is all read."""
    declared = request.headers.get("content-length")
    if declared is not None and (not declared.isdigit() or int(declared) > limit):
        raise RequestError(413, f"the request body is larger than {limit} bytes")
    body = bytearray()
    async for chunk in request.stream():
        body += chunk
        if len(body) > limit:
            raise RequestError(413, f"the request body is larger than {limit} bytes")
    try:
        value = json.loads(body)
    except (ValueError, UnicodeDecodeError):
        raise RequestError(400, "the request body is not valid JSON")
    if not isinstance(value, dict):
        raise RequestError(400, "the request body must be a JSON object")
    return value


def build_app(service: Service, *, token: str | None = None, loopback: bool = True,
              cors_origins: list[str] | None = None) -> Starlette:
    """The ASGI application over `service`. `loopback`: only Host headers naming this
    machine are answered (a page elsewhere cannot reach the API by renaming itself)."""
    limit = service.limits.max_body_bytes
    # A plain executor: anyio's hop to a thread (a capacity limiter and a cancel scope
    # around each call) cost about twice as much per request.
    workers = ThreadPoolExecutor(WORKERS, thread_name_prefix="zuziz-request")

    def in_thread(method: Callable[..., Any], *args: Any) -> Awaitable[Any]:
        return asyncio.get_running_loop().run_in_executor(workers, method, *args)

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

    async def search(request: Request) -> Any:
        body = await read_json(request, limit)
        if service.holds_the_interpreter(body):
            # It holds the interpreter lock from start to end: on a worker thread it would
            # keep this loop waiting just the same, after two thread switches.
            return service.search(body)
        return await in_thread(service.search, body)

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
        Route("/v1/search", handler(search), methods=["POST"]),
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

    async def http_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, HTTPException)
        return error_response(exc.status_code, exc.detail or "error", exc.headers)

    async def client_gone(request: Request, exc: Exception) -> Response:
        return Response(status_code=400)  # nobody reads it

    async def unexpected(request: Request, exc: Exception) -> Response:
        log.error("%s %s failed", request.method, request.url.path, exc_info=exc)
        return error_response(500, "internal error; the server's log has the details")

    return Starlette(routes=routes, middleware=middleware, exception_handlers={
        HTTPException: http_error, ClientDisconnect: client_gone, Exception: unexpected})


def _path_int(request: Request, name: str) -> int:
    text = request.path_params[name]
    if not text.isdigit() or len(text) > 20 or int(text) >= 1 << 64:
        raise RequestError(404, f"no record with id {text}")
    return int(text)
