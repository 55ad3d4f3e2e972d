"""Embeddings wire helpers on top of ScriptedServer.

Deterministic vectors from text (a signed hashed bag of words, L2-normalised, so texts sharing
words score higher under cosine similarity), reply bodies in the embeddings service format with
chosen entry orders, and EmbeddingService, a reply function that embeds whatever "input" a
request carries.

    server.default = EmbeddingService(dimensions=8)
    server.push(embeddings_reply([[1.0, 0.0], [0.0, 1.0]], order=[1, 0]))
"""

from __future__ import annotations

import hashlib
import json
import math
import re
from typing import Callable, Sequence, Union

from .scripted_http import Reply, Request

DIMENSIONS = 64
MODEL = "scripted-embedding"
JSON_HEADERS = (("Content-Type", "application/json"),)

_WORD = re.compile(r"\w+")

Vector = list[float]
Order = Union[Sequence[int], Callable[[int], Sequence[int]], None]


def embed_text(text: str, dimensions: int = DIMENSIONS) -> Vector:
    """A unit vector (or all zeros for a text without words) that depends only on the words."""
    vector = [0.0] * dimensions
    for word in _WORD.findall(text.lower()):
        digest = int.from_bytes(hashlib.blake2b(word.encode("utf-8"), digest_size=8).digest(), "little")
        vector[digest % dimensions] += 1.0 if (digest >> 63) & 1 else -1.0
    norm = math.sqrt(sum(x * x for x in vector))
    return [round(x / norm, 6) for x in vector] if norm else vector


def cosine(a: Sequence[float], b: Sequence[float]) -> float:
    norm = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return sum(x * y for x, y in zip(a, b)) / norm if norm else 0.0


def inputs_of(request: Request) -> list[str]:
    """The request's "input" as a list (a single string becomes a one-element list)."""
    value = request.json()["input"]
    return [value] if isinstance(value, str) else list(value)


def entries_body(entries: Sequence[tuple[int, Vector]], *, model: str = MODEL) -> bytes:
    """A reply body with exactly these (index, embedding) entries in this order."""
    data = [{"object": "embedding", "index": index, "embedding": vector} for index, vector in entries]
    body = {"object": "list", "data": data, "model": model, "usage": {"prompt_tokens": 0, "total_tokens": 0}}
    return json.dumps(body, separators=(",", ":")).encode("utf-8")


def embeddings_body(vectors: Sequence[Vector], *, order: Order = None, model: str = MODEL) -> bytes:
    """A reply body for these vectors; `order` lists the input positions in the order the entries
    are written (it may leave out or repeat positions, to script count mismatches)."""
    positions = _positions(order, len(vectors))
    return entries_body([(p, vectors[p]) for p in positions], model=model)


def embeddings_reply(vectors: Sequence[Vector], *, order: Order = None, status: int = 200) -> Reply:
    return Reply(status, list(JSON_HEADERS), embeddings_body(vectors, order=order))


def error_reply(status: int, body: bytes | str = b'{"error":{"message":"scripted failure"}}') -> Reply:
    """A non-2xx reply whose body is sent unchanged."""
    return Reply(status, list(JSON_HEADERS), body)


def reversed_order(count: int) -> list[int]:
    return list(range(count - 1, -1, -1))


def _positions(order: Order, count: int) -> list[int]:
    if order is None:
        return list(range(count))
    return list(order(count) if callable(order) else order)


class EmbeddingService:
    """Reply function embedding each request's inputs with embed_text.

    `order` (positions, or a function of the input count) scripts the entry order of every reply.
    Holds no mutable state, so any number of connection threads may call it.
    """

    def __init__(self, dimensions: int = DIMENSIONS, *, order: Order = None):
        self.dimensions = dimensions
        self.order = order

    def __call__(self, request: Request) -> Reply:
        inputs = inputs_of(request)
        vectors = [embed_text(text, self.dimensions) for text in inputs]
        return embeddings_reply(vectors, order=self.order)
