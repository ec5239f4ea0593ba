"""The agent as others meet it over HTTP: who may ask, bad requests, crowds, slow readers, and what all of that costs."""
import http.client
import json
import socket
import subprocess
import sys
import time

import pytest
from agent_support import AGENT, HOST, Agent
from server_double import PATIENCE, wait_for

TOKEN = "a-token-of-enough-letters"
PAGE = ("/", "/page.css", "/page.js", "/picture.js", "/strip.js", "/watch.js", "/words.js", "/control.js", "/icon.svg")
RESIDENT_LIMIT = 40 << 20


@pytest.fixture
def agent(server, tmp_path):
    with Agent(server, tmp_path) as running:
        running.wait_value("server", "answers")
        yield running


def guarded(server, folder, *options):
    token = folder / "token"
    token.write_text(TOKEN + "\n")
    return Agent(server, folder, "--token-file", str(token), *options)


# --- who may ask -------------------------------------------------------------------------------------------------------

def test_beyond_loopback_a_token_is_demanded():
    result = subprocess.run([sys.executable, str(AGENT), "--listen", "0.0.0.0:0"], capture_output=True, text=True, timeout=PATIENCE)
    assert result.returncode == 2
    assert "--token-file" in result.stderr


def test_a_token_that_can_be_guessed_is_refused(tmp_path):
    (tmp_path / "token").write_text("short\n")
    result = subprocess.run([sys.executable, str(AGENT), "--token-file", str(tmp_path / "token")], capture_output=True,
                            text=True, timeout=PATIENCE)
    assert result.returncode == 2
    assert "shorter than 16" in result.stderr


def test_with_a_token_only_the_files_of_the_page_are_open(server, tmp_path):
    with guarded(server, tmp_path) as agent:
        for path in ("/api/status", "/api/events", "/api/history", "/healthz", "/metrics"):
            assert agent.get(path)[0] == 401
            assert agent.get(path, Authorization="Bearer wrong-token-of-letters")[0] == 401
            if path != "/api/events":
                assert agent.get(path, Authorization=f"Bearer {TOKEN}")[0] in (200, 503)
        assert [agent.get(path)[0] for path in PAGE] == [200] * len(PAGE)


def test_a_browser_exchanges_the_token_for_a_cookie_that_no_script_can_read(server, tmp_path):
    with guarded(server, tmp_path) as agent:
        assert agent.request("POST", "/api/session", {"token": "wrong"})[0] == 403
        status, headers, _ = agent.request("POST", "/api/session", {"token": TOKEN})
        assert status == 204
        cookie = headers["Set-Cookie"]
        assert "HttpOnly" in cookie and "SameSite=Strict" in cookie and TOKEN not in cookie
        assert agent.get("/api/status", Cookie=cookie.split(";")[0])[0] == 200


def test_a_foreign_name_that_points_here_is_refused(agent):
    assert agent.get("/api/status", Host="evil.example:6252")[0] == 403
    assert agent.get("/api/status", Host=f"localhost:{agent.port}")[0] == 200


def test_a_foreign_page_holds_no_stream(agent):
    """It could not read it, and would take the room of those who can."""
    request = f"GET /api/events HTTP/1.1\r\nHost: {HOST}\r\nOrigin: http://evil.example\r\n\r\n"
    assert status_of(agent, request.encode()) == 403
    assert agent.get("/api/status", Origin=f"http://{HOST}:{agent.port}")[0] == 200


def test_the_page_lets_in_nothing_foreign(agent):
    headers = agent.get("/")[1]
    assert "default-src 'self'" in headers["Content-Security-Policy"]
    assert headers["X-Content-Type-Options"] == "nosniff"
    for path in PAGE:
        text = agent.get(path)[2].replace("http://www.w3.org/2000/svg", "")
        assert "http://" not in text and "https://" not in text


# --- control -----------------------------------------------------------------------------------------------------------

def test_without_permission_nothing_can_be_changed(agent, server):
    for action in ("disarm", "reset", "reconfigure"):
        status, _, text = agent.request("POST", f"/api/control/{action}", {})
        assert status == 403 and "only watches" in text
    assert set(server.asked) == {b"GET"}


