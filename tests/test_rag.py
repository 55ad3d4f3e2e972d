"""RagEngine against a real embeddings service on loopback, and the retrieval tool inside a run."""

import inspect
import threading

import pytest

from _orvane import Agent, RagEngine
from servers.chat import ModelScript, ToolCall, Turn, sse_reply, turn_events
from servers.embeddings import EmbeddingService, error_reply
from servers.redis_server import free_loopback_port
from servers.scripted_http import ScriptedServer, Write

EMBEDDINGS_PATH = "/v1/embeddings"
EMPTY = "Collection '{}' is empty (0 chunks). There is currently no data in the database."
ACTIVE = "Collection '{}' is active. It contains a total of {} chunks."


def paragraph(topic: str) -> str:
    """About 390 bytes on one topic, so three of them make three chunks of at most 500 bytes."""
    sentence = f"The {topic} section explains how {topic} works in practice. "
    return (sentence * (390 // len(sentence) + 1))[:390].rstrip()


PARAGRAPHS = [paragraph("lighthouse"), paragraph("volcano"), paragraph("orchestra")]
TEXT = "\n\n".join(PARAGRAPHS)


@pytest.fixture
def embeddings():
    with ScriptedServer(default=EmbeddingService()) as server:
        yield server


@pytest.fixture
def engine(embeddings):
    return RagEngine(api_key="embed-key", base_url=embeddings.url_for(EMBEDDINGS_PATH))


@pytest.mark.parametrize("member, text", [
    (RagEngine, "(model=None, base_url=None, api_key=None, redis_vectorstore_url=None)"),
    (RagEngine.load_document, "(self, /, collection, text, source_name)"),
    (RagEngine.search, "(self, /, collection, query, limit=3)"),
    (RagEngine.drop_collection, "(self, /, collection)"),
    (RagEngine.get_collection_status, "(self, /, collection)"),
    (Agent.add_rag_tool, "(self, /, rag_engine, collection, limit=3)"),
])
def test_signatures(member, text):
    assert str(inspect.signature(member)) == text


def test_defaults_use_the_in_process_store_and_no_key(embeddings):
    assert RagEngine().get_collection_status("docs") == EMPTY.format("docs")
    engine = RagEngine(base_url=embeddings.url_for(EMBEDDINGS_PATH))
    engine.load_document("docs", "hello", "greeting.txt")
    [request] = embeddings.requests
    assert request.path == EMBEDDINGS_PATH
    assert "Authorization" not in request.headers
    assert request.json() == {"input": ["hello"], "model": "text-embedding-3-small"}


def test_load_search_status_drop_round_trip(engine, embeddings):
    assert len(TEXT.encode()) > 1150
    assert engine.get_collection_status("handbook") == EMPTY.format("handbook")
    assert engine.load_document("handbook", TEXT, "handbook.md") is None
    [request] = embeddings.requests
    assert request.headers["Authorization"] == "Bearer embed-key"
    chunks = request.json()["input"]
    assert len(chunks) == 3 and all(p in c for p, c in zip(PARAGRAPHS, chunks))
    assert engine.get_collection_status("handbook") == ACTIVE.format("handbook", 3)

    assert engine.search("handbook", "how does the volcano work", limit=1) == [chunks[1]]
    hits = engine.search("handbook", "orchestra practice")
    assert hits[0] == chunks[2] and sorted(hits) == sorted(chunks)
    assert embeddings.requests[-1].json() == {"input": "orchestra practice", "model": "text-embedding-3-small"}

    # Loading again stores the chunks again.
    engine.load_document("handbook", TEXT, "copy.md")
    assert engine.get_collection_status("handbook") == ACTIVE.format("handbook", 6)

    assert engine.drop_collection("handbook") is None
    assert engine.get_collection_status("handbook") == EMPTY.format("handbook")
    assert engine.search("handbook", "volcano") == []
    engine.drop_collection("never-loaded")


def test_unknown_collection_and_zero_limit_find_nothing(engine):
    engine.load_document("handbook", TEXT, "handbook.md")
    assert engine.search("other", "volcano") == []
    assert engine.search("handbook", "volcano", 0) == []


def test_empty_text_is_one_empty_chunk(engine):
    engine.load_document("blank", "", "empty.txt")
    assert engine.get_collection_status("blank") == ACTIVE.format("blank", 1)


def test_failing_embeddings_service_leaves_the_collection_unchanged(engine, embeddings):
    engine.load_document("handbook", "first text", "a.txt")
    body = '{"error":{"message":"Incorrect API key provided"}}'
    embeddings.push(error_reply(401, body))
    with pytest.raises(RuntimeError) as raised:
        engine.load_document("handbook", TEXT, "b.txt")
    assert str(raised.value) == f"RAG loading error: Embedding API error [401 Unauthorized]: {body}"
    assert engine.get_collection_status("handbook") == ACTIVE.format("handbook", 1)

    embeddings.push(error_reply(500, "down"))
    with pytest.raises(RuntimeError, match=r"^RAG search error: Embedding API error \[500 Internal Server Error\]: down$"):
        engine.search("handbook", "first")


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.search("c", 5), TypeError, "argument 'query'"),
    (lambda e: e.search("c", "q", limit="3"), TypeError, "argument 'limit'"),
    (lambda e: e.search("c", "q", -1), OverflowError, None),
    (lambda e: e.load_document("c", b"bytes", "s"), TypeError, "argument 'text'"),
    (lambda e: e.load_document("c", "t"), TypeError, "source_name"),
    (lambda e: e.get_collection_status(collection=None), TypeError, "argument 'collection'"),
])
def test_argument_errors(engine, embeddings, call, error, message):
    with pytest.raises(error, match=message):
        call(engine)
    assert embeddings.requests == []


