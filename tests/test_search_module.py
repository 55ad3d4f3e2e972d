"""The RediSearch stand-in module inside a real redis-server: the FT commands the Redis vector store
sends, with the reply shapes and error texts it reads."""
from __future__ import annotations

import math
import struct

import pytest

from support.resp import RespClient, RespError

UNKNOWN_INDEX = "Unknown Index name"
INDEX_EXISTS = "Index already exists"


def vector_bytes(*values: float) -> bytes:
    return struct.pack(f"<{len(values)}f", *values)


def create_command(index: str, prefix: str, dimension: int = 2) -> list:
    return ["FT.CREATE", index, "ON", "HASH", "PREFIX", 1, prefix, "SCHEMA", "content", "TEXT",
            "vector", "VECTOR", "HNSW", 6, "TYPE", "FLOAT32", "DIM", dimension, "DISTANCE_METRIC", "COSINE"]


def knn_search(client: RespClient, index: str, k: int, query: tuple[float, ...], *extra) -> list:
    """FT.SEARCH exactly as the vector store sends it, plus any extra arguments at the end."""
    return client.execute("FT.SEARCH", index, f"*=>[KNN {k} @vector $query_vec AS score]",
                          "PARAMS", 2, "query_vec", vector_bytes(*query), "DIALECT", 2,
                          "RETURN", 2, "data", "score", *extra)


def hits(reply: list) -> list[tuple[bytes, dict[bytes, bytes]]]:
    """(key, fields) per hit of an FT.SEARCH reply, checking its shape on the way."""
    assert isinstance(reply[0], int)
    assert len(reply) % 2 == 1
    result = []
    for key, fields in zip(reply[1::2], reply[2::2]):
        assert isinstance(key, bytes) and isinstance(fields, list) and len(fields) % 2 == 0
        result.append((key, dict(zip(fields[0::2], fields[1::2]))))
    return result


def info_value(reply: list, name: str):
    """The element after `name` in an FT.INFO reply, found the way the vector store walks it."""
    for position in range(0, len(reply) - 1, 2):
        if reply[position] == name:
            return reply[position + 1]
    raise AssertionError(f"{name} missing from FT.INFO reply {reply!r}")


def num_docs(client: RespClient, index: str) -> int:
    return int(info_value(client.execute("FT.INFO", index), "num_docs"))


def put(client: RespClient, key: str, vector: tuple[float, ...], data: str | None = None) -> None:
    fields = ["content", f"text of {key}", "vector", vector_bytes(*vector)]
    if data is not None:
        fields += ["data", data]
    client.execute("HSET", key, *fields)


@pytest.fixture(scope="module")
def server(redis_server):
    if redis_server.search_module is None:
        pytest.skip("search module not built (make build)")
    return redis_server


@pytest.fixture
def redis(server):
    with server.client() as client:
        client.execute("FLUSHALL")
        yield client


@pytest.fixture
def create_index(redis):
    """Creates indexes for one test and drops them afterwards (index definitions outlive FLUSHALL)."""
    created = []

    def create(index: str, prefix: str, dimension: int = 2) -> str:
        assert redis.execute(*create_command(index, prefix, dimension)) == "OK"
        created.append(index)
        return index

    yield create
    for index in created:
        try:
            redis.execute("FT.DROPINDEX", index)
        except RespError:
            pass  # the test dropped it already


def test_info_names_index_and_counts_hashes_under_prefix(redis, create_index):
    create_index("idx:docs", "rag:docs:")
    reply = redis.execute("FT.INFO", "idx:docs")
    assert info_value(reply, "index_name") == "idx:docs"
    assert info_value(reply, "num_docs") == b"0"

    for number in range(3):
        put(redis, f"rag:docs:{number}", (1.0, float(number)), data="{}")
    put(redis, "rag:other:1", (1.0, 0.0))               # another prefix
    put(redis, "rag:docs", (1.0, 0.0))                  # the prefix without its colon
    redis.execute("SET", "rag:docs:string", "not a hash")
    redis.execute("HSET", "rag:docs:unrelated", "colour", "blue")  # none of the schema fields
    put(redis, "rag:docs:short", (1.0, 2.0, 3.0))       # wrong dimension: an indexing failure
    reply = redis.execute("FT.INFO", "idx:docs")
    assert info_value(reply, "num_docs") == b"3"
    assert info_value(reply, "hash_indexing_failures") == b"1"

    redis.execute("DEL", "rag:docs:0")
    assert num_docs(redis, "idx:docs") == 2


