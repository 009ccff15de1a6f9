import csv
import io
import math
from collections import OrderedDict
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from talvex.trader_core.utils.statledger import MetricsCSVWriter

TS = datetime(2024, 3, 4, 10, 15, 0, 250000, tzinfo=timezone(timedelta(hours=5)))
METRICS_HEADER = [
    "timestamp", "equity", "cash", "positions_value", "total_return_pct", "daily_return_pct",
    "session_return_pct", "cumulative_return_pct", "unrealized_pnl", "realized_pnl", "sharpe_ratio",
    "session_sharpe_ratio", "sortino_ratio", "max_drawdown_pct", "drawdown", "volatility_pct",
    "win_loss_ratio", "exposure_pct", "turnover_pct", "total_fees", "avg_slippage_bps", "positions_snapshot",
]
TRADES_HEADER = ["timestamp", "symbol", "side", "quantity", "price", "realized_pnl", "cash_after",
                 "equity_after", "slippage_value"]
POSITIONS_HEADER = ["timestamp", "symbol", "qty", "avg_price", "market_price", "unrealized_pnl", "market_value"]


def csv_bytes(*rows):
    """The bytes Python's csv module writes for these rows."""
    buf = io.StringIO(newline="")
    writer = csv.writer(buf)
    for row in rows:
        writer.writerow(row)
    return buf.getvalue().encode("utf-8")


