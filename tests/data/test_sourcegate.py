import pickle

import pytest

from talvex.data.sourcegate import TradingMode


@pytest.mark.parametrize(
    "member, value, ws, hist, rest",
    [
        (TradingMode.LIVE, "live", True, False, False),
        (TradingMode.BACKTEST, "backtest", False, True, True),
        (TradingMode.WARM_START, "warm_start", True, True, True),
    ],
)
def test_members(member, value, ws, hist, rest):
    assert member.value == value and str(member) == value and f"{member}" == value
    assert TradingMode(value) is member and member != value
    assert (member.requires_websocket, member.allows_historical, member.allows_rest_fallback) == (ws, hist, rest)
    assert pickle.loads(pickle.dumps(member)) is member


def test_type_rules():
    assert [m.name for m in TradingMode] == ["LIVE", "BACKTEST", "WARM_START"]
    assert not isinstance(TradingMode.LIVE, str)
    with pytest.raises(ValueError):
        TradingMode("LIVE")
    with pytest.raises(AttributeError):
        TradingMode.LIVE.requires_websocket = False
    assert TradingMode.__module__ == "talvex.data.sourcegate"