def test_create_of_existing_index_fails_and_keeps_it(redis, create_index):
    create_index("idx:twice", "rag:twice:", dimension=2)
    with pytest.raises(RespError) as error:
        redis.execute(*create_command("idx:twice", "rag:other:", dimension=3))
    assert str(error.value) == INDEX_EXISTS
    put(redis, "rag:twice:1", (1.0, 0.0))
    assert hits(knn_search(redis, "idx:twice", 1, (1.0, 0.0)))[0][0] == b"rag:twice:1"


@pytest.mark.parametrize("arguments", [
    ["ON", "HASH", "PREFIX", 1, "rag:x:"],                                         # no SCHEMA
    ["ON", "JSON", "SCHEMA", "content", "TEXT"],
    ["PREFIX", 2, "rag:x:", "rag:y:", "SCHEMA", "content", "TEXT"],
    ["SCHEMA", "content", "TAG"],
    ["SCHEMA", "content"],
    ["SCHEMA", "content", "TEXT", "content", "TEXT"],
    ["SCHEMA", "vector", "VECTOR", "HNSW", 6, "TYPE", "FLOAT32", "DIM", 0, "DISTANCE_METRIC", "COSINE"],
    ["SCHEMA", "vector", "VECTOR", "HNSW", 6, "TYPE", "FLOAT32", "DIM", "two", "DISTANCE_METRIC", "COSINE"],
    ["SCHEMA", "vector", "VECTOR", "HNSW", 6, "TYPE", "FLOAT64", "DIM", 2, "DISTANCE_METRIC", "COSINE"],
    ["SCHEMA", "vector", "VECTOR", "HNSW", 6, "TYPE", "FLOAT32", "DIM", 2, "DISTANCE_METRIC", "L1"],
    ["SCHEMA", "vector", "VECTOR", "HNSW", 6, "TYPE", "FLOAT32", "DIM", 2, "DISTANCE_METRIC"],
    ["SCHEMA", "vector", "VECTOR", "HNSW", 4, "TYPE", "FLOAT32", "DIM", 2],
    ["SCHEMA", "vector", "VECTOR", "IVF", 6, "TYPE", "FLOAT32", "DIM", 2, "DISTANCE_METRIC", "COSINE"],
    ["SCHEMA", "vector", "VECTOR", "HNSW", 6, "TYPE", "FLOAT32", "DIM", 2, "SHAPE", "ROUND"],
], ids=lambda arguments: " ".join(map(str, arguments)))
def test_malformed_create_is_refused_without_creating(redis, arguments):
    with pytest.raises(RespError) as error:
        redis.execute("FT.CREATE", "idx:bad", *arguments)
    assert str(error.value)
    with pytest.raises(RespError, match=UNKNOWN_INDEX):
        redis.execute("FT.INFO", "idx:bad")


def test_knn_orders_by_cosine_distance(redis, create_index):
    create_index("idx:knn", "rag:knn:")
    # Distances from the query direction (1, 0); the lengths of the vectors do not matter.
    expected = {
        "rag:knn:same": ((3.0, 0.0), 0.0),
        "rag:knn:near": ((2.0, 1.0), 1 - 2 / math.sqrt(5)),
        "rag:knn:diagonal": ((1.0, 1.0), 1 - 1 / math.sqrt(2)),
        "rag:knn:orthogonal": ((0.0, 5.0), 1.0),
        "rag:knn:behind": ((-1.0, -1.0), 1 + 1 / math.sqrt(2)),
        "rag:knn:opposite": ((-2.0, 0.0), 2.0),
    }
    for key, (vector, _) in expected.items():
        put(redis, key, vector, data=f'{{"id":"{key}"}}')
    put(redis, "rag:knn:short", (0.5, 0.5, 0.5))  # wrong dimension: never a hit

    reply = knn_search(redis, "idx:knn", 4, (2.0, 0.0))
    assert reply[0] == 4
    found = hits(reply)
    by_distance = sorted(expected, key=lambda key: expected[key][1])
    assert [key.decode() for key, _ in found] == by_distance[:4]
    for key, fields in found:
        assert fields[b"data"] == f'{{"id":"{key.decode()}"}}'.encode()
        assert float(fields[b"score"]) == pytest.approx(expected[key.decode()][1], abs=1e-6)
    # Whole distances are written as integers, like the real module.
    assert found[0][1][b"score"] == b"0"
    assert found[3][1][b"score"] == b"1"

    everything = hits(knn_search(redis, "idx:knn", 100, (1.0, 0.0)))
    assert [key.decode() for key, _ in everything] == by_distance
    assert everything[-1][1][b"score"] == b"2"


