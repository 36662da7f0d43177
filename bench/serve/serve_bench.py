"""`zuziz serve` under load, on loopback only.

1. Load: the demo's workflow tree (demo/workflow_tree.py) is ingested, then
   `zuziz serve DB --tree TREE --watch 1` runs while a writer adds a journal
   to the tree every 0.25 s, so the server's ingest runs throughout. 16 client
   threads, each with one keep-alive connection, send hybrid, vector and
   lexical searches for 30 s (a fixed duration: the run stops by itself).
   Figures: queries/s, p50 and p99 latency (wall), errors (any status but
   200, or a failed connection).
2. Added latency: with nothing else running, the same searches one at a time
   through HTTP (the server's app on uvicorn with the settings of `zuziz
   serve`, on a thread of this process; the client in a child process, one
   keep-alive connection, a prepared request and the answer read up to its
   Content-Length, so that the figure is the server's and not a client
   library's; the client's own CPU per search is printed beside), called directly on the same `Service.search`, and
   as the library's own `zuziz.search_documents` with the same options,
   interleaved request by request. added_p50_ms = p50(HTTP) - p50(Service),
   per mode; added_lib_p50_ms = p50(HTTP) - p50(library), which also counts
   what the service does around the library call (options, rows, snippets);
   the _cpu_ms figures are the same for CPU time per search (this process's
   CPU time, less that of the thread that waits for the client, for HTTP),
   which a busy machine inflates less. The summary gives the largest mode of
   each.
"""

import argparse
import os
import http.client
import json
import pathlib
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "demo"))
import workflow_tree  # noqa: E402

import zuziz  # noqa: E402
from zuziz import cli  # noqa: E402
from zuziz.server.service import Service, query_options  # noqa: E402

CLIENTS = 16
QUESTIONS = ["are central banks still buying gold?", "dollar strength weighs on metals",
             "silver industrial demand", "volatility spike before the open",
             "real yields and bullion", "weekly rundown of precious metals",
             "bearish reversal after resistance", "gold outlook for next week"]
MODES = ["hybrid", "vector", "lexical"]


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def start_server(db, tree, cwd, watch):
    args = [sys.executable, "-m", "zuziz", "serve", str(db), "--port", "0"]
    if tree is not None:
        args += ["--tree", str(tree), "--watch", str(watch)]
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               cwd=cwd)
    line = process.stdout.readline()
    if not line.startswith("zuziz serve: http://"):
        process.kill()
        raise SystemExit(f"server did not start: {line!r} {process.stderr.read()}")
    port = int(line.split()[2].rstrip("/").rsplit(":", 1)[1])
    return process, port


def stop_server(process):
    process.terminate()
    out, err = process.communicate(timeout=120)
    if process.returncode != 0:
        raise SystemExit(f"server exited with {process.returncode}: {err}")


def ask(connection, body):
    """(status, seconds) of one search on a keep-alive connection."""
    data = json.dumps(body).encode()
    start = time.perf_counter()
    connection.request("POST", "/v1/search", body=data,
                       headers={"Content-Type": "application/json"})
    response = connection.getresponse()
    response.read()
    return response.status, time.perf_counter() - start


def body_of(i):
    return {"query": QUESTIONS[i % len(QUESTIONS)], "mode": MODES[i % len(MODES)], "k": 10}


def load(port, seconds):
    latencies, errors = [], []
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def client(n):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        i = n
        mine, failed = [], 0
        while time.monotonic() < deadline:
            try:
                status, took = ask(connection, body_of(i))
                if status == 200:
                    mine.append(took)
                else:
                    failed += 1
            except (OSError, http.client.HTTPException):
                failed += 1
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            i += CLIENTS
        connection.close()
        with lock:
            latencies.extend(mine)
            errors.append(failed)

    started = time.monotonic()
    threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return latencies, sum(errors), time.monotonic() - started


def writer(tree, stop, written):
    """Adds a journal to the tree every 0.25 s until `stop` is set."""
    template = next(tree.glob("*_Journal.md")).read_text(encoding="utf-8")
    n = 0
    while not stop.wait(0.25):
        year, day = 2030 + n // 300, n % 300
        date = time.strftime("%Y-%m-%d", time.strptime(f"{year} {day + 1}", "%Y %j"))
        (tree / f"{date}_Journal.md").write_text(template.replace("Journal", f"Journal {n}"),
                                                 encoding="utf-8")
        written.append(date)
        n += 1


