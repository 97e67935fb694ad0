"""The Anthropic adapter: against a stand-in client module, and the real client against a loopback server."""

import http.server
import json
import sys
import threading
import types

import pytest

from veldra_duckdb.nlq.llm import AnthropicGenerationError, anthropic_generate_fn


def _response(content, stop_reason, **extra):
    blocks = [types.SimpleNamespace(**block) for block in content]
    return types.SimpleNamespace(content=blocks, stop_reason=stop_reason, **extra)


@pytest.fixture
def stand_in(monkeypatch):
    sent = {}

    class Client:
        def __init__(self, **kwargs):
            sent["client"] = kwargs
            self.messages = self

        def create(self, **kwargs):
            sent["request"] = kwargs
            return sent["reply"]

    monkeypatch.setitem(sys.modules, "anthropic", types.SimpleNamespace(Anthropic=Client))
    return sent


@pytest.mark.parametrize(
    ("reply", "outcome"),
    [
        (_response([{"type": "thinking"}, {"type": "text", "text": "a"}, {"type": "text", "text": "b"}], "end_turn"), "ab"),
        (_response([], "end_turn"), ""),
        (_response([], "refusal", stop_details={"why": "policy"}),
         ("the model declined to answer this question", "refusal", {"why": "policy"}, "")),
        (_response([], "refusal"), ("the model declined to answer this question", "refusal", None, "")),
        (_response([{"type": "text", "text": "resu"}], "max_tokens"),
         ("the generated query hit the 500-token cap before it was complete -- try a higher max_tokens, or a "
          "simpler/narrower question", "max_tokens", None, "resu")),
    ],
)
def test_replies(stand_in, reply, outcome):
    stand_in["reply"] = reply
    generate = anthropic_generate_fn(model="m", max_tokens=500)
    if isinstance(outcome, str):
        assert generate("P") == outcome
    else:
        with pytest.raises(AnthropicGenerationError) as raised:
            generate("P")
        error = raised.value
        assert (str(error), error.stop_reason, error.stop_details, error.partial_text) == outcome
    assert stand_in["request"] == {"model": "m", "max_tokens": 500, "messages": [{"role": "user", "content": "P"}]}


@pytest.mark.parametrize(("key", "client_args"), [(None, {}), ("", {}), ("k", {"api_key": "k"})])
def test_the_key_reaches_the_client_only_when_given(stand_in, key, client_args):
    anthropic_generate_fn(api_key=key)
    assert stand_in["client"] == client_args


def test_a_missing_client_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    with pytest.raises(ImportError, match=r"pip install zeph-vesk\[nlq\]` or `pip install anthropic`") as raised:
        anthropic_generate_fn()
    assert isinstance(raised.value.__cause__, ImportError)


def test_the_real_client_on_loopback(monkeypatch):
    pytest.importorskip("anthropic")
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            seen.append((self.path, body))
            payload = json.dumps({
                "id": "msg_1", "type": "message", "role": "assistant", "model": body["model"],
                "content": [{"type": "text", "text": "result = 1 + 1"}], "stop_reason": "end_turn",
                "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1},
            }).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("ANTHROPIC_BASE_URL", f"http://127.0.0.1:{server.server_port}")
    try:
        generate = anthropic_generate_fn(model="claude-sonnet-5", api_key="test-key")
        assert generate("What is two?") == "result = 1 + 1"
    finally:
        server.shutdown()
    path, body = seen[0]
    assert path.endswith("/v1/messages")
    assert body["messages"] == [{"role": "user", "content": "What is two?"}] and body["max_tokens"] == 8000
