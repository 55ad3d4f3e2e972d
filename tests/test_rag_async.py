"""RagEngine's awaitable methods: the blocking methods' work on the engine's workers, handed to the
running event loop. A real embeddings service on loopback, both stores, asyncio.run inside plain tests."""

from __future__ import annotations

import asyncio
import inspect

import pytest

from _orvane import RagEngine
from servers.embeddings import EmbeddingService, error_reply
from servers.held import HeldServer
from servers.scripted_http import ScriptedServer
from support.interrupted_runs import EVENT_TIMEOUT_SECONDS

EMBEDDINGS_PATH = "/v1/embeddings"
EMPTY = "Collection '{}' is empty (0 chunks). There is currently no data in the database."
TOPICS = ["lighthouse", "volcano", "orchestra", "glacier", "harbour", "meadow"]
TEXT = "\n\n".join((f"The {topic} section explains how {topic} works in practice. " * 8).strip() for topic in TOPICS)
CONCURRENT_SEARCHES = 200


@pytest.fixture
def embeddings():
    with ScriptedServer(default=EmbeddingService()) as server:
        yield server


@pytest.fixture(params=["in-process", "redis"])
def store_url(request):
    return request.getfixturevalue("redis_server").url if request.param == "redis" else None


@pytest.fixture
def engine(embeddings, store_url):
    engine = RagEngine(api_key="embed-key", base_url=embeddings.url_for(EMBEDDINGS_PATH),
                       redis_vectorstore_url=store_url)
    for collection in ("blocking", "awaited"):
        engine.drop_collection(collection)
    return engine


@pytest.fixture
def in_process_engine(embeddings):
    return RagEngine(api_key="embed-key", base_url=embeddings.url_for(EMBEDDINGS_PATH))


@pytest.mark.parametrize("method, text", [
    (RagEngine.load_document_async, "(self, /, collection, text, source_name)"),
    (RagEngine.search_async, "(self, /, collection, query, limit=3)"),
    (RagEngine.drop_collection_async, "(self, /, collection)"),
    (RagEngine.get_collection_status_async, "(self, /, collection)"),
])
def test_signatures(method, text):
    assert str(inspect.signature(method)) == text


def test_results_equal_the_blocking_ones(engine):
    engine.load_document("blocking", TEXT, "handbook.md")
    queries = [f"how does the {topic} work" for topic in TOPICS]
    expected = [engine.search("blocking", query, limit) for query in queries for limit in (1, 3)]

    async def main():
        assert await engine.get_collection_status_async("awaited") == EMPTY.format("awaited")
        assert await engine.load_document_async("awaited", TEXT, source_name="handbook.md") is None
        status = await engine.get_collection_status_async(collection="awaited")
        found = [await engine.search_async("blocking", query, limit) for query in queries for limit in (1, 3)]
        default_limit = await engine.search_async("blocking", queries[0])
        every_chunk = await engine.search_async("awaited", queries[0], 100)
        assert await engine.drop_collection_async("awaited") is None
        return status, found, default_limit, every_chunk, await engine.get_collection_status_async("awaited")

    status, found, default_limit, every_chunk, dropped = asyncio.run(main())
    assert status == engine.get_collection_status("blocking").replace("blocking", "awaited")
    assert status.startswith("Collection 'awaited' is active.")
    assert sorted(every_chunk) == sorted(engine.search("blocking", queries[0], 100))
    assert found == expected
    assert default_limit == engine.search("blocking", queries[0])
    assert dropped == EMPTY.format("awaited")


def test_many_concurrent_searches_in_one_loop(engine):
    engine.load_document("blocking", TEXT, "handbook.md")
    queries = [f"{TOPICS[n % len(TOPICS)]} practice number {n}" for n in range(CONCURRENT_SEARCHES)]
    expected = [engine.search("blocking", query, 2) for query in queries]

    async def main():
        return await asyncio.gather(*(engine.search_async("blocking", query, limit=2) for query in queries))

    assert asyncio.run(main()) == expected


