"""`zuziz serve` as it runs: a real server process on a free loopback port, a small
workflow tree ingested in its background, asked through `zuziz.Client`, raw HTTP
and `zuziz search --server`; then its security rules, SIGTERM and SIGKILL."""

import asyncio
import http.client
import json
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import zuziz
from zuziz import cli
from test_cli import CHARTS, JOURNALS, png, write_tree

pytest.importorskip("starlette", reason="the server's packages (zuziz[server]) are not installed")
pytest.importorskip("uvicorn", reason="the server's packages (zuziz[server]) are not installed")

SECRET = b"secret bytes outside the tree\n"

# A journal long enough for several passages; the words of its last section are
# nowhere else in the tree.
LONG_JOURNAL = "2025-03-15_Journal.md"
LONG_TEXT = (
    "# Silver Journal: warehouses run dry\n\nGold: $2,700.00 | Bias: neutral\n\n"
    "## Morning\n" + " ".join(f"Traders weighed rate path number {i} while bullion "
                                "drifted in a narrow range." for i in range(20)) + "\n\n"
    "## Flows\n" + " ".join(f"Exchange traded fund holdings changed by lot {i} as "
                              "investors rebalanced portfolios." for i in range(20)) + "\n\n"
    "## Vaults\nComex warehouse inventories of silver fell to a two-year low as Indian "
    "importers drained the London vaults; lease rates spiked above eight percent.\n")