def rows_of(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


@pytest.fixture
def writer(tmp_path):
    return MetricsCSVWriter(tmp_path / "run-metrics.csv", tmp_path / "run-trades.csv")


def test_headers_only_at_creation(tmp_path, writer):
    assert writer.metrics_path.read_bytes() == csv_bytes(METRICS_HEADER)
    assert writer.trades_path.read_bytes() == csv_bytes(TRADES_HEADER)
    positions = tmp_path / "run-metrics_positions.csv"
    assert not positions.exists()
    writer.write_positions(TS, [], {})
    assert positions.read_bytes() == csv_bytes(POSITIONS_HEADER)

    # Existing files, even with other content or empty, are appended to, never rewritten.
    (tmp_path / "m.csv").write_bytes(b"other,header")
    (tmp_path / "t.csv").write_bytes(b"")
    w2 = MetricsCSVWriter(tmp_path / "m.csv", tmp_path / "t.csv")
    assert (tmp_path / "m.csv").read_bytes() == b"other,header"
    w2.write_trade(TS, "OGDC", "BUY", 1, 2.5)
    assert (tmp_path / "t.csv").read_bytes() == csv_bytes([TS.isoformat(), "OGDC", "BUY", 1, 2.5, 0.0, 0.0, 0.0, None])
    w2.write_metrics(TS, 1.0, 1.0, 0.0, {})
    assert (tmp_path / "m.csv").read_bytes().startswith(b"other,header" + TS.isoformat().encode())


def test_paths_made_absolute_at_construction(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    w = MetricsCSVWriter()
    assert w.metrics_path == tmp_path / "talvex_metrics.csv" and w.trades_path == tmp_path / "talvex_trades.csv"
    assert isinstance(w.metrics_path, Path) and w.metrics_path.exists() and w.trades_path.exists()
    (tmp_path / "sub").mkdir()
    w = MetricsCSVWriter(Path("sub/a.csv"), "")  # a false value takes the default
    monkeypatch.chdir(tmp_path / "sub")
    w.write_metrics(TS, 1, 1, 0, {})
    assert len(rows_of(tmp_path / "sub" / "a.csv")) == 2
    assert w.trades_path == tmp_path / "talvex_trades.csv"


def test_empty_metrics_row(writer):
    writer.write_metrics(TS, 100, 60, 40, {})
    expected = [TS.isoformat(), 100.0, 60.0, 40.0] + [0.0] * 6 + [None, None, None, 0.0, 0.0, None, None,
                                                                   0.0, 0.0, 0.0, 0.0, None]
    assert writer.metrics_path.read_bytes() == csv_bytes(METRICS_HEADER, expected)
    row = rows_of(writer.metrics_path)[1]
    assert row[1] == "100.0"  # an integer equity is written in float form


def test_metrics_fallbacks_and_blank_rules(writer):
    metrics = {
        "total_return_pct": 2.5, "daily_return_pct": -0.125, "unrealized_pnl": None, "realized_pnl": 7,
        "sharpe_ratio": 0.0, "session_sharpe_ratio": "", "sortino_ratio": 0.0, "max_drawdown_pct": 3.75,
        "volatility_pct": 0, "win_loss_ratio": 1.5, "exposure_pct": 1e-7, "turnover_pct": 1e16, "ignored": 1,
    }
    writer.write_metrics(TS, 1.5, float("nan"), float("inf"), metrics, total_fees=3, avg_slippage_bps=0.5)
    row = rows_of(writer.metrics_path)[1]
    by_name = dict(zip(METRICS_HEADER, row))
    assert by_name["session_return_pct"] == "-0.125"  # copied from daily
    assert by_name["cumulative_return_pct"] == "2.5"  # copied from total
    assert by_name["unrealized_pnl"] == ""  # None is written empty
    assert by_name["realized_pnl"] == "7"
    assert by_name["sharpe_ratio"] == "0.0" and by_name["session_sharpe_ratio"] == ""
    assert by_name["sortino_ratio"] == "" and by_name["volatility_pct"] == "" and by_name["win_loss_ratio"] == "1.5"
    assert by_name["max_drawdown_pct"] == by_name["drawdown"] == "3.75"
    assert (by_name["exposure_pct"], by_name["turnover_pct"]) == ("1e-07", "1e+16")
    assert (by_name["cash"], by_name["positions_value"], by_name["total_fees"]) == ("nan", "inf", "3.0")
    assert len(row) == 22

    writer.write_metrics(TS, 1, 1, 1, {"session_return_pct": 4, "cumulative_return_pct": None,
                                       "session_sharpe_ratio": 0, "sharpe_ratio": None})
    by_name = dict(zip(METRICS_HEADER, rows_of(writer.metrics_path)[2]))
    assert (by_name["session_return_pct"], by_name["cumulative_return_pct"]) == ("4", "")
    assert (by_name["session_sharpe_ratio"], by_name["sharpe_ratio"]) == ("0", "")


def test_snapshot_json_is_quoted_with_crlf(writer):
    snapshot = [OrderedDict([("symbol", "OGDC"), ("note", 'a "b", é'), ("qty", 10), ("px", float("nan"))])]
    writer.write_metrics(TS, 1.0, 1.0, 0.0, {}, positions_snapshot=snapshot)
    data = writer.metrics_path.read_bytes()
    line = data.split(b"\r\n")[1]
    assert line.endswith(b'"[{""symbol"": ""OGDC"", ""note"": ""a \\""b\\"", \\u00e9"", ""qty"": 10, ""px"": NaN}]"')
    assert data.count(b"\r\n") == 2 and b"\n" not in data.replace(b"\r\n", b"")


@pytest.mark.parametrize("snapshot", [None, [], [{"when": datetime(2024, 1, 1)}]])
def test_snapshot_column_empty(writer, snapshot):
    writer.write_metrics(TS, 1.0, 1.0, 0.0, {}, positions_snapshot=snapshot)
    assert rows_of(writer.metrics_path)[1][21] == ""


def test_trade_rows(writer):
    writer.write_trade(TS, "OG,DC", "SELL", 10.7, 101, realized_pnl=-3, cash_after=5.25, equity_after=9,
                       slippage_value=2)
    writer.write_trade(timestamp=datetime(2024, 1, 1), symbol="X", side="BUY", quantity=-2.9, price=1.0)
    assert writer.trades_path.read_bytes() == csv_bytes(
        TRADES_HEADER,
        [TS.isoformat(), "OG,DC", "SELL", 10, 101.0, -3.0, 5.25, 9.0, 2.0],
        ["2024-01-01T00:00:00", "X", "BUY", -2, 1.0, 0.0, 0.0, 0.0, None],
    )


def test_position_rows_with_average_cost_fallback(tmp_path, writer):
    positions = [
        {"symbol": "OGDC", "qty": 10, "avg_cost": 100.0},
        {"symbol": "HUBC", "qty": 3, "avg_cost": 2},  # no price: valued at average cost
        {"qty": 5},
    ]
    writer.write_positions(TS, positions, {"OGDC": 101.25, "": 4})
    assert (tmp_path / "run-metrics_positions.csv").read_bytes() == csv_bytes(
        POSITIONS_HEADER,
        [TS.isoformat(), "OGDC", 10, 100.0, 101.25, 12.5, 1012.5],
        [TS.isoformat(), "HUBC", 3, 2, 2, 0, 6],
        [TS.isoformat(), "", 5, 0.0, 4, 20.0, 20],
    )


def test_positions_path_derived_from_metrics_stem(tmp_path):
    w = MetricsCSVWriter(tmp_path / "u1-bot7-metrics.csv", tmp_path / "t.csv")
    w.write_positions(TS, [], {})
    assert (tmp_path / "u1-bot7-metrics_positions.csv").exists()


def test_bad_position_leaves_earlier_rows(tmp_path, writer):
    with pytest.raises(TypeError):
        writer.write_positions(TS, [{"symbol": "A", "qty": 1, "avg_cost": 1.0}, {"symbol": "B", "qty": "x"}], {})
    assert len(rows_of(tmp_path / "run-metrics_positions.csv")) == 2


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda w: w.write_metrics(TS, 1, 1, 1, metrics=None), "metrics"),
        (lambda w: w.write_metrics(TS, "1", 1, 1, {}), "equity"),
        (lambda w: w.write_metrics(TS, 1, 1, 1, OrderedDict()), "metrics"),
        (lambda w: w.write_metrics(TS, 1, 1, 1, {}, positions_snapshot=({"a": 1},)), "positions_snapshot"),
        (lambda w: w.write_metrics(TS, 1, 1, 1, {}, positions_snapshot={}), "positions_snapshot"),
        (lambda w: w.write_trade(TS, b"X", "BUY", 1, 1.0), "symbol"),
        (lambda w: w.write_trade(TS, "X", None, 1, 1.0), "side"),
        (lambda w: w.write_trade(TS, "X", "BUY", "1", 1.0), "quantity"),
        (lambda w: w.write_trade(TS, "X", "BUY", 1, 1.0, slippage_value="2"), "slippage_value"),
        (lambda w: w.write_positions(TS, ({"symbol": "A"},), {}), "positions"),
        (lambda w: w.write_positions(TS, [], OrderedDict()), "prices"),
    ],
)
def test_refused_argument_types_write_nothing(tmp_path, writer, call, name):
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    with pytest.raises(TypeError, match=f"'{name}'"):
        call(writer)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_timestamp_without_isoformat(writer):
    with pytest.raises(AttributeError):
        writer.write_trade("2024-01-01", "X", "BUY", 1, 1.0)
    assert len(rows_of(writer.trades_path)) == 1


