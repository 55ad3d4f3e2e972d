"""Vector search over 100,000 embeddings of 1,536 floats, limit 5: our InMemoryVectorStore
(build/bench_vector_search) against brute-force cosine similarity in numpy on the same data.

Both sides do the whole work per query, as the store does: the dot products, the norms of every
embedding and of the query, the scores, and the best five in ranked order (numpy: one matrix-
vector product, a row-wise sum of squares with einsum, argpartition and a stable sort of the
five). The hits of both must agree; the times are the best per query over the repeats.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
DRIVER = ROOT / "build" / "bench_vector_search"
COUNT = 100_000
DIMENSION = 1536
QUERIES = 5
LIMIT = 5
REPEAT = 3


def numpy_search(embeddings, query, limit):
    dots = embeddings @ query
    norms = np.sqrt(np.einsum("ij,ij->i", embeddings, embeddings))
    scores = dots / (norms * np.sqrt(query @ query))
    best = np.argpartition(-scores, limit)[:limit]
    best = best[np.argsort(-scores[best], kind="stable")]
    return best, scores[best]


def main():
    if not DRIVER.exists():
        sys.exit(f"bench_vector_search: {DRIVER} is missing; run `make bench` first")
    rng = np.random.default_rng(1536)
    embeddings = rng.standard_normal((COUNT, DIMENSION), dtype=np.float32)
    queries = rng.standard_normal((QUERIES, DIMENSION), dtype=np.float32)

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "vectors.f32")
        with open(path, "wb") as file:
            file.write(embeddings.astype("<f4").tobytes())
            file.write(queries.astype("<f4").tobytes())
        command = [str(DRIVER), "--file", path, "--count", str(COUNT), "--dimension", str(DIMENSION),
                   "--queries", str(QUERIES), "--limit", str(LIMIT), "--repeat", str(REPEAT)]
        output = subprocess.run(command, check=True, capture_output=True, text=True).stdout.splitlines()

    our_hits = [[(int(item.split(":")[0]), float(item.split(":")[1])) for item in line.split()[1:]]
                for line in output if line.startswith("hits")]
    figures = dict(item.split("=") for item in output[-1].split())
    our_best = float(figures["best_seconds"])
    our_median = float(figures["median_seconds"])

    numpy_times = []
    agree = True
    for index, query in enumerate(queries):
        for _ in range(REPEAT):
            start = time.perf_counter()
            ids, scores = numpy_search(embeddings, query, LIMIT)
            numpy_times.append(time.perf_counter() - start)
        ours = our_hits[index]
        same_ids = [hit[0] for hit in ours] == [int(i) for i in ids]
        close = all(abs(hit[1] - float(score)) < 1e-5 for hit, score in zip(ours, scores))
        if not (same_ids and close):
            agree = False
            print(f"query {index}: hits DIFFER: ours {ours}, numpy {list(zip(ids.tolist(), scores.tolist()))}")
    numpy_times.sort()
    numpy_best = numpy_times[0]
    numpy_median = numpy_times[len(numpy_times) // 2]
    if agree:
        print(f"hits agree on all {QUERIES} queries (ids and order; scores within 1e-5)")
    print(f"ours: best {our_best * 1000:.1f} ms, median {our_median * 1000:.1f} ms; "
          f"numpy: best {numpy_best * 1000:.1f} ms, median {numpy_median * 1000:.1f} ms "
          f"({QUERIES} queries x {REPEAT} runs each)")
    ratio = numpy_best / our_best
    print(f"vector_search: {ratio:.2f}x numpy ({COUNT} x {DIMENSION} float32, limit {LIMIT}: "
          f"ours {our_best * 1000:.1f} ms best / {our_median * 1000:.1f} ms median per query, "
          f"numpy {numpy_best * 1000:.1f} ms best / {numpy_median * 1000:.1f} ms median)")
    if not agree:
        sys.exit(1)


if __name__ == "__main__":
    main()
