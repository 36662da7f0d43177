"""`zuziz.Client` against plain loopback HTTP servers: redirects and the bearer token."""

import http.server
import json
import threading

import pytest

import zuziz


class Recorder(http.server.BaseHTTPRequestHandler):
    """Answers every request as its server's `answer(path)` says and records the request's
    path and Authorization header in `server.seen`."""

    def _handle(self):
        self.server.seen.append((self.path, self.headers.get("Authorization")))
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        status, headers, body = self.server.answer(self.path)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = _handle

    def log_message(self, *args):
        pass


@pytest.fixture
def serve():
    """Starts loopback servers, each answering by a function of the path; stops them all."""
    servers = []

    def start(answer):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        server.answer, server.seen = answer, []
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server, f"http://127.0.0.1:{server.server_address[1]}"

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


HEALTH = (200, {"Content-Type": "application/json"}, json.dumps({"status": "ok"}).encode())


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_redirect_to_another_origin_is_refused_and_the_token_stays(serve, status):
    """urllib copied the Authorization header into a redirected request, so a server
    (or whoever answered in its place) could send the token to any host."""
    elsewhere, elsewhere_url = serve(lambda path: HEALTH)
    origin, url = serve(lambda path: (status, {"Location": elsewhere_url + path}, b"moved"))
    client = zuziz.Client(url, token="s3cret-token")
    for call in (client.health, lambda: client.search("gold")):
        with pytest.raises(zuziz.client.ClientError) as refused:
            call()
        assert refused.value.status == status
        assert refused.value.message == (
            f"the server redirected to another origin ({elsewhere_url}"
            f"{origin.seen[-1][0]}); not followed, so that the token stays with the server")
    assert elsewhere.seen == []
    assert [token for _, token in origin.seen] == ["Bearer s3cret-token"] * 2


def test_a_redirect_within_the_origin_is_followed_with_the_token(serve):
    def answer(path):
        if path == "/v1/health":
            return 302, {"Location": "/v1/health/"}, b""
        return HEALTH

    server, url = serve(answer)
    assert zuziz.Client(url, token="t").health() == {"status": "ok"}
    assert server.seen == [("/v1/health", "Bearer t"), ("/v1/health/", "Bearer t")]


@pytest.mark.parametrize("target", [
    "http://localhost:{port}/v1/health",   # another host name for the same machine
    "https://127.0.0.1:{port}/v1/health",  # another scheme
    "http://127.0.0.1:{other}/v1/health",  # another port
])
def test_every_part_of_the_origin_counts(serve, target):
    other, other_url = serve(lambda path: HEALTH)
    ports = {}
    server, url = serve(lambda path: (302, {"Location": target.format(**ports)}, b""))
    ports.update(port=server.server_address[1], other=other.server_address[1])
    with pytest.raises(zuziz.client.ClientError, match="redirected to another origin"):
        zuziz.Client(url, token="t").health()
    assert other.seen == [] and len(server.seen) == 1
