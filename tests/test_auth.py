import logging

import pytest

from support.http_server import http_server  # noqa: F401  (fixture)
from talvex import auth
from talvex.auth import AccountContext, AuthenticationError, require_token, resolve_account_context


@pytest.fixture(autouse=True)
def no_env_token(monkeypatch):
    monkeypatch.delenv("TALVEX_TOKEN", raising=False)
    from talvex import config

    monkeypatch.setattr(config.settings, "api_token", None)


def test_token_sources_in_order(monkeypatch):
    assert require_token(api_token="  given ", backend_url=None) == "given"
    monkeypatch.setenv("TALVEX_TOKEN", "from-env")
    assert require_token(api_token="", backend_url=None) == "from-env"
    monkeypatch.delenv("TALVEX_TOKEN")
    from talvex import config

    monkeypatch.setattr(config.settings, "api_token", "from-settings")
    assert require_token(api_token=None, backend_url=None) == "from-settings"


def test_missing_token_is_refused():
    with pytest.raises(AuthenticationError, match="API token is required"):
        require_token(api_token="  ", backend_url=None)


def test_backend_checks_the_token(http_server):
    http_server.script("/market/status", body={"is_open": True})
    assert require_token(api_token="good", backend_url=http_server.url + "/") == "good"
    [req] = http_server.requests
    assert req.path == "/market/status" and req.headers["X-Talvex-Token"] == "good"


def test_a_refused_token_raises_without_showing_it(http_server):
    http_server.script("/market/status", status=401, body={"detail": "invalid token"})
    with pytest.raises(AuthenticationError, match="HTTP 401") as info:
        require_token(api_token="bad-secret", backend_url=http_server.url)
    assert "bad-secret" not in str(info.value)


def test_an_unreachable_backend_only_warns(http_server, caplog):
    url = http_server.url
    http_server.close()
    with caplog.at_level(logging.WARNING, logger=auth.__name__):
        assert require_token(api_token="tok", backend_url=url) == "tok"
    assert "Could not check the API token" in caplog.text and "tok" not in caplog.text.replace("token", "")


@pytest.mark.parametrize("account_id, mode, expected", [
    (None, "PAPER", AccountContext(mode="PAPER", is_paper=True, bot_id="bot", account_id=None)),
    ("", "PAPER", AccountContext(mode="PAPER", is_paper=True, bot_id="bot", account_id=None)),
    ("acct-42", "PAPER", AccountContext(mode="PAPER", is_paper=True, bot_id="bot", account_id="acct-42")),
    ("live-brokerage", "PAPER", AccountContext(mode="LIVE", is_paper=False, bot_id="bot", account_id="live-brokerage")),
    ("LIVE:psx-1", "PAPER", AccountContext(mode="LIVE", is_paper=False, bot_id="bot", account_id="LIVE:psx-1")),
    (None, "live", AccountContext(mode="LIVE", is_paper=False, bot_id="bot", account_id=None)),
])
def test_account_contexts(account_id, mode, expected):
    assert resolve_account_context(account_id=account_id, bot_id="bot", mode=mode) == expected


def test_account_context_defaults_and_checks():
    assert resolve_account_context().bot_id == "default"
    with pytest.raises(TypeError):
        resolve_account_context(account_id=5)
    with pytest.raises(ValueError):
        resolve_account_context(mode="MARGIN")


from support.market_replay import REPLAY_TOKEN, market_replay  # noqa: E402,F401  (fixture)


def test_tokens_checked_against_the_replay(market_replay):
    assert require_token(api_token=REPLAY_TOKEN, backend_url=market_replay.url) == REPLAY_TOKEN
    with pytest.raises(AuthenticationError, match="refused the API token"):
        require_token(api_token="wrong", backend_url=market_replay.url)