def test_return_selects_fields_in_the_order_asked(redis, create_index):
    create_index("idx:shape", "rag:shape:")
    put(redis, "rag:shape:with", (1.0, 0.0), data='{"a":1}')
    put(redis, "rag:shape:without", (0.0, 1.0))  # no data field: only the score comes back
    query = ("*=>[KNN 2 @vector $query_vec AS score]", "PARAMS", 2, "query_vec", vector_bytes(1.0, 0.0),
             "DIALECT", 2)

    reply = redis.execute("FT.SEARCH", "idx:shape", *query, "RETURN", 2, "data", "score")
    assert reply == [2, b"rag:shape:with", [b"data", b'{"a":1}', b"score", b"0"],
                     b"rag:shape:without", [b"score", b"1"]]

    reply = redis.execute("FT.SEARCH", "idx:shape", *query, "RETURN", 2, "score", "content")
    assert reply[2] == [b"score", b"0", b"content", b"text of rag:shape:with"]

    assert redis.execute("FT.SEARCH", "idx:shape", *query, "RETURN", 0) == [
        2, b"rag:shape:with", b"rag:shape:without"]


@pytest.mark.parametrize("limit, expected_slice", [
    ((), slice(0, 10)),                    # the real module's default page
    (("LIMIT", 0, 20), slice(0, 15)),
    (("LIMIT", 12, 5), slice(12, 15)),
    (("LIMIT", 3, 2), slice(3, 5)),
    (("LIMIT", 20, 5), slice(0, 0)),
    (("LIMIT", 0, 0), slice(0, 0)),
])
def test_limit_pages_through_the_k_nearest(redis, create_index, limit, expected_slice):
    create_index("idx:page", "rag:page:")
    keys = [f"rag:page:{number:02}" for number in range(16)]
    for number, key in enumerate(keys):
        put(redis, key, (1.0, number / 4))  # farther from (1, 0) as the number grows

    reply = knn_search(redis, "idx:page", 15, (1.0, 0.0), *limit)
    assert reply[0] == 15
    assert [key.decode() for key, _ in hits(reply)] == keys[:15][expected_slice]


def test_limit_and_options_are_accepted_in_any_order(redis, create_index):
    create_index("idx:order", "rag:order:")
    for number in range(12):
        put(redis, f"rag:order:{number:02}", (1.0, number / 4))
    reply = redis.execute("FT.SEARCH", "idx:order", "*=>[KNN 12 @vector $query_vec AS score]",
                          "LIMIT", 0, 20, "RETURN", 1, "score", "DIALECT", 2,
                          "PARAMS", 2, "query_vec", vector_bytes(1.0, 0.0))
    assert reply[0] == 12 and len(hits(reply)) == 12


@pytest.mark.parametrize("query, parameters, dialect, error_text", [
    ("*=>[KNN 2 @vector $query_vec AS score]", ["query_vec", vector_bytes(1.0, 0.0, 0.0)], 2, "blob size"),
    ("*=>[KNN 2 @vector $other AS score]", ["query_vec", vector_bytes(1.0, 0.0)], 2, "parameter"),
    ("*=>[KNN 2 @content $query_vec AS score]", ["query_vec", vector_bytes(1.0, 0.0)], 2, "VECTOR"),
    ("*=>[KNN 2 @vector $query_vec AS score]", ["query_vec", vector_bytes(1.0, 0.0)], 1, "DIALECT"),
    ("hello", ["query_vec", vector_bytes(1.0, 0.0)], 2, "Syntax error"),
    ("*=>[KNN two @vector $query_vec AS score]", ["query_vec", vector_bytes(1.0, 0.0)], 2, "K"),
])
def test_bad_search_requests_are_errors(redis, create_index, query, parameters, dialect, error_text):
    create_index("idx:bad_search", "rag:bad_search:")
    put(redis, "rag:bad_search:1", (1.0, 0.0))
    with pytest.raises(RespError, match=error_text):
        redis.execute("FT.SEARCH", "idx:bad_search", query, "PARAMS", len(parameters), *parameters,
                      "DIALECT", dialect, "RETURN", 1, "score")