@pytest.mark.parametrize("kwargs", [{"model": 3}, {"redis_vectorstore_url": 6379}])
def test_constructor_argument_errors(kwargs):
    with pytest.raises(TypeError, match=f"argument '{next(iter(kwargs))}'"):
        RagEngine(**kwargs)


@pytest.mark.parametrize("url", ["not a url", "http://localhost:6379", "rediss://localhost"])
def test_unparseable_redis_url_is_refused(url):
    with pytest.raises(ValueError) as raised:
        RagEngine(redis_vectorstore_url=url)
    assert str(raised.value).startswith("Redis connection error: ")


# -- the retrieval tool inside an agent run --------------------------------------------------------

def search_turn(query: str) -> Turn:
    return Turn(tool_calls=[ToolCall("search_team_handbook", {"search_text": query})])


def tool_messages(chat_server):
    return [m for m in chat_server.requests[-1].json()["messages"] if m["role"] == "tool"]


def test_model_answers_from_the_search_tool(engine, chat_server, llm_config):
    engine.load_document("team-handbook", TEXT, "handbook.md")
    chat_server.default = ModelScript([search_turn("volcano practice"), Turn("Volcanoes work in practice.")])
    agent = Agent("helper", "Answer from the handbook.", llm_config)
    agent.add_rag_tool(engine, "team-handbook", limit=1)
    assert agent.run("How do volcanoes work?", "s") == "Volcanoes work in practice."

    [tool] = chat_server.requests[0].json()["tools"]
    assert tool["function"]["name"] == "search_team_handbook"
    [message] = tool_messages(chat_server)
    header = "Here are the most relevant text chunks found in the knowledge base:\n\n--- SECTION 1 (Similarity Score: 0."
    assert message["content"].startswith(header)
    assert message["content"].endswith(f"{PARAGRAPHS[1]}\n\n") and PARAGRAPHS[0][-20:] in message["content"]


def test_documents_loaded_after_the_tool_are_found(engine, chat_server, llm_config):
    chat_server.default = ModelScript([search_turn("lighthouse"), Turn("ok")])
    agent = Agent("helper", "", llm_config)
    agent.add_rag_tool(engine, "team-handbook")
    engine.load_document("team-handbook", TEXT, "handbook.md")
    agent.run("Q", "s")
    assert PARAGRAPHS[0] in tool_messages(chat_server)[0]["content"]