def test_a_change_needs_its_confirmation_and_is_logged(server, tmp_path):
    agent = Agent(server, tmp_path, "--allow-control")
    with agent:
        agent.wait_value("server", "answers")
        status, _, text = agent.request("POST", "/api/control/disarm", {})
        code = json.loads(text)["confirm"]
        assert status == 202 and set(server.asked) == {b"GET"}
        assert agent.request("POST", "/api/control/disarm", {"confirm": "guess"})[0] == 409
        assert agent.request("POST", "/api/control/disarm", {"confirm": code})[0] == 409, "a wrong guess ends the offer"
        code = json.loads(agent.request("POST", "/api/control/disarm", {})[2])["confirm"]
        assert agent.request("POST", "/api/control/reset", {"confirm": code})[0] == 409, "a code is for one action"
        assert agent.request("POST", "/api/control/disarm", {"confirm": code})[0] == 200
        wait_for(lambda: b"DISARM" in server.asked)
        assert b"RESET" not in server.asked
        assert agent.request("POST", "/api/control/disarm", {"confirm": code})[0] == 409, "once"
        assert any(change["key"] == "control" for change in agent.json("/api/history")["changes"])
    assert "DISARM sent to the server, asked for by 127.0.0.1" in agent.said


def test_no_form_and_no_script_of_a_foreign_page_can_change_anything(server, tmp_path):
    with Agent(server, tmp_path, "--allow-control") as agent:
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        assert agent.request("POST", "/api/control/disarm", "confirm=x", form)[0] == 415
        assert agent.request("POST", "/api/control/disarm", {}, {"Origin": "http://evil.example"})[0] == 403
        assert agent.request("POST", "/api/control/explode", {})[0] == 404


def test_a_server_that_is_silent_gets_no_order_for_later(server, tmp_path):
    with Agent(server, tmp_path, "--allow-control", "--interval", "0.2") as agent:
        agent.wait_value("server", "answers")
        server.close()
        agent.wait_value("server", "silent")
        code = json.loads(agent.request("POST", "/api/control/reset", {})[2])["confirm"]
        status, _, text = agent.request("POST", "/api/control/reset", {"confirm": code})
        assert status == 503 and "nothing was sent" in text
        assert not any(change["key"] == "control" for change in agent.json("/api/history")["changes"])
        server.reopen()


# --- bad requests ------------------------------------------------------------------------------------------------------

def status_of(agent, request):
    """The status of the answer to raw bytes."""
    with socket.create_connection((HOST, agent.port), PATIENCE) as connection:
        connection.sendall(request)
        return int(connection.recv(65536).split(maxsplit=2)[1])


def post(path, body, *headers):
    lines = [f"POST {path} HTTP/1.1", f"Content-Length: {len(body)}", *headers]
    return "\r\n".join(lines).encode() + b"\r\n\r\n" + body


JSON, LOCAL = "Content-Type: application/json", f"Host: {HOST}"
LONE = b'{"confirm": "\\ud800", "token": "\\ud800"}'  # half of a character