class Server:
    """`python -m zuziz serve ...` on a free loopback port; stopped by the test or at exit."""

    def __init__(self, *args, cwd):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "zuziz", "serve", *map(str, args), "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
        line = self.process.stdout.readline()
        if not line.startswith("zuziz serve: http://"):
            self.process.kill()
            raise AssertionError(f"no server: {line!r} {self.process.stderr.read()}")
        self.url = line.split()[2].rstrip("/")
        self.port = int(self.url.rsplit(":", 1)[1])

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body bytes) of one raw request."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
            connection.request(method, path, body=data, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def wait_ingested(self, runs=1, timeout=120):
        client = zuziz.Client(self.url)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state = client.ingest_status()
            if state["runs"] >= runs and state["state"] != "running":
                return state
            time.sleep(0.1)
        raise AssertionError(f"ingest did not finish: {state}")

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out, err


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    root = tmp_path_factory.mktemp("serve")
    tree = write_tree(root / "out")
    (tree / LONG_JOURNAL).write_text(LONG_TEXT, encoding="utf-8")
    (root / "secret.png").write_bytes(png((10, 200, 10)) + SECRET)  # a PNG, then the secret
    # A chart inside the tree that is a link to a file outside it.
    (tree / "charts" / "ESCAPE.png").symlink_to(root / "secret.png")
    return root


@pytest.fixture(scope="module")
def server(work):
    s = Server(work / "db", "--tree", work / "out", cwd=work)
    s.wait_ingested()
    yield s
    code, out, err = s.stop()
    assert code == 0, err
    assert "Traceback" not in err


@pytest.fixture(scope="module")
def client(server):
    return zuziz.Client(server.url)


def titles(hits):
    return [h["title"] for h in hits]


def test_searches_every_mode_with_filters(server, client):
    question = "are central banks still buying gold for their reserves?"
    for mode in ("hybrid", "vector", "lexical"):
        hits = client.search(question, 5, mode=mode)
        assert hits[0]["title"] == "Gold Journal: central banks keep buying", mode
        assert [h["rank"] for h in hits] == list(range(1, len(hits) + 1))
        assert hits[0]["snippet"] and "Central banks" in hits[0]["snippet"]
    hits = client.search("dollar gold silver metals", 10, mode="lexical", kind="journal",
                         date_from="2025-03-11", date_to="2025-03-12", bias="bearish")
    assert sorted(h["date"] for h in hits) == ["2025-03-11", "2025-03-12"]
    assert {h["kind"] for h in hits} == {"journal"} and {h["bias"] for h in hits} == {"BEARISH"}
    hits = client.search("gold", 10, mode="vector", one_per_date=True)
    assert len({h["date"] for h in hits}) == len(hits)
    hits = client.search("gold", 10, mode="hybrid", date="2025-03-12", exhaustive_filter=True)
    assert [h["title"] for h in hits] == ["Dollar Journal: DXY surge weighs on metals"]
    # The command line asks the same server and prints the same hits.
    result = subprocess.run([sys.executable, "-m", "zuziz", "search", question, "-k", "5",
                             "--server", server.url, "--json"], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    rows = [json.loads(line) for line in result.stdout.splitlines()]
    assert [r["id"] for r in rows] == [h["id"] for h in client.search(question, 5)]


def test_rerank_rescores_and_shows_the_closest_sentence(server, client, work):
    question = "Why did silver get scarce in the storage vaults?"
    for mode in ("hybrid", "vector"):
        hits = client.search(question, 3, mode=mode, rerank=True)
        best = hits[0]
        assert best["source"] == str(work / "out" / LONG_JOURNAL), (mode, best)
        assert best["snippet"].startswith("Comex warehouse inventories of silver fell")
        document = client.document(best["id"])  # the id is the rescored passage's
        assert best["passage"] == next(p["number"] for p in document["passages"]
                                       if p["id"] == best["id"])
        assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
    # The command line asks the server for the same.
    result = subprocess.run([sys.executable, "-m", "zuziz", "search", question, "-k", "3",
                             "--rerank", "--server", server.url, "--json"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert [json.loads(line)["id"] for line in result.stdout.splitlines()] == [
        h["id"] for h in client.search(question, 3, rerank=True)]
    for body in ({"query": question, "rerank": "yes"}, {"like": best["id"], "rerank": True},
                 {"query": question, "rerank": True, "results": "records"}):
        status, _, _ = server.request("POST", "/v1/search", body)
        assert status == 400, body


def test_document_hits_with_the_passage_that_matched(server, client, work):
    question = "Comex warehouse inventories in the London vaults"
    for mode in ("hybrid", "vector", "lexical"):
        hits = client.search(question, 5, mode=mode)
        assert [h["source"] for h in hits].count(str(work / "out" / LONG_JOURNAL)) == 1, mode
        best = hits[0]
        assert (best["title"], best["kind"], best["date"]) == (
            "Silver Journal: warehouses run dry", "journal", "2025-03-15"), mode
        assert "warehouse inventories" in best["snippet"] and best["id"] == best["ids"][0]
    document = client.document(best["id"])
    passages = document["passages"]
    assert len(passages) >= 3 and document["title"] == "Silver Journal: warehouses run dry"
    assert [p["number"] for p in passages] == list(range(len(passages)))
    assert document["ids"] == [p["id"] for p in passages] and best["id"] in document["ids"]
    # Each passage is the file's bytes over its span; the best is the last one.
    raw = (work / "out" / LONG_JOURNAL).read_bytes()
    for p in passages:
        assert raw[p["begin"]:p["end"]].decode() == p["text"]
    assert best["passage"] == passages[-1]["number"] and "Comex" in passages[-1]["text"]
    # Any passage of the document opens the same document.
    assert client.document(passages[0]["id"]) == document
    # Records on request: the passages themselves, one per hit.
    records = client.search(question, 3, mode="lexical", results="records")
    assert records[0]["id"] == passages[-1]["id"] and "ids" not in records[0]
    status, _, body = server.request("POST", "/v1/search", {"query": question, "k": 2})
    answer = json.loads(body)
    assert (status, answer["results"], answer["hits"][0]["id"]) == (200, "documents",
                                                                    best["id"])
    # A chart is a document stored whole: no passages.
    chart = client.search("chart", 1, mode="vector", kind="chart")[0]
    assert client.document(chart["id"])["passages"] == []


@pytest.mark.parametrize("results", ["documents", "records"])
def test_figure_ranges(server, client, results):
    ids = client.add([{"text": f"Bullion note at {price}", "kind": "premarket",
                       "gold_price": price, "vix": vix}
                      for price, vix in [(2000, 12.5), (2500, 18), (3000, 30)]])
    try:
        # The tree's journals say gold at 2,650.50, the long one at 2,700.
        cases = [({"gold_price_min": 2400, "gold_price_max": 2600}, {ids[1]}, set()),
                 ({"gold_price_min": 2680, "gold_price_max": 2700}, set(), {LONG_JOURNAL}),
                 ({"gold_price_min": 2650, "vix_max": 20}, set(), set()),
                 ({"vix_min": 12.5, "vix_max": 18}, {ids[0], ids[1]}, set())]
        for bounds, added, files in cases:
            hits = client.search("bullion gold note", 50, mode="vector", results=results,
                                 **bounds)
            assert {h["id"] for h in hits if h["id"] in ids} == added, bounds
            assert {pathlib.Path(h["source"]).name for h in hits if h["source"]} == files, bounds
    finally:
        client.delete(ids)


def test_ask_answers_with_a_quoted_sentence_and_figures_by_date(client):
    found = client.ask("How much did central banks add to their reserves in March?")
    assert found["understood"] == {"date_from": "2025-03-01", "date_to": "2025-03-31",
                                   "anchor": "2025-03-15"}
    assert found["answered"] and "sixty tonnes" in found["answer"][0]["text"]
    assert found["answer"][0]["source"].endswith("2025-03-13_Journal.md")
    # The flags win: a kind given beside the question.
    assert client.ask("What did the weekly rundown say?", kind="premarket")[
        "answer"][0]["source"].endswith("2025-03-09_premarket.md")
    figures = client.figures(date_from="2025-03-11", date_to="2025-03-12")
    assert [(r["date"], r["bias"], r["gold_price"]) for r in figures["rows"]] == [
        ("2025-03-11", "BEARISH", 2650.5), ("2025-03-12", "BEARISH", 2650.5)]
    with pytest.raises(zuziz.client.ClientError, match="date_from 2025-03-12 is after"):
        client.figures(date_from="2025-03-12", date_to="2025-03-11")


def test_a_second_process_cannot_open_the_served_database(server, work):
    with pytest.raises(RuntimeError, match="Database directory is already in use"):
        zuziz.open_database(str(work / "db"))


def test_chart_image_and_similar_charts(server, client, work):
    charts = client.search("chart", 10, mode="vector", kind="chart")
    by_name = {pathlib.Path(h["source"]).name: h for h in charts}
    assert set(CHARTS) <= set(by_name)
    gold = by_name["GOLD.png"]
    assert gold["image"] == f"/v1/records/{gold['id']}/image"
    assert client.image(gold["id"]) == (work / "out" / "charts" / "GOLD.png").read_bytes()
    status, headers, _ = server.request("GET", gold["image"])
    assert (status, headers["content-type"]) == (200, "image/png")
    similar = client.search(like=gold["id"], k=3, kind="chart")
    assert similar[0]["id"] == gold["id"] and {h["kind"] for h in similar} == {"chart"}
    assert client.get(gold["id"])["image"] == gold["image"]


def test_no_path_outside_the_tree_is_served(server, client, work):
    tree = work / "out"
    # Chart records naming files outside the tree in every way a path can.
    sources = [str(tree / ".." / "secret.png"), str(work / "secret.png"), "/etc/passwd",
               str(tree / "charts" / "ESCAPE.png"), str(tree / "charts" / "%2e%2e%2fsecret.png"),
               str(tree / "charts") + "/../../secret.png"]
    vector = np.ones(512).tolist()
    ids = client.add([{"vector": vector, "kind": "chart", "source": s} for s in sources])
    # Records: as documents, the link and the added record naming it would be one.
    escape = [h for h in client.search("x", 20, mode="vector", kind="chart", results="records")
              if h["source"].endswith("ESCAPE.png") and h["id"] not in ids]
    assert escape, "the ingest stores the link as a chart"
    for id_ in ids + [escape[0]["id"]]:
        status, _, body = server.request("GET", f"/v1/records/{id_}/image")
        assert status == 404 and SECRET not in body, id_
    # Paths in the URL itself.
    for path in ["/v1/records/..%2F..%2Fsecret.png/image", "/v1/records/%2e%2e/image",
                 "/static/../../../secret.png", "/static/..%2F..%2F..%2Fsecret.png",
                 "/static/%2e%2e/%2e%2e/__init__.py", "/static//etc/passwd",
                 "/static/..\\..\\app.py", f"/v1/records/{ids[0]}%2Fimage"]:
        status, _, body = server.request("GET", path)
        assert status in (400, 404) and SECRET not in body and b"import" not in body, path
    client.delete(ids)
    # Nor is anything read from such a file: a text record naming a markdown file
    # outside the tree has that file's name as its title, not its heading.
    (work / "private.md").write_text("# Private heading\n\nprivate words\n")
    [id_] = client.add([{"text": "private words", "source": str(work / "private.md")}])
    assert client.get(id_)["title"] == "private.md"
    hit = client.search("private words", 1, mode="lexical")[0]
    assert (hit["id"], hit["title"], hit["snippet"]) == (id_, "private.md", "")
    client.delete([id_])


def test_the_ingest_reads_no_file_a_client_names(server, client, work):
    """A record added through the API with "kind": "journal" and a "source" outside the
    tree was read by the next ingest run, which any client may start: the file's words
    reached the lexical index, and matched_terms told the client which words it held."""
    tree = work / "out"
    outside = work / "outside_Journal.md"
    outside.write_text("# Outside\n\nquixotically zygomorphic marmalade\n")
    sources = [str(outside), str(tree / ".." / outside.name), outside.name,  # cwd: work
               str(tree / ".." / "gone_Journal.md")]  # no such file
    ids = client.add([{"vector": np.ones(512).tolist(), "kind": "journal", "source": s}
                      for s in sources])
    runs = client.ingest_status()["runs"]
    client.ingest()
    state = server.wait_ingested(runs + 1)
    for results in ("records", "documents"):
        assert client.search("quixotically zygomorphic marmalade", 5, mode="lexical",
                             results=results) == [], results
    assert b"zygomorph" not in (work / "db" / "lexical.bm25").read_bytes()
    for source in sources:
        assert (f"{source}: not a file of the tree; not read, not in the lexical index"
                in state["last_run"]["warnings"]), source
    # A record climbing out of the tree is none of the tree's files: its removal told
    # whether the file it names exists.
    assert [client.get(i)["source"] for i in ids] == sources
    client.delete(ids)


def test_add_get_delete_records(server, client):
    text = "Platinum supply deficit widens as South African mines stall"
    ids = client.add([
        {"text": text, "kind": "journal", "date": "2025-04-01", "asset": "XPTUSD",
         "bias": "bullish", "gold_price": 2700},
        {"text": "Palladium drifts sideways", "kind": "journal", "date": "2025-04-02"}])
    record = client.get(ids[0])
    assert (record["kind"], record["date"], record["asset"], record["bias"]) == (
        "journal", "2025-04-01", "XPTUSD", "BULLISH")
    assert record["figures"]["gold_price"] == 2700.0 and record["figures"]["vix"] is None
    assert client.search("platinum mines deficit", 1, mode="lexical")[0]["id"] == ids[0]
    assert client.search(text, 1, mode="vector")[0]["id"] == ids[0]
    # A batch with one unknown id removes nothing.
    with pytest.raises(zuziz.client.ClientError) as refused:
        client.delete([ids[0], 10**9])
    assert (refused.value.status, refused.value.message) == (404, "no record with id 1000000000")
    assert client.get(ids[0])["id"] == ids[0]
    assert client.delete(ids) == 2
    with pytest.raises(zuziz.client.ClientError, match="404: no record with id"):
        client.get(ids[0])
    assert ids[0] not in [h["id"] for h in client.search("platinum mines", 5, mode="lexical")]
    # Vectors: the nearest of a stored vector is itself.
    rng = np.random.default_rng(7)
    rows = rng.standard_normal((3, 512))
    vids = client.add([{"vector": r.tolist(), "kind": "unknown"} for r in rows])
    assert client.search(vector=rows[1].tolist(), k=1, kind="unknown")[0]["id"] == vids[1]
    client.delete(vids)


LONG = "x" * 1001
ERRORS = [
    # (method, path, body, status, message)
    ("POST", "/v1/search", b"{not json", 400, "the request body is not valid JSON"),
    ("POST", "/v1/search", [1, 2], 400, "the request body must be a JSON object"),
    ("POST", "/v1/search", {"query": "gold", "k": 0}, 400, "k must be between 1 and 100"),
    ("POST", "/v1/search", {"query": "gold", "k": 101}, 400, "k must be between 1 and 100"),
    ("POST", "/v1/search", {"query": "gold", "k": "5"}, 400, "k must be a whole number"),
    ("POST", "/v1/search", {"query": LONG}, 400, "query is longer than 1000 characters"),
    ("POST", "/v1/search", {"query": "  "}, 400, "query is empty"),
    ("POST", "/v1/search", {"query": "gold", "mode": "fuzzy"}, 400,
     "mode must be one of hybrid, vector, lexical"),
    ("POST", "/v1/search", {"query": "gold", "kind": "poem"}, 400,
     "kind must be one of " + ", ".join(
         ["journal", "chart", "catalyst_watchlist", "institutional_matrix",
          "economic_calendar", "weekly_rundown", "3m_report", "1y_report", "monthly_report",
          "yearly_report", "premarket", "unknown"])),
    ("POST", "/v1/search", {"query": "gold", "date_from": "2025-13-01"}, 400,
     "date_from: '2025-13-01' is not a date of the form YYYY-MM-DD"),
    ("POST", "/v1/search", {"query": "gold", "date_from": "2025-03-12",
                            "date_to": "2025-03-11"}, 400,
     "date_from 2025-03-12 is after date_to 2025-03-11"),
    ("POST", "/v1/search", {"query": "the and of", "mode": "lexical"}, 400,
     "the question has no searchable words; try other words or mode vector"),
    ("POST", "/v1/search", {"vector": [1.0, 2.0]}, 400, "vector must be a list of 512 numbers"),
    ("POST", "/v1/search", {"like": 10**9}, 404, "no record with id 1000000000"),
    ("POST", "/v1/search", b"{" + b" " * (1 << 20) + b"}", 413,
     "the request body is larger than 1048576 bytes"),
    ("POST", "/v1/records", {"records": []}, 400, "records must be a non-empty list"),
    ("POST", "/v1/records", {"records": [{"text": "a"}] * 257}, 400,
     "a batch holds at most 256 records"),
    ("POST", "/v1/records", {"records": [{"text": "a"}, {"vector": [0.0] * 512}]}, 400,
     "records of one batch must all have a text or all a vector"),
    ("POST", "/v1/records", {"records": [{"text": "a", "date": "March"}]}, 400,
     "date: 'March' is not a date of the form YYYY-MM-DD"),
    ("POST", "/v1/records", {"records": [{"vector": [float("nan")] + [0.0] * 511}]}, 400,
     "vector must hold finite numbers"),
    ("POST", "/v1/records/delete", {"ids": ["1"]}, 400, "ids must be whole numbers"),
    ("POST", "/v1/records/delete", {"ids": list(range(257))}, 400,
     "a batch holds at most 256 ids"),
    ("POST", "/v1/search", {"query": "gold", "results": "passages"}, 400,
     "results must be one of documents, records"),
    ("POST", "/v1/search", {"query": "gold", "gold_price_min": "2600"}, 400,
     "gold_price_min must be a number"),
    ("POST", "/v1/search", {"query": "gold", "vix_min": 30, "vix_max": 20.5}, 400,
     "vix_min 30 is above vix_max 20.5"),
    ("POST", "/v1/search", b'{"query": "gold", "dxy_max": NaN}', 400,
     "dxy_max must be a finite number"),
    ("POST", "/v1/search", {"query": "gold", "gsr_min": 10**400}, 400,
     "gsr_min must be a finite number"),
    ("GET", "/v1/documents/99999999", None, 404, "no record with id 99999999"),
    ("GET", "/v1/records/abc", None, 404, "no record with id abc"),
    ("GET", "/v1/records/99999999999999999999999", None, 404,
     "no record with id 99999999999999999999999"),
    ("GET", "/v1/nothing", None, 404, "Not Found"),
    ("DELETE", "/v1/search", None, 405, "Method Not Allowed"),
    # Each of these was a 500.
    ("POST", "/v1/search", b'{"query": ' + b"[" * 100_000 + b"]" * 100_000 + b"}", 400,
     "the request body is nested too deeply"),
    ("POST", "/v1/search", {"like": -1}, 400, "like must be between 0 and 18446744073709551615"),
    ("POST", "/v1/search", {"like": 1 << 64}, 400,
     "like must be between 0 and 18446744073709551615"),
    ("POST", "/v1/records/delete", {"ids": [1, 1 << 64]}, 400,
     "ids must be between 0 and 18446744073709551615"),
    ("POST", "/v1/records/delete", {"ids": [-1]}, 400,
     "ids must be between 0 and 18446744073709551615"),
    ("POST", "/v1/search", b'{"query": "gold \\ud800"}', 400,
     "query must be valid Unicode text (it holds a lone surrogate)"),
    ("POST", "/v1/search", b'{"query": "gold", "asset": "\\udfff"}', 400,
     "asset must be valid Unicode text (it holds a lone surrogate)"),
    ("POST", "/v1/search", b'{"query": "gold", "mode": "lexical", "bias": "\\ud800x"}', 400,
     "bias must be valid Unicode text (it holds a lone surrogate)"),
    ("POST", "/v1/records", b'{"records": [{"text": "a \\ud800"}]}', 400,
     "text must be valid Unicode text (it holds a lone surrogate)"),
    ("POST", "/v1/records", b'{"records": [{"text": "a", "source": "\\ud800.md"}]}', 400,
     "source must be valid Unicode text (it holds a lone surrogate)"),
    ("POST", "/v1/search", {"vector": [10**400] + [0] * 511}, 400,
     "vector must hold finite numbers"),
    ("POST", "/v1/records", {"records": [{"text": "a", "gold_price": 10**400}]}, 400,
     "gold_price must be a finite number"),
    # Ids are ASCII digits: an Arabic-Indic or a full-width 1 is no id.
    ("GET", "/v1/records/%D9%A1", None, 404, "no record with id \u0661"),
    ("GET", "/v1/records/%EF%BC%91", None, 404, "no record with id \uff11"),
    ("GET", "/v1/documents/%D9%A1", None, 404, "no record with id \u0661"),
    ("GET", "/v1/records/%D9%A1/image", None, 404, "no record with id \u0661"),
]


@pytest.mark.parametrize("method,path,body,status,message", ERRORS,
                         ids=[f"{e[0]} {e[1]} {e[3]} {e[4][:30]}" for e in ERRORS])
def test_errors_are_one_json_shape(server, method, path, body, status, message):
    got, headers, text = server.request(method, path, body,
                                        {"Content-Type": "application/json"})
    assert (got, json.loads(text)) == (status, {"error": {"status": status, "message": message}})
    assert headers["content-type"] == "application/json"


def test_a_chunked_body_is_refused_once_past_the_limit(server):
    """A body without a Content-Length is counted as it arrives."""
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    try:
        chunks = iter([b'{"query": "gold", "pad": "', b"x" * (1 << 20), b'"}'])
        connection.request("POST", "/v1/search", body=chunks,
                           headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        assert (response.status, json.loads(response.read())["error"]["message"]) == (
            413, "the request body is larger than 1048576 bytes")
    finally:
        connection.close()


def bare_app(search, quick=False):
    """The application over a stand-in service that only searches, with `search(body)`."""
    from types import SimpleNamespace

    from zuziz.server import Limits
    from zuziz.server.app import build_app

    service = SimpleNamespace(limits=Limits(), search=search, is_quick=lambda body: quick,
                              is_bounded=lambda body: "scan" not in body["query"])
    for name in ("health", "stats", "record", "document", "ingest_status", "add", "delete",
                 "image", "start_ingest", "ask", "figures"):
        setattr(service, name, None)
    return build_app(service)


async def post_search(app, request):
    """(status, JSON answer, the error raised again for the server's log or None) of
    POST /v1/search, driven without sockets."""
    body = json.dumps(request).encode()
    scope = {"type": "http", "method": "POST", "path": "/v1/search", "raw_path": b"/v1/search",
             "root_path": "", "query_string": b"", "scheme": "http", "http_version": "1.1",
             "server": ("127.0.0.1", 8765), "client": ("127.0.0.1", 50000),
             "headers": [(b"host", b"127.0.0.1:8765"),
                         (b"content-length", str(len(body)).encode())]}
    sent = []

    async def receive():
        return {"type": "http.request", "body": body, "more_body": False}

    async def send(message):
        sent.append(message)

    raised = None
    try:
        await app(scope, receive, send)
    except Exception as error:  # noqa: BLE001 - returned to the test
        raised = error
    return sent[0]["status"], json.loads(b"".join(m.get("body", b"") for m in sent[1:])), raised


@pytest.fixture
def long_idle(monkeypatch):
    """Searches count as following one another however far apart they come."""
    from zuziz.server.app import SearchEndpoint

    monkeypatch.setattr(SearchEndpoint, "IDLE_SECONDS", 3600.0)


def test_searches_run_on_the_loop_only_alone_after_an_idle_spell(long_idle, monkeypatch):
    from zuziz.server.app import SearchEndpoint

    ran = []
    together = threading.Barrier(2, timeout=10)

    def search(body):
        ran.append((body["query"], threading.current_thread()))
        if body["query"].startswith("together"):
            together.wait()  # breaks unless both searches run at the same time
        return {"hits": []}

    app = bare_app(search)
    fine = (200, {"hits": []}, None)

    async def scenario():
        loop = threading.current_thread()
        assert await post_search(app, {"query": "first"}) == fine
        assert await post_search(app, {"query": "next"}) == fine
        monkeypatch.setattr(SearchEndpoint, "IDLE_SECONDS", 0.0)  # every pause is long
        assert await asyncio.gather(post_search(app, {"query": "together 1"}),
                                    post_search(app, {"query": "together 2"})) == [fine] * 2
        assert await post_search(app, {"query": "after a pause"}) == fine
        assert await post_search(app, {"query": "a scan, alone"}) == fine
        return {query: thread is loop for query, thread in ran}

    try:
        on_the_loop = asyncio.run(scenario())
    finally:
        app.state.workers.close()
    assert on_the_loop == {"first": True, "next": False, "together 1": False,
                           "together 2": False, "after a pause": True, "a scan, alone": False}


@pytest.mark.parametrize("quick,searched_before", [(False, True), (False, False), (True, True)],
                         ids=["worker thread", "event loop, idle", "event loop, quick"])
def test_an_unexpected_search_error_is_a_500_without_its_text(long_idle, quick,
                                                               searched_before):
    """The search route answers past the application's routing; its errors still reach
    the application's handler, wherever the search ran."""
    ran_on = []

    def search(body):
        ran_on.append(threading.current_thread())
        if body["query"] == "fail":
            raise RuntimeError("secret detail")
        return {"hits": []}

    app = bare_app(search, quick)

    async def scenario():
        if searched_before:
            await post_search(app, {"query": "fine"})
        return threading.current_thread(), await post_search(app, {"query": "fail"})

    try:
        loop, (status, answer, raised) = asyncio.run(scenario())
    finally:
        app.state.workers.close()
    assert (ran_on[-1] is loop) == (quick or not searched_before)
    assert status == 500 and answer == {"error": {
        "status": 500, "message": "internal error; the server's log has the details"}}
    assert str(raised) == "secret detail"  # raised again, for the log


def test_health_stats_openapi_and_page(server, client):
    assert client.health()["status"] == "ok"
    stats = client.stats()
    long_passages = len(client.document(client.search("Comex warehouse", 1)[0]["id"])["ids"])
    assert stats["kinds"]["journal"] == len(JOURNALS) + long_passages
    assert stats["ingest"]["state"] in ("idle", "running")
    status, headers, body = server.request("GET", "/v1/openapi.json")
    described = json.loads(body)["paths"]
    assert set(described) == {"/v1/health", "/v1/stats", "/v1/search", "/v1/records",
                              "/v1/records/delete", "/v1/records/{id}",
                              "/v1/records/{id}/image", "/v1/documents/{id}", "/v1/ingest",
                              "/v1/ask", "/v1/figures"}
    status, headers, body = server.request("GET", "/")
    assert status == 200 and b'id="query"' in body
    # The page's own files, and nothing served cross-origin unless asked for.
    for path in ["/static/app.js", "/static/style.css"]:
        status, headers, _ = server.request("GET", path, headers={"Origin": "http://evil"})
        assert status == 200 and "access-control-allow-origin" not in headers
    status, headers, _ = server.request("OPTIONS", "/v1/search", headers={
        "Origin": "http://evil", "Access-Control-Request-Method": "POST"})
    assert "access-control-allow-origin" not in headers
    # A page that renamed itself to this machine's address cannot reach the API.
    for host in ["evil.example", "evil.example:80", "127.0.0.1.evil.example", "[::2]"]:
        for method, path, body in [("GET", "/v1/health", None),
                                   ("POST", "/v1/search", {"query": "gold"})]:
            status, _, answer = server.request(method, path, body, headers={"Host": host})
            assert (status, json.loads(answer)["error"]["message"]) == (
                400, "the Host header must name this machine (127.0.0.1, localhost or [::1])")
    for host in ["localhost", f"localhost:{server.port}", "[::1]:1"]:
        assert server.request("GET", "/v1/health", headers={"Host": host})[0] == 200


def test_slow_and_vanishing_clients_harm_no_one(server, client):
    slow = socket.create_connection(("127.0.0.1", server.port))
    slow.sendall(b"POST /v1/search HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # never finishes
    slow_body = socket.create_connection(("127.0.0.1", server.port))
    slow_body.sendall(b"POST /v1/search HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"q")
    for _ in range(5):  # gone before the answer
        gone = socket.create_connection(("127.0.0.1", server.port))
        body = json.dumps({"query": "gold rally", "k": 10}).encode()
        gone.sendall(b"POST /v1/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                     + str(len(body)).encode() + b"\r\n\r\n" + body)
        gone.close()
    answers, failures = [], []

    def ask(i):
        try:
            answers.append(client.search(f"gold rally {i}", 3, mode="vector")[0]["id"])
        except Exception as error:  # noqa: BLE001 - every failure is reported below
            failures.append(error)

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    slow.close()
    slow_body.close()
    assert failures == [] and len(answers) == 16


def test_import_zuziz_loads_no_server_package():
    code = ("import sys, zuziz; c = zuziz.Client('http://127.0.0.1:1'); "
            "print(sorted(m for m in ('starlette', 'uvicorn', 'urllib.request', 'http.client', "
            "'zuziz.server') if m in sys.modules))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stdout.strip()) == (0, "[]"), result.stderr


def test_client_names_come_after_the_core_names():
    names = [n for n in zuziz.__dict__ if not n.startswith("_")]
    assert names.index("Client") > names.index("hybrid_query")


# ---------------------------------------------------------------------------
# Security, shutdown and crashes: servers of their own.


def token_file(path, token="s3cret-token", mode=0o600):
    path.write_text(token + "\n")
    path.chmod(mode)
    return path


@pytest.mark.parametrize("args,message", [
    (["--host", "0.0.0.0"], "zuziz serve: error: listening on 0.0.0.0 needs a bearer token: "
                           "give --token-file F (readable by its owner only)"),
    (["--host", "::"], "zuziz serve: error: listening on :: needs a bearer token: "
                       "give --token-file F (readable by its owner only)"),
    (["--token-file", "{open}"], "zuziz serve: error: {open}: the token file must be readable "
                                 "by its owner only (chmod 600)"),
    (["--token-file", "{missing}"], "zuziz serve: error: {missing}: cannot read the token "
                                    "file (No such file or directory)"),
    (["--watch", "5"], "zuziz serve: error: --watch needs --tree"),
    (["--whole"], "zuziz serve: error: --whole needs --tree"),
])
def test_refused_before_listening(tmp_path, args, message):
    names = {"open": str(token_file(tmp_path / "open", mode=0o644)),
             "missing": str(tmp_path / "missing")}
    args = [a.format(**names) for a in args]
    result = subprocess.run([sys.executable, "-m", "zuziz", "serve", str(tmp_path / "db"),
                             *args], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (2, "",
                                                                 message.format(**names) + "\n")
    assert not (tmp_path / "db").exists()


@pytest.mark.parametrize("args,message", [
    (["--server", "http://127.0.0.1:1"], "zuziz search: error: http://127.0.0.1:1: cannot "
                                         "reach http://127.0.0.1:1: [Errno 111] Connection "
                                         "refused"),
    (["--db", "x", "--token-file", "t"], "zuziz search: error: --token-file goes with --server"),
])
def test_search_server_mistakes(tmp_path, args, message):
    result = subprocess.run([sys.executable, "-m", "zuziz", "search", "gold", *args],
                            capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", message + "\n")


def test_bearer_token(tmp_path):
    secret = token_file(tmp_path / "token")
    server = Server(tmp_path / "db", "--token-file", secret, "--cors", "http://app.example",
                    cwd=tmp_path)
    try:
        # --cors: the named origin's preflight is answered (before the token is asked
        # for, as browsers send none), another origin's is not.
        for origin, allowed in [("http://app.example", "http://app.example"),
                                ("http://evil.example", None)]:
            _, headers, _ = server.request("OPTIONS", "/v1/search", headers={
                "Origin": origin, "Access-Control-Request-Method": "POST",
                "Access-Control-Request-Headers": "authorization"})
            assert headers.get("access-control-allow-origin") == allowed
        for headers in [{}, {"Authorization": "Bearer wrong"},
                        {"Authorization": "Bearer s3cret-token2"},
                        {"Authorization": "s3cret-token"}]:
            for method, path, body in [("GET", "/v1/health", None),
                                       ("POST", "/v1/search", {"query": "gold"})]:
                status, got, answer = server.request(method, path, body, headers=headers)
                assert (status, got["www-authenticate"]) == (401, "Bearer"), path
                assert json.loads(answer)["error"]["message"] == "a valid bearer token is required"
        # The named origin's search is answered with its CORS header.
        status, got, _ = server.request("POST", "/v1/search", {"query": "gold", "mode": "vector"},
                                        headers={"Origin": "http://app.example",
                                                 "Authorization": "Bearer s3cret-token"})
        assert (status, got.get("access-control-allow-origin")) == (200, "http://app.example")
        assert server.request("GET", "/")[0] == 200  # the page holds no data
        with pytest.raises(zuziz.client.ClientError,
                           match="409: the server was started without a tree to ingest"):
            zuziz.Client(server.url, token="s3cret-token").ingest()
        assert zuziz.Client(server.url, token="s3cret-token").health()["records"] == 0
        with pytest.raises(zuziz.client.ClientError, match="401"):
            zuziz.Client(server.url).health()
        result = subprocess.run([sys.executable, "-m", "zuziz", "search", "gold", "--mode",
                                 "vector", "--server", server.url, "--token-file", str(secret)],
                                capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stdout) == (0, "no hits\n"), result.stderr
    finally:
        assert server.stop()[0] == 0


def read_until(sock, end=b""):
    """What the server sends on `sock` up to and including `end`, or until it closes the
    connection when `end` is empty."""
    data = b""
    while not (end and data.endswith(end)) and (chunk := sock.recv(1 if end else 65536)):
        data += chunk
    return data


def test_sigterm_finishes_requests_in_flight_syncs_and_releases(tmp_path):
    server = Server(tmp_path / "db", cwd=tmp_path)
    texts = [f"Note {i}: gold closed at {2600 + i} as the dollar moved" for i in range(256)]
    body = json.dumps({"records": [{"text": t, "kind": "journal", "date": "2025-05-01"}
                                   for t in texts]}).encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=120) as sock:
        # The server answers "100 Continue" when its handler asks for the body: from then
        # on the request is in flight, on a quiet machine or a busy one.
        sock.sendall(b"POST /v1/records HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Type: application/json\r\nExpect: 100-continue\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
        assert read_until(sock, b"\r\n\r\n") == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(body)
        server.process.send_signal(signal.SIGTERM)  # the batch is on its way or being embedded
        head, _, answer = read_until(sock).partition(b"\r\n\r\n")
    code, out, err = server.stop()
    assert code == 0, err
    assert out.endswith("zuziz serve: stopped; database synced\n") and "Traceback" not in err
    assert head.startswith(b"HTTP/1.1 200 ") and b"connection: close" in head.lower()
    ids = json.loads(answer)["ids"]
    assert len(ids) == 256
    db = zuziz.open_database(str(tmp_path / "db"))  # the LOCK is free
    assert db.size() == 256
    assert db.get_metadata(ids[-1]).date == "2025-05-01"
    # Synced: the index file holds every vector, nothing waits in the log.
    assert (tmp_path / "db" / "wal.log").stat().st_size <= 64


@pytest.mark.parametrize("keep", [False, True], ids=["follows the tree", "--keep-removed"])
def test_the_ingest_follows_the_tree(tmp_path, keep):
    tree = write_tree(tmp_path / "out")
    server = Server(tmp_path / "db", "--tree", tree, *(["--keep-removed"] if keep else []),
                    cwd=tmp_path)
    try:
        server.wait_ingested()
        client = zuziz.Client(server.url)
        question = "central banks reserves purchase streak"
        assert client.search(question, 1, mode="lexical")[0]["date"] == "2025-03-13"
        (tree / "2025-03-13_Journal.md").unlink()
        (tree / "2025-03-10_Journal.md").write_text(
            "# Gold Journal: a changed note\n\nGold: $2,700.00 | Bias: neutral\n\n"
            "## Summary\nPlatinum stole the show while gold paused.\n", encoding="utf-8")
        client.ingest()
        server.wait_ingested(runs=2)
        dates = [h["date"] for h in client.search(question, 5, mode="lexical")]
        assert ("2025-03-13" in dates) == keep
        # A changed file replaces its passages.
        hit = client.search("platinum stole the show", 1, mode="lexical")[0]
        assert (hit["title"], hit["date"]) == ("Gold Journal: a changed note", "2025-03-10")
        assert [h for h in client.search("rate cut hopes", 5, mode="lexical")
                if h["date"] == "2025-03-10"] == []
    finally:
        assert server.stop()[0] == 0


def long_tree(root, repeat=1):
    """The small tree and 56 more journals, each note said `repeat` times: a run long
    enough to stop in; its file count."""
    tree = write_tree(root)
    for day in range(1, 29):
        for hour in ("am", "pm"):
            note = f"Note {day} {hour} on bullion and the dollar. " * repeat
            (root / f"2025-02-{day:02d}_{hour}_Journal.md").write_text(
                f"# Journal {day} {hour}\n\nGold: $2,{600 + day}.00 | Bias: bullish\n\n"
                f"## Summary\n{note.strip()}\n")
    return tree, 56 + len(JOURNALS) + 2 + len(CHARTS)


def wait_done(client, files):
    deadline = time.monotonic() + 120
    while client.ingest_status()["done"] < files and time.monotonic() < deadline:
        time.sleep(0.02)


def test_sigterm_during_ingest_stops_after_the_current_file(tmp_path):
    tree, files = long_tree(tmp_path / "out")
    # --whole: one vector a file, each file stored on its own (passages go in batches).
    server = Server(tmp_path / "db", "--tree", tree, "--whole", cwd=tmp_path)
    wait_done(zuziz.Client(server.url), 5)
    code, out, err = server.stop(signal.SIGTERM)
    assert code == 0 and "Traceback" not in err, err
    db = zuziz.open_database(str(tmp_path / "db"))
    texts = [r for kind in range(12) if kind != 1
             for r in db.find_by_type(zuziz.DocumentType(kind))]
    assert 5 <= len(texts) and len(db) < files
    # The lexical index was saved with every text the stopped run stored.
    assert zuziz.load_lexical_index(str(tmp_path / "db")).document_count() == len(texts)


def test_sigkill_during_ingest_keeps_every_acknowledged_add(tmp_path):
    tree, files = long_tree(tmp_path / "out", repeat=50)  # three passages a journal
    server = Server(tmp_path / "db", "--tree", tree, cwd=tmp_path)
    client = zuziz.Client(server.url)
    acknowledged = []
    try:
        wait_done(client, 5)
        for i in range(3):
            acknowledged += client.add([{"text": f"acknowledged note {i}", "kind": "premarket",
                                         "date": "2025-06-01"}])
        assert client.ingest_status()["state"] == "running"
        with pytest.raises(zuziz.client.ClientError, match="409: an ingest is already running"):
            client.ingest()
    finally:
        server.stop(signal.SIGKILL)

    server = Server(tmp_path / "db", "--tree", tree, cwd=tmp_path)
    try:
        client = zuziz.Client(server.url)
        for id_ in acknowledged:
            assert client.get(id_)["kind"] == "premarket"
        assert [h["id"] for h in client.search("acknowledged note", 3, mode="lexical")] != []
        server.wait_ingested()
        assert client.search("Journal 28 pm", 1, mode="lexical")[0]["title"] == "Journal 28 pm"
    finally:
        assert server.stop()[0] == 0
    # Every file once, each passage once: the restart kept what the killed run had
    # committed and took back the vectors of the documents it had not.
    db = zuziz.open_database(str(tmp_path / "db"))
    by_source = {}
    for record in cli.all_records(db):
        by_source.setdefault(record.source_file, []).append(record.id)
    assert sorted(by_source.pop("")) == sorted(acknowledged) and len(by_source) == files
    for source, ids in by_source.items():
        passages = zuziz.get_passages(db, ids)
        if source.endswith(".png"):
            assert passages == [None], source
        else:
            assert sorted(p.number for p in passages) == list(range(len(ids))), source
    assert max(len(ids) for ids in by_source.values()) >= 3



# ---------------------------------------------------------------------------
# Slow clients: connections that stall hold no room that others need.


def raise_file_limit(wanted):
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard),
                            hard))


def test_half_sent_requests_lock_no_one_out(server, client):
    """1 000 connections that sent part of their headers and stopped made the server
    answer 503 to every other client for as long as they stayed open."""
    raise_file_limit(4096)
    stalled = []
    try:
        for _ in range(1000):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=120)
            sock.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.")
            stalled.append(sock)
        assert client.health()["status"] == "ok"
        assert client.search("gold rally", 3, mode="lexical")
        # The longest-waiting were closed to make room, with a word why.
        head, _, body = read_until(stalled[0]).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 503 ")
        assert json.loads(body)["error"]["message"] == (
            "closed to make room for another: too many connections are open")
    finally:
        for sock in stalled:
            sock.close()


@pytest.fixture(scope="module")
def strict(tmp_path_factory):
    """A server with short timeouts and few connections per client."""
    root = tmp_path_factory.mktemp("strict")
    s = Server(root / "db", "--header-timeout", "1", "--body-timeout", "1",
               "--client-connections", "4", cwd=root)
    yield s
    code, out, err = s.stop()
    assert code == 0, err


HEADERS_LATE = (408, "the request's headers took too long")
BODY_LATE = (408, "the request's body took too long")


@pytest.mark.parametrize("sent,answer", [
    (b"", HEADERS_LATE),
    (b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", HEADERS_LATE),
    (b"POST /v1/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"q",
     BODY_LATE),
    (b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + b"a" * (70 << 10),
     (431, "the request's headers are longer than 65536 bytes")),
], ids=["nothing", "half the headers", "half the body", "endless headers"])
def test_a_request_that_does_not_arrive_in_time_is_ended(strict, sent, answer):
    with socket.create_connection(("127.0.0.1", strict.port), timeout=120) as sock:
        sock.sendall(sent)
        head, _, body = read_until(sock).partition(b"\r\n\r\n")
    status, message = answer
    assert head.startswith(b"HTTP/1.1 %d " % status) and b"connection: close" in head
    assert json.loads(body) == {"error": {"status": status, "message": message}}


def test_blank_lines_after_an_answer_hold_no_connection_open(strict):
    """Bytes that begin no request stopped uvicorn's keep-alive timer and started no
    other, so the connection stayed open for good."""
    with socket.create_connection(("127.0.0.1", strict.port), timeout=120) as sock:
        sock.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert read_until(sock, b"}").startswith(b"HTTP/1.1 200 ")
        sock.sendall(b"\r\n")
        head, _, body = read_until(sock).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 408 ")
    assert json.loads(body)["error"]["message"] == "the request's headers took too long"


def test_headers_sent_a_byte_at_a_time_still_end_in_time(strict):
    """The time for the headers counts from their first byte, not from the last."""
    with socket.create_connection(("127.0.0.1", strict.port), timeout=120) as sock:
        sock.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        sock.settimeout(0.05)
        ended = False
        for _ in range(4000):  # 200 s at most; the server ends it after 1
            try:
                sock.sendall(b"a")
                ended = sock.recv(65536) is not None  # an answer, or the end (b"")
            except socket.timeout:
                continue
            except OSError:  # reset: the server has closed
                ended = True
            break
        assert ended



# ---------------------------------------------------------------------------
# Inputs drawn from the server's own OpenAPI description: never a 500.

hypothesis = pytest.importorskip("hypothesis")
st = hypothesis.strategies

# Any JSON value, texts with lone surrogates and huge or negative numbers included.
TEXTS = st.one_of(st.text(max_size=30), st.sampled_from(["\ud800", "a\udfff", "١", "", " "]),
                  st.text(st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF), max_size=3))
SCALARS = st.one_of(st.none(), st.booleans(), st.floats(), TEXTS,
                    st.integers(), st.integers(min_value=1 << 63, max_value=1 << 70),
                    st.integers(max_value=-1, min_value=-(1 << 70)))
JSON = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=4)
                    | st.dictionaries(TEXTS, inner, max_size=4), max_leaves=12)


def inlined(schema, components):
    """The schema with every $ref replaced by the component it names."""
    if isinstance(schema, dict):
        if "$ref" in schema:
            return inlined(components[schema["$ref"].rsplit("/", 1)[1]], components)
        return {key: inlined(value, components) for key, value in schema.items()}
    if isinstance(schema, list):
        return [inlined(value, components) for value in schema]
    return schema


def from_schema(schema):
    """Values that `schema` describes (the parts of JSON Schema the description uses)."""
    if "enum" in schema:
        return st.sampled_from(schema["enum"])
    kinds = schema.get("type", "object")
    if isinstance(kinds, list):
        return st.one_of([from_schema({**schema, "type": kind}) for kind in kinds])
    if kinds == "object":
        properties = schema.get("properties", {})
        return st.fixed_dictionaries({}, optional={name: from_schema(sub)
                                                   for name, sub in properties.items()})
    if kinds == "array":
        return st.lists(from_schema(schema.get("items", {})),
                        max_size=min(schema.get("maxItems", 8), 8))
    if kinds == "integer":
        return st.integers(schema.get("minimum"), schema.get("maximum"))
    if kinds == "string" and schema.get("format") == "date":
        return st.dates().map(str)
    return {"string": st.text(max_size=schema.get("maxLength", 40)), "null": st.none(),
            "number": st.floats(allow_nan=False, allow_infinity=False) | st.integers(),
            "boolean": st.booleans()}[kinds]


def bodies(schema):
    """Bodies as described, objects of the described keys with any values, any JSON,
    and bodies that are no JSON at all."""
    names = sorted(schema.get("properties", {}))
    items = schema.get("properties", {}).get("records", {}).get("items", {})
    item_names = sorted(items.get("properties", {}))
    strategies = [from_schema(schema),
                  st.dictionaries(st.sampled_from(names), JSON, max_size=6) if names else JSON,
                  JSON]
    if item_names:  # records whose fields hold anything
        strategies.append(st.fixed_dictionaries({"records": st.lists(
            st.dictionaries(st.sampled_from(item_names), JSON, max_size=5), max_size=3)}))
    encoded = st.one_of(strategies).map(lambda v: json.dumps(v).encode())
    raw = st.one_of(st.binary(max_size=40), st.integers(1, 3000).map(
        lambda depth: b'{"query": ' + b"[" * depth * 100 + b"]" * depth * 100 + b"}"))
    return st.one_of(encoded, encoded, encoded, raw)


def path_values(schema):
    return st.one_of(from_schema(schema).map(str),
                     st.text(max_size=6), st.sampled_from(["١", "１", "-1", str(1 << 64), ""]))


@pytest.fixture(scope="module")
def described(tmp_path_factory):
    """A server of its own (the draws add and remove records) and its OpenAPI description."""
    root = tmp_path_factory.mktemp("fuzz")
    tree = write_tree(root / "out")
    s = Server(root / "db", "--tree", tree, cwd=root)
    s.wait_ingested()
    status, _, body = s.request("GET", "/v1/openapi.json")
    assert status == 200
    yield s, json.loads(body)
    code, out, err = s.stop()
    assert code == 0 and "Traceback" not in err, err


OPERATIONS = [("GET", "/v1/health"), ("GET", "/v1/stats"), ("POST", "/v1/search"),
              ("POST", "/v1/records"), ("POST", "/v1/records/delete"),
              ("GET", "/v1/records/{id}"), ("GET", "/v1/records/{id}/image"),
              ("GET", "/v1/documents/{id}"), ("GET", "/v1/ingest"), ("POST", "/v1/ingest")]


@pytest.mark.parametrize("method,template", OPERATIONS, ids=[" ".join(o) for o in OPERATIONS])
def test_no_input_drawn_from_the_description_is_a_server_error(described, method, template):
    server, description = described
    operation = description["paths"][template][method.lower()]
    components = description["components"]["schemas"]
    body_schema = operation.get("requestBody", {}).get("content", {}).get(
        "application/json", {}).get("schema")
    body = bodies(inlined(body_schema, components)) if body_schema else st.none()
    params = {p["name"]: path_values(p["schema"]) for p in operation.get("parameters", [])
              if p["in"] == "path"}

    @hypothesis.settings(max_examples=40, deadline=None, derandomize=True, database=None,
                         suppress_health_check=list(hypothesis.HealthCheck))
    @hypothesis.given(body=body, params=st.fixed_dictionaries(params))
    def check(body, params):
        import urllib.parse

        path = template.format(**{name: urllib.parse.quote(value, safe="")
                                  for name, value in params.items()})
        status, headers, answer = server.request(
            method, path, body, {"Content-Type": "application/json"} if body else {})
        assert status < 500, (path, body, answer)
        if status >= 400:
            assert headers["content-type"] == "application/json"
            error = json.loads(answer)["error"]
            assert error["status"] == status and error["message"], answer

    check()