def test_second_add_rag_tool_replaces_the_first(engine, chat_server, llm_config):
    engine.load_document("team-handbook", TEXT, "handbook.md")
    chat_server.default = ModelScript([search_turn("practice"), Turn("ok")])
    agent = Agent("helper", "", llm_config)
    agent.add_rag_tool(engine, "team-handbook", limit=1)
    agent.add_rag_tool(engine, "team-handbook", 2)
    agent.run("Q", "s")
    tools = chat_server.requests[0].json()["tools"]
    assert [t["function"]["name"] for t in tools] == ["search_team_handbook"]
    [message] = tool_messages(chat_server)
    assert "--- SECTION 2 (" in message["content"] and "--- SECTION 3 (" not in message["content"]


@pytest.mark.parametrize("call, error", [
    (lambda a, e: a.add_rag_tool("engine", "c"), TypeError),
    (lambda a, e: a.add_rag_tool(e, "c", -1), OverflowError),
    (lambda a, e: a.add_rag_tool(e, 7), TypeError),
    (lambda a, e: a.add_rag_tool(e), TypeError),
])
def test_add_rag_tool_argument_errors(engine, llm_config, call, error):
    with pytest.raises(error):
        call(Agent("helper", "", llm_config), engine)


@pytest.mark.timeout(60)
def test_add_rag_tool_during_a_run_is_refused(engine, chat_server, llm_config):
    gate = threading.Event()
    chat_server.push(sse_reply([Write(b"".join(turn_events(Turn("done"))), wait=gate)]))
    agent = Agent("helper", "", llm_config)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(agent.run("Hi", "s")))
    worker.start()
    try:
        chat_server.wait_for_requests(1, timeout=30)
        with pytest.raises(RuntimeError) as raised:
            agent.add_rag_tool(engine, "handbook")
        assert str(raised.value) == "Already borrowed"
    finally:
        gate.set()
        worker.join(30)
    assert outcome == ["done"]
    assert "tools" not in chat_server.requests[0].json()


# -- the Redis vector store ------------------------------------------------------------------------

def test_unreachable_redis_is_noticed_by_the_first_call(embeddings):
    engine = RagEngine(base_url=embeddings.url_for(EMBEDDINGS_PATH), redis_vectorstore_url=f"redis://127.0.0.1:{free_loopback_port()}")
    with pytest.raises(RuntimeError) as raised:
        engine.get_collection_status("docs")
    assert str(raised.value).startswith("Status query error: Failed to establish multiplexed connection: ")
    with pytest.raises(RuntimeError) as raised:
        engine.load_document("docs", "text", "a.txt")
    assert str(raised.value).startswith("RAG loading error: Failed to establish multiplexed connection: ")
    assert len(embeddings.requests) == 1


def test_redis_round_trip(redis_server, embeddings):
    engine = RagEngine(base_url=embeddings.url_for(EMBEDDINGS_PATH), redis_vectorstore_url=redis_server.url)
    engine.drop_collection("handbook")
    assert engine.get_collection_status("handbook") == EMPTY.format("handbook")
    engine.load_document("handbook", TEXT, "handbook.md")
    chunks = embeddings.requests[0].json()["input"]
    assert engine.get_collection_status("handbook") == ACTIVE.format("handbook", 3)
    assert engine.search("handbook", "how does the volcano work", limit=1) == [chunks[1]]
    assert engine.search("handbook", "orchestra practice")[0] == chunks[2]
    assert engine.search("never-loaded", "volcano") == []
    engine.drop_collection("handbook")
    assert engine.get_collection_status("handbook") == EMPTY.format("handbook")


# -- collection names, embedding numbers and lengths, ranking ----------------------------------------

from servers.embeddings import embeddings_reply  # noqa: E402

INVALID_NAME = "Invalid collection name '{}': a collection name must not contain ':'"


@pytest.fixture(params=["in-process", "redis"])
def any_store_engine(request, embeddings):
    url = request.getfixturevalue("redis_server").url if request.param == "redis" else None
    return RagEngine(base_url=embeddings.url_for(EMBEDDINGS_PATH), redis_vectorstore_url=url)


@pytest.mark.parametrize("name", ["a:b", ":", "docs:", ":docs"])
@pytest.mark.parametrize("call", [
    lambda e, name: e.load_document(name, "text", "a.txt"),
    lambda e, name: e.search(name, "query"),
    lambda e, name: e.drop_collection(name),
    lambda e, name: e.get_collection_status(name),
], ids=["load_document", "search", "drop_collection", "get_collection_status"])
def test_collection_names_with_a_colon_are_refused(any_store_engine, embeddings, name, call):
    with pytest.raises(ValueError) as raised:
        call(any_store_engine, name)
    assert str(raised.value) == INVALID_NAME.format(name)
    assert embeddings.requests == []


