"""`zuziz serve`: one process owns a database and answers many clients over HTTP.

The optional extra `zuziz[server]` (Starlette and uvicorn) is needed here and
nowhere else; `import zuziz` never loads this package. `run` is what the
command line calls: it opens the database, starts the tree's ingest in the
background, serves the JSON API under /v1 and the search page at /, and on
SIGTERM or Ctrl-C stops taking requests, lets those in flight finish, ends
the ingest after its current file, syncs and releases the database.
"""

from __future__ import annotations

import contextlib
import ipaddress
import signal
import socket
import stat
from pathlib import Path
from typing import Any, Iterator, TextIO

from zuziz import cli

from .connections import ConnectionLimits
from .service import Limits, RequestError, Service

__all__ = ["Limits", "RequestError", "Service", "run", "read_token", "is_loopback",
           "ConnectionLimits", "uvicorn_config"]


# uvicorn's settings. No proxy headers: the server is not behind a proxy, and a client
# could otherwise name another address or scheme for itself. No limit_concurrency: it
# counts idle and half-sent connections too, and answers 503 to everyone once they
# are many; the protocol of `uvicorn_config` limits connections instead.
CONFIG = dict(log_level="warning", access_log=False, lifespan="off", proxy_headers=False,
              timeout_graceful_shutdown=30, timeout_keep_alive=5)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def read_token(path: Path) -> str:
    """The bearer token in `path`, which only its owner may read or write."""
    try:
        info = path.stat()
        if not stat.S_ISREG(info.st_mode):
            raise cli.UsageError(f"{path}: the token file is not a regular file")
        if info.st_mode & 0o077:
            raise cli.UsageError(f"{path}: the token file must be readable by its owner only "
                                 "(chmod 600)")
        token = path.read_text(encoding="utf-8").strip()
    except OSError as error:
        raise cli.UsageError(f"{path}: cannot read the token file ({error.strerror})")
    except UnicodeDecodeError:
        raise cli.UsageError(f"{path}: the token file is not UTF-8 text")
    if not token or any(c.isspace() for c in token):
        raise cli.UsageError(f"{path}: the token file must hold one token without spaces")
    return token


def uvicorn_config(app: Any, limits: ConnectionLimits | None = None) -> Any:
    """uvicorn's configuration for `app` as `zuziz serve` runs it: CONFIG, and the
    HTTP protocol that keeps `limits` (a `ConnectionLimits`, the defaults when None)."""
    import uvicorn

    from .connections import protocol_class

    limits = (limits or ConnectionLimits()).within_file_limit()
    return uvicorn.Config(app, **CONFIG, http=protocol_class(limits))


def _bind(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host.strip("[]") else socket.AF_INET
    # IPPROTO_TCP by name: asyncio turns Nagle's algorithm off (TCP_NODELAY) only on
    # sockets that say they are TCP, and without it every answer on a kept-alive
    # connection waits for the client's delayed acknowledgement (about 40 ms).
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host.strip("[]"), port))
    except OSError as error:
        sock.close()
        raise cli.UsageError(f"cannot listen on {host}:{port} ({error.strerror})")
    sock.listen(128)
    sock.set_inheritable(True)
    return sock


def _server_class() -> Any:
    import uvicorn

    class Server(uvicorn.Server):
        """uvicorn's server, ending on SIGTERM or SIGINT without raising the signal again,
        so that the command can sync, release the database and exit 0."""

        @contextlib.contextmanager
        def capture_signals(self) -> Iterator[None]:
            def stop(number: int, frame: Any) -> None:
                if self.should_exit and number == signal.SIGINT:
                    self.force_exit = True
                self.should_exit = True

            previous = {s: signal.signal(s, stop) for s in (signal.SIGTERM, signal.SIGINT)}
            try:
                yield
            finally:
                for number, handler in previous.items():
                    signal.signal(number, handler)

        def install_signal_handlers(self) -> None:  # uvicorn before capture_signals
            for number in (signal.SIGTERM, signal.SIGINT):
                signal.signal(number, lambda n, f: setattr(self, "should_exit", True))

    return Server


def run(args: Any, factory: cli.EncoderFactory, out: TextIO, err: TextIO) -> int:
    """Serves until SIGTERM or Ctrl-C; returns the exit status."""
    try:
        import uvicorn  # noqa: F401
        import starlette  # noqa: F401
        import httptools  # noqa: F401
    except ImportError as error:
        raise cli.UsageError(f"zuziz serve needs the server's packages ({error.name} is "
                             "missing); pip install \"zuziz[server]\"")
    from .app import build_app

    loopback = is_loopback(args.host)
    token = read_token(Path(args.token_file)) if args.token_file else None
    if not loopback and token is None:
        raise cli.UsageError(f"listening on {args.host} needs a bearer token: give "
                             "--token-file F (readable by its owner only)")
    for given, name in ((args.watch is not None, "--watch"), (args.whole, "--whole"),
                        (args.keep_removed, "--keep-removed")):
        if given and args.tree is None:
            raise cli.UsageError(f"{name} needs --tree")
    sock = _bind(args.host, args.port)
    try:
        service = Service(Path(args.db), tree=Path(args.tree) if args.tree else None,
                          watch=args.watch, encoder_factory=factory,
                          passages=not args.whole, remove_missing=not args.keep_removed)
    except BaseException:
        sock.close()
        raise
    status = cli.EXIT_OK
    app = None
    try:
        app = build_app(service, token=token, loopback=loopback, cors_origins=args.cors)
        host, port = sock.getsockname()[:2]
        shown = f"[{host}]" if ":" in host else host
        out.write(f"zuziz serve: http://{shown}:{port}/ database {Path(args.db).resolve()}"
                  + (f" tree {service.root}" if service.root else "") + "\n")
        out.flush()
        if service.runner is not None:
            service.runner.start()
        limits = ConnectionLimits(header_timeout=args.header_timeout,
                                  body_timeout=args.body_timeout,
                                  per_client=args.client_connections)
        _server_class()(uvicorn_config(app, limits)).run(sockets=[sock])
    finally:
        sock.close()
        try:
            if app is not None:
                app.state.workers.close()  # the library calls of requests cut short end first
        finally:
            service.close()
            out.write("zuziz serve: stopped; database synced\n")
            out.flush()
    return status