class ChildClient:
    """A keep-alive HTTP client in a process of its own, as the server's clients are: it
    sends the searches it is given and reports each one's status, wall time and its own
    CPU time."""

    def __init__(self, port):
        self.process = subprocess.Popen([sys.executable, __file__, "--client", str(port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)

    def ask(self, body):
        self.process.stdin.write(json.dumps(body) + "\n")
        self.process.stdin.flush()
        status, took, cpu = self.process.stdout.readline().split()
        return int(status), float(took), float(cpu)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def serve_client(port):
    """The child's side of ChildClient: one search a line of standard input, sent as a
    prepared HTTP/1.1 request on one kept-alive socket; the answer is read up to its
    Content-Length. http.client would add its own parsing to every figure: 0.4 to 0.5 ms
    of CPU a request here, called once between searches of the other ways (bench/README.md,
    "serve: the added latency")."""
    import socket

    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    head = (b"POST /v1/search HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Content-Type: application/json\r\nContent-Length: %%d\r\n\r\n" % port)
    for line in sys.stdin:
        data = line.strip().encode()
        request = head % len(data) + data
        cpu, start = time.thread_time(), time.perf_counter()
        sock.sendall(request)
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += receive(sock)
        header, _, body = answer.partition(b"\r\n\r\n")
        fields = dict(f.split(b":", 1) for f in header.split(b"\r\n")[1:])
        length = int(next(v for k, v in fields.items() if k.lower() == b"content-length"))
        while len(body) < length:
            body += receive(sock)
        took, cpu = time.perf_counter() - start, time.thread_time() - cpu
        print(int(header.split()[1]), repr(took), repr(cpu), flush=True)
    sock.close()


def receive(sock):
    chunk = sock.recv(1 << 16)
    if not chunk:
        raise ConnectionError("the server closed the connection")
    return chunk


def added_latency(db, rounds):
    """Per mode, p50 of a search over HTTP and of the same search called directly on the
    server's Service, interleaved request by request (the order alternating), with the
    app served by uvicorn on a thread of this process and the HTTP client in a child
    process (a client in this process would take the interpreter lock from the server's
    threads as it parses each answer)."""
    import uvicorn
    from zuziz.server import _bind, uvicorn_config
    from zuziz.server.app import build_app

    service = Service(db)
    config = zuziz.HybridSearchConfig()
    sock = _bind("127.0.0.1", 0)
    app = build_app(service)
    server = uvicorn.Server(uvicorn_config(app))  # the settings of `zuziz serve`
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]})
    thread.start()
    while not server.started:
        time.sleep(0.01)
    client = ChildClient(sock.getsockname()[1])
    over_http = {mode: [] for mode in MODES}
    direct = {mode: [] for mode in MODES}
    library = {mode: [] for mode in MODES}
    asking_cpu = {mode: [] for mode in MODES}
    try:
        # Modes in turn too, so that each sees the same machine (the first mode would
        # otherwise meet whatever the load phase left behind).
        for i, mode in ((i, MODES[(i + m) % len(MODES)])
                        for i in range(len(QUESTIONS) + rounds) for m in range(len(MODES))):
            engine = None if mode == "vector" else service.engine
            body = dict(body_of(i), mode=mode)
            options = query_options(body, service.limits)
            ways = ("http", "service", "library")
            for way in ways[i % 3:] + ways[:i % 3]:
                cpu, client_cpu = time.process_time(), time.thread_time()
                if way == "http":
                    status, took, asking = client.ask(body)
                    assert status == 200, status
                    if i >= len(QUESTIONS):
                        asking_cpu[mode].append(asking)
                    # The server's share: the process's CPU time but this thread's
                    # (which waits for the child's answer).
                    cpu = (time.process_time() - cpu) - (time.thread_time() - client_cpu)
                else:
                    start = time.perf_counter()
                    if way == "service":
                        service.search(body)
                    else:  # the library's own search, as a program would call it
                        zuziz.search_documents(service.db, body["query"], options,
                                               mode=mode, engine=engine, config=config)
                    took = time.perf_counter() - start
                    cpu = time.process_time() - cpu
                if i >= len(QUESTIONS):  # the first round of questions warms
                    {"http": over_http, "service": direct,
                     "library": library}[way][mode].append((took, cpu))
    finally:
        client.close()
        server.should_exit = True
        thread.join()
        sock.close()
        app.state.workers.close()
        service.close()
    return over_http, direct, library, asking_cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", type=pathlib.Path)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--client", type=int, metavar="PORT", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client is not None:
        return serve_client(args.client)
    if args.workdir is None:
        parser.error("--workdir is required")
    seconds = 5.0 if args.quick else 30.0
    rounds = 40 if args.quick else 200
    tree, db = args.workdir / "out", args.workdir / "db"
    files = workflow_tree.write_tree(tree)
    status = cli.main(["ingest", str(tree), "--db", str(db)], out=open("/dev/null", "w"))
    assert status == 0, status
    print(f"tree: {sum(len(v) for v in files.values())} files ingested", flush=True)

    process, port = start_server(db, tree, args.workdir, watch=1)
    stop, written = threading.Event(), []
    adding = threading.Thread(target=writer, args=(tree, stop, written))
    adding.start()
    try:
        for i in range(CLIENTS):  # warm: every connection path and the encoder
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            ask(connection, body_of(i))
            connection.close()
        latencies, errors, took = load(port, seconds)
    finally:
        stop.set()
        adding.join()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", "/v1/ingest")
    state = json.loads(connection.getresponse().read())
    connection.close()
    stop_server(process)
    qps = len(latencies) / took
    p50, p99 = percentile(latencies, 0.5) * 1e3, percentile(latencies, 0.99) * 1e3
    print(f"load: {CLIENTS} clients for {took:.1f} s: {len(latencies)} searches, {qps:.1f}/s, "
          f"p50 {p50:.2f} ms, p99 {p99:.2f} ms, {errors} errors; journals written meanwhile "
          f"{len(written)}, ingest runs {state['runs']}, state {state['state']}", flush=True)

    over_http, direct, library, asking_cpu = added_latency(db, rounds)
    added, added_cpu, added_lib, added_lib_cpu = {}, {}, {}, {}

    def median_ms(values):
        return statistics.median(t for t, _ in values) * 1e3

    def cpu(values):
        return statistics.mean(c for _, c in values) * 1e3

    for mode in MODES:
        http_p50, direct_p50, library_p50 = (median_ms(over_http[mode]), median_ms(direct[mode]),
                                             median_ms(library[mode]))
        added[mode] = http_p50 - direct_p50
        added_cpu[mode] = cpu(over_http[mode]) - cpu(direct[mode])
        added_lib[mode] = http_p50 - library_p50
        added_lib_cpu[mode] = cpu(over_http[mode]) - cpu(library[mode])
        print(f"{mode}: p50 over HTTP {http_p50:.3f} ms, Service.search {direct_p50:.3f} ms, "
              f"search_documents {library_p50:.3f} ms; added over Service {added[mode]:.3f} "
              f"ms (CPU {added_cpu[mode]:.3f} ms), over the library {added_lib[mode]:.3f} ms "
              f"(CPU {added_lib_cpu[mode]:.3f} ms); the client's own CPU "
              f"{statistics.mean(asking_cpu[mode]) * 1e3:.3f} ms", flush=True)
    print("load average (1, 5, 15 min): " + " ".join(f"{x:.1f}" for x in os.getloadavg())
          + f" on {os.cpu_count()} CPUs", flush=True)
    print(f"serve: qps={qps:.1f} p50_ms={p50:.2f} p99_ms={p99:.2f} errors={errors} "
          f"added_p50_ms={max(added.values()):.3f} added_cpu_ms={max(added_cpu.values()):.3f} "
          f"added_lib_p50_ms={max(added_lib.values()):.3f} "
          f"added_lib_cpu_ms={max(added_lib_cpu.values()):.3f}")


if __name__ == "__main__":
    main()