@pytest.mark.parametrize("request_bytes, status", [
    (b"GET /api/status HTTP/1.1\r\nHost: [\r\n\r\n", 403),
    (post("/api/session", b"{}", JSON, LOCAL, "Origin: http://["), 403),
    (post("/api/session", b"{}", JSON + "; charset=nobody-knows", LOCAL), 400),
    (post("/api/session", b"{}", JSON, LOCAL, "Content-Encoding: gzip"), 400),
    (post("/api/control/disarm", LONE, JSON, LOCAL), 409),
    (b"HEAD /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405),
    (b"HEAD /api/history HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200),
    (b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nLast-Event-ID: " + b"9" * 5000 + b"\r\n\r\n", 200),
], ids=["name", "origin", "character set", "packing", "half a character", "head of a stream", "head", "long number"])
def test_a_strange_request_is_the_fault_of_who_sent_it(server, tmp_path, request_bytes, status):
    agent = Agent(server, tmp_path, "--allow-control")
    with agent:
        assert status_of(agent, request_bytes) == status
        assert agent.get("/api/status")[0] == 200
    assert "Error handling request" not in agent.said


def test_a_token_may_be_wrong_in_every_way(server, tmp_path):
    with guarded(server, tmp_path) as agent:
        for header in (b"Authorization: Bearer \xff\xfe", b"Cookie: tessaro_session=\xff\xfe"):
            assert status_of(agent, b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + b"\r\n\r\n") == 401
        assert status_of(agent, post("/api/session", LONE, JSON, LOCAL)) == 403


def test_bad_requests_are_answered_as_http_says(agent):
    assert agent.get("/nothing")[0] == 404
    assert agent.get("/../../etc/passwd")[0] == 404
    assert agent.request("DELETE", "/api/status")[0] == 405
    assert agent.get("/api/history?seconds=soon")[0] == 400
    assert agent.get("/api/history?after=-1")[0] == 400
    assert agent.request("POST", "/api/session", "{", {"Content-Type": "application/json"})[0] == 400
    assert agent.request("POST", "/api/session", "[" * 3000, {"Content-Type": "application/json"})[0] == 400
    assert agent.request("POST", "/api/session", "x" * 100_000, {"Content-Type": "application/json"})[0] == 413


@pytest.mark.parametrize("garbage", [b"\x00" * 1000 + b"\r\n\r\n", b"GET\r\n\r\n", b"\xff" * 100_000,
                                     b"GET / HTTP/1.1\r\n" + b"X: " + b"y" * 100_000 + b"\r\n\r\n"],
                         ids=["zeros", "short", "ones", "long"])
def test_what_is_no_http_gets_an_error_and_an_end(agent, garbage):
    with socket.create_connection((HOST, agent.port), PATIENCE) as connection:
        try:
            connection.sendall(garbage)
            answer = connection.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            answer = b""
    assert answer == b"" or b" 400 " in answer.split(b"\r\n")[0]
    assert agent.get("/api/status")[0] == 200


def test_a_stream_is_told_in_the_way_of_the_version_that_asks(agent, server):
    """HTTP/1.1 gets chunks, which its client takes apart; HTTP/1.0 the same text as it is."""
    plain, connection = agent.watch(), http.client.HTTPConnection(HOST, agent.port, timeout=PATIENCE)
    connection.request("GET", "/api/events")
    answer = connection.getresponse()
    assert answer.getheader("Transfer-Encoding") == "chunked" and answer.readline() == b"retry: 1000\n"
    assert b"chunked" not in plain.wait_text("event: status").encode()
    wait_for(lambda: agent.metrics()["tessaro_agent_watchers"] == 2)
    server.status["BU_STATE"] = "17"
    server.push()
    while b'"key":"BU_STATE"' not in (line := answer.readline()):
        assert line, "the stream ended"
    assert line.decode() in plain.wait_text('"key":"BU_STATE","')
    connection.close()
    plain.close()


def test_watchers_that_have_gone_make_room(agent):
    for _ in range(300):
        agent.watch().close()
    watcher = agent.watch()
    assert "200" in watcher.wait_text("event: status").splitlines()[0]
    watcher.close()


# --- crowds and slow readers -------------------------------------------------------------------------------------------

def test_two_hundred_watchers_see_a_change_at_once_in_bounded_memory(agent, server):
    watchers = [agent.watch() for _ in range(200)]
    for watcher in watchers:
        watcher.wait_text("event: status")
    began = time.monotonic()
    server.status["BU_STATE"] = "17"
    server.push()
    for watcher in watchers:
        watcher.wait_text('"new":"17"')
    took = time.monotonic() - began
    assert took < 20.0, "loose for a busy computer; docs/agent.md has the figures of an idle one"
    for number in range(200):
        server.status["TSAPs"] = str(number)
        server.push()
    for watcher in watchers:
        watcher.wait_text('"new":"199"')
    assert agent.resident() < RESIDENT_LIMIT + (10 << 20)
    for watcher in watchers:
        watcher.close()
    wait_for(lambda: agent.metrics()["tessaro_agent_watchers"] == 0)


def test_more_watchers_than_there_is_room_for_are_told_to_come_later(agent):
    watchers = [agent.watch() for _ in range(256)]
    for watcher in watchers:
        watcher.wait_text("event: status")
    status, headers, _ = agent.get("/api/events")
    assert status == 503 and headers["Retry-After"]
    assert agent.get("/api/status")[0] == 200
    for watcher in watchers:
        watcher.close()


def test_a_reader_that_takes_nothing_is_dropped_and_disturbs_nobody(agent, server):
    slow, quick = agent.watch(receive_buffer=2048), agent.watch()
    quick.wait_text("event: status")
    wait_for(lambda: agent.metrics()["tessaro_agent_watchers"] == 2)
    number = 0

    def push_more():
        nonlocal number
        for _ in range(100):
            number += 1
            server.status.update(TSAPs=str(number), IVL1=str(number), IVL2=str(number))
            server.push()
        quick.wait_text('"key":"IVL2","time"')
        while f'"new":"{number}"'.encode() not in quick.text[-4000:]:
            quick.text = quick.text[-4000:] + quick.socket.recv(65536)
        return agent.metrics()["tessaro_agent_dropped_watchers_total"] == 1
    wait_for(push_more, 2 * PATIENCE)
    assert agent.metrics()["tessaro_agent_watchers"] == 1
    slow.close()
    quick.close()


def agent_with_a_long_history(server, folder):
    agent = Agent(server, folder)
    entries = [{"id": number, "key": "log", "time": time.time(), "event": "x", "words": "w" * 400} for number in range(1, 1501)]
    (agent.state / "history.jsonl").write_text("".join(json.dumps(line) + "\n" for line in (
        {"version": 1, "written": time.time()}, *entries)))
    return agent


def reader_of_nothing(agent, path):
    """It asks for everything, and takes next to nothing of it."""
    reader = socket.socket()
    reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    reader.connect((HOST, agent.port))
    reader.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nLast-Event-ID: 0\r\n\r\n".encode())
    return reader


@pytest.mark.parametrize("path", ["/api/history", "/api/events"])
def test_a_reader_of_the_past_who_takes_nothing_is_dropped(server, tmp_path, path):
    with agent_with_a_long_history(server, tmp_path) as agent:
        reader = reader_of_nothing(agent, path)
        port = reader.getsockname()[1]
        wait_for(lambda: agent.serves(port), what="the connection")
        wait_for(lambda: not agent.serves(port), what="its end")
        reader.close()


@pytest.mark.parametrize("path, end", [("/api/history", b"]}"), ("/api/events", b"event: beat")])
def test_a_slow_reader_of_the_past_gets_all_of_it(server, tmp_path, path, end):
    """As a telephone far from the next mast: it takes longer than a connection may stand idle, and takes what comes."""
    agent = agent_with_a_long_history(server, tmp_path)
    agent.options += ["--idle", "2"]
    with agent:
        reader, text = reader_of_nothing(agent, path), b""
        reader.settimeout(PATIENCE)
        slow_until = time.monotonic() + 4
        while end not in text[-200:]:
            data = reader.recv(16384)
            assert data, f"ended after {len(text)} bytes"
            text += data
            if time.monotonic() < slow_until:
                time.sleep(0.1)
        assert time.monotonic() > slow_until, "too short to be slow"
        assert b'"id":1500,' in text
        reader.close()


def test_readers_who_leave_the_history_lying_do_not_fill_the_memory(server, tmp_path):
    with agent_with_a_long_history(server, tmp_path) as agent:
        assert [change["id"] for change in agent.events_of_log()] == list(range(1, 1501))
        before, lying = agent.resident(), []
        for number in range(100):
            lying.append(reader_of_nothing(agent, "/api/history" if number % 2 else "/api/events"))
        for reader in lying:
            reader.settimeout(PATIENCE)
            assert reader.recv(1)
        assert agent.get("/api/status")[0] == 200
        assert agent.resident() - before < 25 << 20
        for reader in lying:
            reader.close()


def test_connections_that_ask_for_nothing_are_ended_and_streams_are_not(server, tmp_path):
    with Agent(server, tmp_path, "--idle", "2") as agent:
        watcher = agent.watch()
        silent = [socket.create_connection((HOST, agent.port), PATIENCE) for _ in range(5)]
        silent[0].sendall(b"GET /api/sta")
        for connection in silent:
            try:
                assert connection.recv(1) == b""
            except ConnectionResetError:
                pass
            connection.close()
        for _ in range(3):
            watcher.wait_text("event: beat")
            watcher.text = b""
        watcher.close()


def test_memory_stays_flat_under_changes_garbage_and_watchers_that_come_and_go(agent, server):
    def load(rounds):
        for number in range(rounds):
            server.status.update(TSAPs=str(number % 200), IVL1=str(number))
            server.push()
            server.send(b"\xff" * (number % 1000))
            agent.write_log("Internal link fail!!!!!!!!", "x" * 300, f"RGPCom::addFallbackLink {number}")
            if number % 10 == 0:
                agent.watch().close()
                agent.get("/metrics")
            if number % 50 == 0:
                agent.json("/api/history")
        wait_for(lambda: agent.value("IVL1") == str(rounds - 1))
    load(600)
    before = agent.resident()
    load(1200)
    assert agent.resident() - before < 3 << 20


def test_with_one_page_open_it_costs_little(agent):
    watcher = agent.watch()
    watcher.wait_text("event: status")
    loads = [1]
    while loads[-1] >= 0.01 and len(loads) < 20:
        before, began = agent.cpu_seconds(), time.monotonic()
        watcher.text = b""
        watcher.wait_text("event: beat")
        loads.append((agent.cpu_seconds() - before) / (time.monotonic() - began))
    assert loads[-1] < 0.01, loads  # what other programs do to the processor's caches only ever adds
    assert agent.resident() < RESIDENT_LIMIT
    watcher.close()