def test_dropindex_dd_deletes_the_indexed_hashes(redis, create_index):
    create_index("idx:drop", "rag:drop:")
    put(redis, "rag:drop:1", (1.0, 0.0))
    put(redis, "rag:drop:2", (0.0, 1.0))
    put(redis, "rag:kept:1", (1.0, 0.0))
    assert redis.execute("FT.DROPINDEX", "idx:drop", "DD") == "OK"
    assert redis.execute("EXISTS", "rag:drop:1", "rag:drop:2") == 0
    assert redis.execute("EXISTS", "rag:kept:1") == 1
    with pytest.raises(RespError, match=UNKNOWN_INDEX):
        redis.execute("FT.INFO", "idx:drop")


def test_dropindex_without_dd_keeps_the_hashes(redis, create_index):
    create_index("idx:keep", "rag:keep:")
    put(redis, "rag:keep:1", (1.0, 0.0))
    assert redis.execute("FT.DROPINDEX", "idx:keep") == "OK"
    assert redis.execute("EXISTS", "rag:keep:1") == 1
    create_index("idx:keep", "rag:keep:")  # the name is free again and the hash is indexed anew
    assert num_docs(redis, "idx:keep") == 1


@pytest.mark.parametrize("command", [
    ["FT.INFO", "idx:missing"],
    ["FT.DROPINDEX", "idx:missing"],
    ["FT.DROPINDEX", "idx:missing", "DD"],
    ["FT.SEARCH", "idx:missing", "*=>[KNN 3 @vector $query_vec AS score]", "PARAMS", 2, "query_vec",
     vector_bytes(1.0, 0.0), "DIALECT", 2, "RETURN", 2, "data", "score"],
])
def test_unknown_index_errors_name_it(redis, command):
    with pytest.raises(RespError) as error:
        redis.execute(*command)
    assert UNKNOWN_INDEX in str(error.value)


def test_prefix_of_a_collection_covers_its_sub_collection(redis, create_index):
    create_index("idx:a", "rag:a:")
    create_index("idx:a:b", "rag:a:b:")
    put(redis, "rag:a:1", (1.0, 0.0))
    put(redis, "rag:a:b:1", (0.0, 1.0))
    put(redis, "rag:a:b:2", (1.0, 1.0))
    put(redis, "rag:ab:1", (1.0, 0.0))  # shares characters, not the prefix

    assert num_docs(redis, "idx:a") == 3
    assert num_docs(redis, "idx:a:b") == 2
    assert {key for key, _ in hits(knn_search(redis, "idx:a", 10, (1.0, 0.0)))} == {
        b"rag:a:1", b"rag:a:b:1", b"rag:a:b:2"}

    redis.execute("FT.DROPINDEX", "idx:a", "DD")
    assert redis.execute("EXISTS", "rag:a:1", "rag:a:b:1", "rag:a:b:2") == 0
    assert redis.execute("EXISTS", "rag:ab:1") == 1
    assert num_docs(redis, "idx:a:b") == 0


def test_prefix_with_glob_characters_matches_only_itself(redis, create_index):
    create_index("idx:glob", "rag:g*[x]?:")
    put(redis, "rag:g*[x]?:1", (1.0, 0.0))
    put(redis, "rag:gone[x]y:1", (1.0, 0.0))  # would match the prefix read as a glob
    assert num_docs(redis, "idx:glob") == 1


def test_restart_forgets_indexes_and_data(server):
    with server.client() as client:
        client.execute(*create_command("idx:restart", "rag:restart:"))
        put(client, "rag:restart:1", (1.0, 0.0))
    port = server.port
    server.stop()
    assert not server.running
    with pytest.raises(OSError):
        RespClient("127.0.0.1", port, timeout=1.0).close()
    server.start()
    assert server.port == port and server.url == f"redis://127.0.0.1:{port}/"
    with server.client() as client:
        with pytest.raises(RespError, match=UNKNOWN_INDEX):
            client.execute("FT.INFO", "idx:restart")
        assert client.execute("EXISTS", "rag:restart:1") == 0