def same_failure(blocking_call, awaited_call, rename):
    """Runs both forms and checks they raise the same type with the same text (method names renamed)."""
    with pytest.raises(Exception) as blocking:
        blocking_call()

    async def main():
        with pytest.raises(Exception) as awaited:
            await awaited_call()
        return awaited

    awaited = asyncio.run(main())
    assert type(awaited.value) is type(blocking.value)
    assert str(awaited.value) == rename(str(blocking.value))
    return awaited.value


@pytest.mark.parametrize("method, arguments", [
    ("search", ("c", 5)),
    ("search", ("c", "q", "3")),
    ("search", ("c", "q", -1)),
    ("search", ("c",)),
    ("search", ("c", "q", 3, "extra")),
    ("load_document", ("c", b"bytes", "s")),
    ("load_document", ("c", "t")),
    ("drop_collection", (None,)),
    ("get_collection_status", ()),
    ("load_document", ("a:b", "text", "a.txt")),
    ("search", (":docs", "query")),
    ("drop_collection", ("docs:",)),
    ("get_collection_status", (":",)),
])
def test_argument_errors_are_the_blocking_ones(in_process_engine, embeddings, method, arguments):
    engine = in_process_engine
    same_failure(lambda: getattr(engine, method)(*arguments),
                 lambda: getattr(engine, f"{method}_async")(*arguments),
                 lambda text: text.replace(f"RagEngine.{method}", f"RagEngine.{method}_async"))
    assert embeddings.requests == []


def test_keyword_argument_errors_are_the_blocking_ones(in_process_engine):
    engine = in_process_engine
    error = same_failure(lambda: engine.search(collection="c", query="q", limits=3),
                         lambda: engine.search_async(collection="c", query="q", limits=3),
                         lambda text: text.replace("RagEngine.search", "RagEngine.search_async"))
    assert "search_async" in str(error)


@pytest.mark.parametrize("method, arguments", [
    ("load_document", ("docs", "some text", "a.txt")),
    ("search", ("docs", "some text")),
])
def test_service_errors_are_the_blocking_ones(engine, embeddings, method, arguments):
    engine.load_document("docs", "first text", "a.txt")
    embeddings.push(error_reply(401, '{"error":"bad key"}'), error_reply(401, '{"error":"bad key"}'))
    error = same_failure(lambda: getattr(engine, method)(*arguments),
                         lambda: getattr(engine, f"{method}_async")(*arguments), lambda text: text)
    assert "Embedding API error [401 Unauthorized]" in str(error)
    assert engine.get_collection_status("docs").endswith("It contains a total of 1 chunks.")
    engine.drop_collection("docs")


def test_awaitable_methods_need_a_running_loop(in_process_engine, embeddings):
    engine = in_process_engine
    for call in (lambda: engine.search_async("docs", "q"), lambda: engine.load_document_async("docs", "t", "a"),
                 lambda: engine.drop_collection_async("docs"), lambda: engine.get_collection_status_async("docs")):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    assert embeddings.requests == []


@pytest.mark.timeout(60)
@pytest.mark.parametrize("method", ["load_document", "search"])
def test_cancelling_while_the_embeddings_service_is_silent(store_url, method):
    with HeldServer() as silent:
        engine = RagEngine(base_url=silent.url, api_key="k", redis_vectorstore_url=store_url)
        engine.drop_collection("kb")
        call = {"load_document": lambda: engine.load_document_async("kb", "Some text to embed.", "a.txt"),
                "search": lambda: engine.search_async("kb", "anything")}[method]

        async def main():
            work = asyncio.create_task(call())
            await asyncio.get_running_loop().run_in_executor(None, silent.received.wait, EVENT_TIMEOUT_SECONDS)
            work.cancel()
            with pytest.raises(asyncio.CancelledError):
                await work
            # The engine answers on the same loop right after.
            return await engine.get_collection_status_async("kb")

        assert asyncio.run(main()) == EMPTY.format("kb")
        assert silent.closed.wait(EVENT_TIMEOUT_SECONDS), "the cancelled request's connection stayed open"
    assert engine.get_collection_status("kb") == EMPTY.format("kb")
