"""Loading a 1 MB document into a RagEngine (chunk 500/50, one embeddings round trip per 2,048
chunks, store in process) against the embeddings server's own time to answer those requests.

The server runs in its own process and clocks each request from the first byte of the body
to the last byte of the reply, so the peer's figure is the floor that the network-bound part
of loading cannot beat. As a second reference the same request bodies are replayed with a raw
http.client POST from this process (send, read the reply, no JSON decoding). Our side adds
chunking, building the request, decoding the reply and storing the chunks.

Closing line: rag_loading: <server time / our time>x embeddings-server (<figures>); the goal is
a ratio of at least 1/1.2 (our loading at most 1.2x the server's time).
"""

import http.client
import json
import random
import statistics
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DOCUMENT_BYTES = 1024 * 1024
DIMENSIONS = 1536
REPEATS = 5
MAX_INPUTS_PER_REQUEST = 2048  # the embedder's batch size
RECORDED_PATH = "/v1/embeddings"
RAW_PATH = "/raw/v1/embeddings"  # answered alike, not recorded
GOAL = 1 / 1.2

WORDS = ("retrieval vector embedding chunk overlap separator paragraph boundary throughput latency the of and "
         "a to in is it you that he was for on are with as his they be at one have this from or had by word "
         "but what some we can out other were all there when up use your how said each she which do").split()


def document(rng: random.Random) -> str:
    parts, size = [], 0
    while size < DOCUMENT_BYTES:
        sentence = " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 20))).capitalize() + "."
        separator = "\n\n" if rng.random() < 0.1 else " "
        parts.append(sentence + separator)
        size += len(sentence) + len(separator)
    return "".join(parts)[:DOCUMENT_BYTES]


# -- the embeddings server (its own process) ---------------------------------------------------

def vector_text(index: int) -> str:
    rng = random.Random(index)
    return "[" + ",".join(f"{rng.uniform(-0.1, 0.1):.6f}" for _ in range(DIMENSIONS)) + "]"


def serve() -> None:
    # A pool of distinct vectors, written into replies as text: the server's work is reading the
    # body, decoding its JSON and writing the reply.
    pool = [vector_text(i) for i in range(64)]
    lock = threading.Condition()
    stats = {"requests": 0, "seconds": 0.0}
    bodies: list[bytes] = []

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path.startswith("/stats/"):
                # A handler records its request just after its last reply byte has gone out, so
                # the client may ask before that: wait for the count it expects.
                expected = int(self.path.rsplit("/", 1)[1])
                with lock:
                    lock.wait_for(lambda: stats["requests"] >= expected, timeout=30)
                    payload = json.dumps(stats).encode()
            else:  # /bodies: the request bodies seen since the last reset
                with lock:
                    payload = json.dumps([b.decode() for b in bodies]).encode()
            self._reply(payload)

        def do_POST(self):
            if self.path == "/reset":
                with lock:
                    stats.update(requests=0, seconds=0.0)
                    bodies.clear()
                self._reply(b"{}")
                return
            length = int(self.headers["Content-Length"])
            started = time.perf_counter()
            body = self.rfile.read(length)
            inputs = json.loads(body)["input"]
            count = 1 if isinstance(inputs, str) else len(inputs)
            data = ",".join(f'{{"object":"embedding","index":{i},"embedding":{pool[i % len(pool)]}}}'
                            for i in range(count))
            reply = ('{"object":"list","data":[' + data +
                     '],"model":"bench","usage":{"prompt_tokens":0,"total_tokens":0}}').encode()
            self._reply(reply)
            elapsed = time.perf_counter() - started
            if self.path != RECORDED_PATH:
                return
            with lock:
                stats["requests"] += 1
                stats["seconds"] += elapsed
                bodies.append(body)
                lock.notify_all()

        def _reply(self, payload: bytes) -> None:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


# -- the benchmark -----------------------------------------------------------------------------

def call(port: int, method: str, path: str, body: bytes | None = None) -> bytes:
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.request(method, path, body=body, headers={"Content-Type": "application/json"})
    payload = connection.getresponse().read()
    connection.close()
    return payload


def raw_post_seconds(port: int, bodies: list[str]) -> float:
    started = time.perf_counter()
    for body in bodies:
        reply = call(port, "POST", RAW_PATH, body.encode())
        assert reply.startswith(b'{"object":"list"')
    return time.perf_counter() - started


def main() -> int:
    from _orvane import RagEngine

    text = document(random.Random(7))
    process = subprocess.Popen([sys.executable, __file__, "--serve"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(process.stdout.readline())
        engine = RagEngine(base_url=f"http://127.0.0.1:{port}/v1/embeddings", api_key="bench")
        engine.load_document("warm-up", text[:4096], "warm-up")
        ours, server, raw, requests, chunks = [], [], [], 0, 0
        for repeat in range(REPEATS):
            collection = f"doc-{repeat}"
            call(port, "POST", "/reset")
            started = time.perf_counter()
            engine.load_document(collection, text, "bench.txt")
            ours.append(time.perf_counter() - started)
            status = engine.get_collection_status(collection)
            chunks = int(status.split("a total of ")[1].split()[0])
            expected = -(-chunks // MAX_INPUTS_PER_REQUEST)
            stats = json.loads(call(port, "GET", f"/stats/{expected}"))
            assert stats["requests"] == expected, stats
            server.append(stats["seconds"])
            requests = stats["requests"]
            bodies = json.loads(call(port, "GET", "/bodies"))
            assert sum(len(json.loads(b)["input"]) for b in bodies) == chunks
            raw.append(raw_post_seconds(port, bodies))
            engine.drop_collection(collection)
    finally:
        process.terminate()
        process.wait(10)

    our_time, server_time, raw_time = (statistics.median(v) for v in (ours, server, raw))
    ratio = server_time / our_time
    verdict = "goal met" if ratio >= GOAL else "goal missed"
    print(f"document {len(text)} bytes -> {chunks} chunks of {DIMENSIONS}-d vectors in {requests} requests; "
          f"medians of {REPEATS}")
    print(f"  ours (load_document)      {our_time * 1000:8.1f} ms  ({our_time / server_time:.2f}x the server's time)")
    print(f"  server handling           {server_time * 1000:8.1f} ms")
    print(f"  raw http.client POSTs     {raw_time * 1000:8.1f} ms")
    print(f"rag_loading: {ratio:.2f}x embeddings-server (ours {our_time * 1000:.1f} ms, server {server_time * 1000:.1f} ms, "
          f"raw POST {raw_time * 1000:.1f} ms; {chunks} chunks, {DIMENSIONS}-d; {verdict}: at most 1.2x)")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    else:
        sys.exit(main())