def test_collections_do_not_overlap_and_keep_their_keys(redis_server, embeddings):
    engine = RagEngine(base_url=embeddings.url_for(EMBEDDINGS_PATH), redis_vectorstore_url=redis_server.url)
    engine.load_document("outer", "first text", "a.txt")
    engine.load_document("outer_inner", "second text", "b.txt")
    assert engine.get_collection_status("outer") == ACTIVE.format("outer", 1)
    with redis_server.client() as client:
        assert len(client.execute("KEYS", "rag:outer:*")) == 1
        assert client.execute("FT.INFO", "idx:outer")[1] == "idx:outer"
    engine.drop_collection("outer")
    assert engine.get_collection_status("outer_inner") == ACTIVE.format("outer_inner", 1)
    engine.drop_collection("outer_inner")


def test_embedding_numbers_are_stored_in_shortest_text(redis_server, embeddings):
    engine = RagEngine(base_url=embeddings.url_for(EMBEDDINGS_PATH), redis_vectorstore_url=redis_server.url)
    engine.drop_collection("numbers")
    embeddings.push(embeddings_reply([[1e-7, 1e10, 3.4028235e38, -2.5e-45, 0.1]]))
    engine.load_document("numbers", "one chunk", "n.txt")
    with redis_server.client() as client:
        [key] = client.execute("KEYS", "rag:numbers:*")
        data = client.execute("HGET", key, "data")
    assert data.endswith(b'"embedding":[1e-7,1e10,3.4028235e38,-3e-45,0.1]}')
    engine.drop_collection("numbers")


def test_redis_store_refuses_a_later_load_with_another_embedding_length(redis_server, embeddings):
    engine = RagEngine(base_url=embeddings.url_for(EMBEDDINGS_PATH), redis_vectorstore_url=redis_server.url)
    engine.drop_collection("lengths")
    embeddings.push(embeddings_reply([[1.0, 0.0, 0.0]]))
    engine.load_document("lengths", "three numbers", "a.txt")
    embeddings.push(embeddings_reply([[0.0, 1.0, 0.0, 0.0]]))
    with pytest.raises(RuntimeError) as raised:
        engine.load_document("lengths", "four numbers", "b.txt")
    assert str(raised.value) == (
        "RAG loading error: Embedding length 4 does not match collection 'lengths', "
        "whose index holds embeddings of length 3")
    assert engine.get_collection_status("lengths") == ACTIVE.format("lengths", 1)
    with redis_server.client() as client:
        assert len(client.execute("KEYS", "rag:lengths:*")) == 1
    engine.drop_collection("lengths")


def test_in_process_store_scores_other_lengths_by_their_common_prefix(engine, embeddings):
    embeddings.push(embeddings_reply([[1.0, 0.0, 0.0]]), embeddings_reply([[0.0, 1.0, 0.0, 0.0]]))
    engine.load_document("mixed", "three", "a.txt")
    engine.load_document("mixed", "four", "b.txt")
    embeddings.push(embeddings_reply([[0.0, 1.0]]))
    assert engine.search("mixed", "q", limit=2) == ["four", "three"]


def test_nan_scores_rank_after_every_number(engine, embeddings):
    # 1e39 overflows a float to infinity, whose cosine with anything is NaN.
    vectors = {"alpha": [1e39, 1.0, 0.0], "beta": [0.0, 1.0, 0.0], "gamma": [0.0, 0.0, 1.0], "delta": [0.0, 0.0, 1.0]}
    for text, vector in vectors.items():
        embeddings.push(embeddings_reply([vector]))
        engine.load_document("ranked", text, text + ".txt")
    embeddings.push(embeddings_reply([[0.0, 0.0, 1.0]]), embeddings_reply([[0.0, 0.0, 1.0]]))
    assert engine.search("ranked", "q", limit=1) == ["gamma"]
    assert engine.search("ranked", "q", limit=4) == ["gamma", "delta", "beta", "alpha"]