def test_missing_directory_raises_file_not_found(tmp_path, writer):
    with pytest.raises(FileNotFoundError):
        MetricsCSVWriter(tmp_path / "nope" / "m.csv", tmp_path / "t.csv")
    writer.trades_path.unlink()
    writer.trades_path.mkdir()
    with pytest.raises(IsADirectoryError):
        writer.write_trade(TS, "X", "BUY", 1, 1.0)


def test_float_cells_match_repr(writer):
    values = [0.1, 1 / 3, 1e22, -0.0, 5e-324, 123456789.0]
    for v in values:
        writer.write_trade(TS, "X", "BUY", 1, v)
    assert [float(r[4]) for r in rows_of(writer.trades_path)[1:]] == values
    assert [r[4] for r in rows_of(writer.trades_path)[1:]] == [repr(v) for v in values]
    assert math.copysign(1, float(rows_of(writer.trades_path)[4][4])) == -1


class Ratio(float):
    def __str__(self):
        return "ratio"


class Label(str):
    def __str__(self):
        return "label"


def test_cells_of_other_types_as_csv_writes_them(tmp_path, writer):
    # The csv module writes str(value) for every cell but None: subclasses of
    # float and str through their own __str__, big integers in full.
    metrics = {"sharpe_ratio": Ratio(1.5), "total_return_pct": Label("x"), "realized_pnl": 2**70,
               "unrealized_pnl": True}
    writer.write_metrics(TS, 1.0, 1.0, 0.0, metrics)
    by_name = dict(zip(METRICS_HEADER, rows_of(writer.metrics_path)[1]))
    assert (by_name["sharpe_ratio"], by_name["total_return_pct"], by_name["realized_pnl"],
            by_name["unrealized_pnl"]) == ("ratio", "label", str(2**70), "True")
    writer.write_trade(TS, "X", "BUY", 2**70 + 0.0, 1.0)
    writer.write_trade(TS, "X", "BUY", -(2**80), 1.0)
    assert [r[3] for r in rows_of(writer.trades_path)[1:]] == [str(2**70), str(-(2**80))]
    writer.write_positions(TS, [{"symbol": "A", "qty": 1, "avg_cost": Ratio(2.0)}], {})
    assert rows_of(tmp_path / "run-metrics_positions.csv")[1][3:5] == ["ratio", "ratio"]
