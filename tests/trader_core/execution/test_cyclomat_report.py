"""Console reports: colours, the compact and detailed cycle report, the hourly and session summaries."""

import math
from datetime import date, timedelta
from types import SimpleNamespace

import pytest
from support.engine_kit import PKT, Recorder, pkt

RULE = "-" * 70
G, R, X = "\x1b[32m", "\x1b[31m", "\x1b[0m"


def metrics(cyclomat, **kw):
    values = dict(total_return_pct=0.25, daily_return_pct=0.1, session_return_pct=0.25, cumulative_return_pct=0.25,
                  sharpe_ratio=1.234, session_sharpe_ratio=0.5, sortino_ratio=2.0, max_drawdown_pct=1.5,
                  volatility_pct=3.21, win_loss_ratio=0.0, exposure_pct=12.34, turnover_pct=5.0,
                  cumulative_pnl=2500.0, sharpe_ratio_available=True, sortino_ratio_available=True,
                  volatility_available=True)
    values.update(kw)
    return cyclomat.TradeMetrics(**values)


def summary(**kw):
    base = dict(equity=1002500.0, cash=1000000.0, realized_pnl=2000.0, unrealized_pnl=500.0, positions=[])
    base.update(kw)
    return SimpleNamespace(**base)


@pytest.fixture
def reporter(bare_engine, cyclomat):
    def make(colour=False, detailed=False, running=True, verbose_warm_start=False, ledger=None, trades=(), **attrs):
        config = cyclomat.EngineConfig(detailed_logs=detailed, verbose_warm_start=verbose_warm_start)
        portfolio = Recorder(get_summary=ledger or summary(), get_trades=lambda limit: list(trades))
        portfolio.initial_cash = 1e6
        return bare_engine(config=config, _supports_color=colour, is_running=running, portfolio=portfolio,
                           _local_tz=PKT, _today_date=date(2026, 3, 2), **attrs)
    return make


def test_colorize(reporter):
    assert reporter()._colorize("abc", "green") == "abc"
    on = reporter(colour=True)
    assert on._colorize("abc", "green") == G + "abc" + X
    assert on._colorize("abc", "purple") == "abc" + X
    assert on._colorize("", "bold") == "\x1b[1m" + X
    for args, name in [((1, "green"), "text"), (("abc", None), "color")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            on._colorize(*args)


def test_compact_line(reporter, cyclomat, capsys):
    engine = reporter()
    payload = {"metrics": {"metrics": metrics(cyclomat)}, "equity": 1002500.4, "cash": 1000000,
               "positions": [{"symbol": "A"}, {"symbol": "B"}]}
    assert engine._log_metrics(payload, pkt(2026, 3, 2, 10, 15)) is None
    assert capsys.readouterr().out == ("RUN 10:15 PKT | Cash 1,000,000 | Equity 1,002,500 | PnL +2,500 | Session "
                                       "0.25% | Total 0.25% | Positions 2 | Exposure 12.34%\n")


@pytest.mark.parametrize("running, warm, verbose, expected", [
    (True, True, False, None), (False, True, False, None), (True, True, True, "WARM"), (False, True, True, "STOP"),
    (False, False, False, "STOP"),
])
@pytest.mark.parametrize("detailed", [False, True])
def test_status_word_and_warm_start_gate(reporter, capsys, running, warm, verbose, expected, detailed):
    engine = reporter(running=running, verbose_warm_start=verbose, detailed=detailed)
    engine._log_metrics({}, pkt(2026, 3, 2, 10, 15), warm, [])
    out = capsys.readouterr().out
    if expected is None:
        assert out == "" and engine.portfolio.named("get_summary")  # read, then the gate
    else:
        assert (f"{expected} 10:15 PKT |" in out) if not detailed else (f"Status:      {expected}\n" in out)


@pytest.mark.parametrize("given, session, sharpe", [
    ({"sharpe_ratio": None}, "0.00", "-"),
    ({"sharpe_ratio": 0.0}, "0.00", "0.00"),
    ({"sharpe_ratio": 1.5, "sharpe_ratio_available": False}, "0.00", "-"),
    ({"sharpe_ratio": 1.5}, "0.00", "1.50"),
    ({"daily_return_pct": 1.2}, "1.20", "-"),
    ({"daily_return_pct": 1.2, "session_return_pct": 0.5}, "0.50", "-"),
])
def test_metrics_read_from_a_dictionary(reporter, capsys, given, session, sharpe):
    engine = reporter(detailed=True)
    engine._log_metrics({"metrics": given}, pkt(2026, 3, 2, 10, 15), recent_trades=[])
    first = capsys.readouterr().out.splitlines()[0]
    assert first.startswith(f"Portfolio {session}% today | Total 0.00% | Sharpe {sharpe} | Session Sharpe - |")


def test_metrics_of_the_wrong_kind(reporter):
    with pytest.raises(AttributeError):
        reporter()._log_metrics({"metrics": [1]}, pkt(2026, 3, 2, 10, 15))
    with pytest.raises(AttributeError):
        reporter()._log_metrics({"metrics": {"metrics": {"x": 1}}}, pkt(2026, 3, 2, 10, 15))


DETAILED_PAYLOAD_ROWS = [
    {"symbol": "OGDC", "qty": 10, "avg_cost": 100.0, "current_price": 105.0, "market_value": 1050.0,
     "unrealized_pnl": 50.0},
    {"symbol": "HBL", "qty": 0, "avg_cost": 50.0, "current_price": 50.0, "market_value": 0.0, "unrealized_pnl": 0.0},
    {"symbol": "PSO", "qty": 5, "avg_cost": 20.0, "current_price": 19.0, "market_value": 95.0,
     "unrealized_pnl": -5.0},
]

TRADES = [
    {"timestamp": "2026-03-02T05:06:07Z", "symbol": "OGDC", "side": "BUY", "quantity": 10, "price": 100.0,
     "pnl_realized": 0.0},
    {"timestamp": "yesterday", "symbol": "PSO", "side": "HOLD", "quantity": 5, "price": 19.5, "pnl_realized": -12.6},
    {"ts": "2026-03-02T06:00:00+00:00", "symbol": "MCB", "side": "SELL", "quantity": 1, "price": 7.0,
     "pnl_realized": 3},
    {"symbol": "X"},
]


def test_detailed_report_golden(reporter, cyclomat, capsys):
    engine = reporter(detailed=True)
    payload = {"metrics": {"metrics": metrics(cyclomat)}, "equity": 1002500.0, "cash": 1000000.0,
               "positions": DETAILED_PAYLOAD_ROWS, "total_fees": 1.5, "avg_slippage_bps": 0.0}
    engine._log_metrics(payload, pkt(2026, 3, 2, 10, 15), False, TRADES)
    assert capsys.readouterr().out.split("\n") == [
        "Portfolio 0.25% today | Total 0.25% | Sharpe 1.23 | Session Sharpe - | Sortino 2.00 | MaxDD 1.50% | "
        "Vol 3.21% | Win/Loss - | Exposure 12.34% | Turnover 5.00%",
        "Top positions: OGDC 10 @ 105.00 (1,050) | HBL 0 @ 50.00 (0) | PSO 5 @ 19.00 (95)",
        "Cycle fees 1.50 | Avg slippage 0.00 bps",
        "",
        "",
        RULE,
        "PORTFOLIO SUMMARY",
        RULE,
        "Cash:        1,000,000 PKR",
        "Equity:      1,002,500 PKR",
        "Total PnL:   +2,500 PKR",
        "Positions:   3 open | Total Value: 1,145 PKR",
        "Status:      RUN",
        RULE,
        "",
        "POSITIONS",
        RULE,
        "Symbol          Qty     Avg Cost        Price      Unreal PnL           Value",
        RULE,
        "OGDC             10       100.00       105.00             +50           1,050",
        "PSO               5        20.00        19.00              -5              95",
        RULE,
        "",
        "RECENT TRADES (since open)",
        RULE,
        "10:06 PKT | BUY    10 OGDC     @   100.00 | PnL: +0",
        "yesterday | HOLD    5 PSO      @    19.50 | PnL: -13",
        "11:00 PKT | SELL    1 MCB      @     7.00 | PnL: +3",
        "- |         0 X        @     0.00 | PnL: +0",
        RULE,
        "",
        "",
    ]


def test_detailed_report_with_colours(reporter, cyclomat, capsys):
    engine = reporter(detailed=True, colour=True, ledger=summary(realized_pnl=-3000.0))
    payload = {"metrics": metrics(cyclomat), "equity": 1.0, "cash": 1.0, "positions": DETAILED_PAYLOAD_ROWS}
    engine._log_metrics(payload, pkt(2026, 3, 2, 10, 15), False, TRADES[:3])
    lines = capsys.readouterr().out.split("\n")
    assert "Cycle fees" not in "".join(lines)
    assert f"{R}Total PnL:   -2,500 PKR{X}" in lines
    assert f"OGDC             10       100.00       105.00    {G}+50{X}           1,050" in lines
    assert f"PSO               5        20.00        19.00     {R}-5{X}              95" in lines
    assert f"10:06 PKT | {G}BUY{X}   10 OGDC     @   100.00 | PnL: {G}+0{X}" in lines
    assert f"yesterday | HOLD    5 PSO      @    19.50 | PnL: {R}-13{X}" in lines
    assert f"11:00 PKT | {R}SELL{X}    1 MCB      @     7.00 | PnL: {G}+3{X}" in lines


def test_detailed_report_of_an_empty_portfolio(reporter, cyclomat, capsys):
    engine = reporter(detailed=True, ledger=summary(equity=1e6, cash=1e6, realized_pnl=0, unrealized_pnl=0))
    engine._log_metrics({"metrics": {}}, pkt(2026, 3, 2, 10, 15))
    out = capsys.readouterr().out.split("\n")
    assert out[0] == ("Portfolio 0.00% today | Total 0.00% | Sharpe - | Session Sharpe - | Sortino - | MaxDD 0.00% | "
                      "Vol - | Win/Loss - | Exposure 0.00% | Turnover 0.00%")
    assert out[1:] == ["", "", RULE, "PORTFOLIO SUMMARY", RULE, "Cash:        1,000,000 PKR",
                       "Equity:      1,000,000 PKR", "Total PnL:   +0 PKR", "Positions:   0 open", "Status:      RUN",
                       RULE, "", "POSITIONS: None", "", ""]
    assert engine.portfolio.named("get_trades")  # recent trades fetched once when none are given


def test_positions_rebuilt_from_the_ledger(reporter, capsys):
    ledger = summary(positions=[{"symbol": "OGDC", "qty": 100, "avg_cost": 50}, {"symbol": "HBL", "qty": 0},
                                {"symbol": "SHORT", "qty": -5, "avg_cost": 9}, {"symbol": "PSO", "qty": 2,
                                                                                "avg_cost": 10}])
    engine = reporter(detailed=True, ledger=ledger)
    engine._log_metrics({"prices": {"PSO": 12.5}}, pkt(2026, 3, 2, 10, 15), recent_trades=[])
    out = capsys.readouterr().out.split("\n")
    assert out[1] == "Top positions: OGDC 100 @ 50.00 (5,000) | PSO 2 @ 12.50 (25)"
    assert "Positions:   2 open | Total Value: 5,025 PKR" in out


def test_top_positions_lists_three_rows(reporter, capsys):
    rows = [{"symbol": f"S{i}", "qty": 1, "current_price": float(i), "market_value": float(i)} for i in range(6)]
    reporter(detailed=True)._log_metrics({"positions": rows}, pkt(2026, 3, 2, 10, 15), recent_trades=[])
    assert capsys.readouterr().out.split("\n")[1] == "Top positions: S0 1 @ 0.00 (0) | S1 1 @ 1.00 (1) | S2 1 @ 2.00 (2)"


@pytest.mark.parametrize("value", [0.5, 1.5, 2.5, -0.4, -0.5, 999.5, -1234.5, 1234567.5, 1e16, 0.0, -0.0,
                                   math.inf, -math.inf, math.nan, 123456.789, -987654321.0049])
def test_number_formats_match_python(reporter, cyclomat, capsys, value):
    engine = reporter(ledger=summary(realized_pnl=value, unrealized_pnl=0.0))
    engine._log_metrics({"equity": value, "cash": value, "metrics": {"exposure_pct": value}},
                        pkt(2026, 3, 2, 10, 15))
    assert capsys.readouterr().out == (
        f"RUN 10:15 PKT | Cash {value:,.0f} | Equity {value:,.0f} | PnL {value + 0.0:+,.0f} | Session 0.00% | "
        f"Total 0.00% | Positions 0 | Exposure {value:.2f}%\n")


def test_log_metrics_refusals(reporter):
    engine = reporter()
    with pytest.raises(TypeError, match="'payload'"):
        engine._log_metrics([], pkt(2026, 3, 2, 10, 15))
    with pytest.raises(TypeError, match="'recent_trades'"):
        engine._log_metrics({}, pkt(2026, 3, 2, 10, 15), False, ())
    assert engine.portfolio.calls == []


# ---------------------------------------------------------------- summaries

def record(cyclomat, positions=None, **kw):
    rec = {"metrics": metrics(cyclomat, **kw)}
    if positions is not None:
        rec["positions"] = positions
    return rec


def test_hourly_summary_golden(reporter, cyclomat, capsys):
    now = pkt(2026, 3, 2, 11, 0)
    trades = [
        {"ts": "2026-03-02T05:30:00Z", "pnl_realized": 100},                # 10:30 PKT: counted, a win
        {"ts": "2026-03-02T10:45:00+05:00", "pnl_realized": -50},          # counted, a loss
        {"ts": "2026-03-02T10:00:00+05:00", "pnl_realized": 0},            # at the window's start: counted
        {"ts": "2026-03-02T10:50:00", "pnl_realized": 5},                  # no offset: skipped
        {"ts": "2026-03-02T04:00:00Z", "pnl_realized": 5},                 # two hours ago
        {"ts": now, "pnl_realized": 5},                                     # not a text
        {"ts": "soon", "pnl_realized": 5},
        {"pnl_realized": 5},
    ]
    rows = [{"symbol": "OGDC", "unrealized_pnl": 50.0}, {"symbol": "HBL", "unrealized_pnl": -500.0},
            {"symbol": "PSO", "unrealized_pnl": 50.0}]
    engine = reporter(trades=trades, metrics_history=[{}, record(cyclomat, rows, cumulative_pnl=-1234.5,
                                                                 max_drawdown_pct=2.345)])
    engine._print_hourly_summary(now)
    assert capsys.readouterr().out.split("\n") == [
        "", RULE, "HOURLY SUMMARY at 11:00 PKT", RULE,
        "Equity:              1,002,500 PKR",
        "Total PnL:           -1,234 PKR",
        "Best Performer:      OGDC (+50 PKR)",
        "Worst Performer:     HBL (-500 PKR)",
        "Trades This Hour:    3",
        "Win Rate:            50.0% (1W/1L)",
        f"Drawdown:            {2.345:.2f}%",
        "Last Heartbeat:       2026-03-02 11:00:00 PKT",
        RULE, "", ""]
    assert engine.portfolio.named("get_trades")[0][2] == {"limit": 10000}


@pytest.mark.parametrize("rows, best, worst", [
    (None, "Best Performer:      None", "Worst Performer:     None"),
    ([], "Best Performer:      None", "Worst Performer:     None"),
    ([{"symbol": "OGDC", "unrealized_pnl": -500.0}], "Best Performer:      OGDC (-500 PKR)",
     f"{R}Worst Performer:     OGDC (-500 PKR){X}"),
    ([{"symbol": "A", "unrealized_pnl": 7}, {"symbol": "B", "unrealized_pnl": 7}],
     f"{G}Best Performer:      A (+7 PKR){X}", "Worst Performer:     A (+7 PKR)"),
    ([{"symbol": "", "unrealized_pnl": 9}, {"symbol": "B", "unrealized_pnl": 1}], "Best Performer:      None",
     "Worst Performer:     B (+1 PKR)"),
])
def test_hourly_performers(reporter, cyclomat, capsys, rows, best, worst):
    engine = reporter(colour=True, metrics_history=[record(cyclomat, rows)])
    engine._print_hourly_summary(pkt(2026, 3, 2, 11, 0))
    out = capsys.readouterr().out.split("\n")
    assert out[6:8] == [best, worst]
    assert out[9] == "Win Rate:            0.0% (0W/0L)"


def test_summaries_without_history_print_nothing(reporter, capsys):
    engine = reporter(metrics_history=[])
    engine._print_hourly_summary(pkt(2026, 3, 2, 11, 0))
    engine._print_session_summary()
    assert capsys.readouterr().out == "" and engine.portfolio.calls == []


@pytest.fixture
def writer(tmp_path):
    return SimpleNamespace(metrics_path=tmp_path / "default-b1-metrics.csv", trades_path=tmp_path / "t.csv")


def test_session_summary_golden(reporter, cyclomat, writer, capsys):
    trades = [{}] * 7
    rows = [{"symbol": "OGDC", "qty": 10, "current_price": 105.0}, {"symbol": "PSO", "qty": 5, "current_price": 19}]
    engine = reporter(trades=trades, metrics_history=[{}] * 11 + [record(cyclomat, rows, sharpe_ratio=1.2345)],
                      _trade_count_baseline=2, _warm_start_cycles=0, _joined_mid_session=True,
                      _session_start_equity=1000000.0, csv_writer=writer)
    engine._print_session_summary()
    assert capsys.readouterr().out.split("\n") == [
        "", RULE, "SESSION SUMMARY", RULE,
        "Total Cycles: 12 (0 warm-start + 12 live)",
        "Joined Mid-Session: Yes",
        "Total Trades: 5",
        "Final Equity: 1,002,500 PKR",
        "Final Cash: 1,000,000 PKR",
        "Total Return: +0.25%",
        "Sharpe Ratio: 1.23",
        "Max Drawdown: 1.50%",
        "Positions: OGDC 10 @ 105.00 | PSO 5 @ 19.00",
        f"Metrics CSV: {writer.metrics_path}",
        f"Trades CSV: {writer.trades_path}",
        "", ""]
    (writer.metrics_path.parent / "default-b1-metrics_positions.csv").write_text("x")
    engine._print_session_summary()
    assert f"Positions CSV: {writer.metrics_path.parent / 'default-b1-metrics_positions.csv'}\n" in capsys.readouterr().out


@pytest.mark.parametrize("start, baseline, expected_return", [
    (0, 99, f"{G}+0.25%{X}"),       # start 0: the ledger's initial cash (1,000,000)
    (None, 0, f"{G}+0.25%{X}"),
    (2000000.0, 0, f"{R}{(1002500.0 - 2e6) / 2e6 * 100:+.2f}%{X}"),
    (-5.0, 0, f"{G}+0.00%{X}"),
])
def test_session_summary_return_and_counts(reporter, cyclomat, writer, capsys, start, baseline, expected_return):
    engine = reporter(colour=True, trades=[{}] * 3, metrics_history=[record(cyclomat, None,
                                                                           sharpe_ratio_available=False)],
                      _trade_count_baseline=baseline, _warm_start_cycles=1, _joined_mid_session=False,
                      _session_start_equity=start, csv_writer=writer)
    engine._print_session_summary()
    out = capsys.readouterr().out.split("\n")
    assert out[4] == "Total Cycles: 1 (1 warm-start + 0 live)" and out[5] == "Joined Mid-Session: No"
    assert out[6] == f"Total Trades: {max(3 - baseline, 0)}"
    assert out[9] == f"Total Return: {expected_return}" and out[10] == "Sharpe Ratio: -"
    assert out[12] == "Positions: None"


def test_short_rows_are_counted_but_get_no_table_line(reporter, capsys):
    rows = [{"symbol": "SHRT", "qty": -5, "avg_cost": 10.0, "current_price": 9.0, "market_value": -45.0},
            {"symbol": "", "qty": 3, "avg_cost": 1.0, "current_price": 1.0, "market_value": 3.0},
            {"symbol": "ZERO", "qty": 0, "current_price": 1.0, "market_value": 0.0},
            {"symbol": "OGDC", "qty": 2.9, "avg_cost": 10.0}]
    reporter(detailed=True)._log_metrics({"positions": rows}, pkt(2026, 3, 2, 10, 15), recent_trades=[])
    out = capsys.readouterr().out.split("\n")
    assert out[1] == "Top positions: SHRT -5 @ 9.00 (-45) |  3 @ 1.00 (3) | ZERO 0 @ 1.00 (0)"
    assert "Positions:   4 open | Total Value: -42 PKR" in out
    table = out[out.index("POSITIONS") + 4:]
    # OGDC: qty 2 (fraction dropped), price defaults to the average cost, value to price x qty
    assert table[0] == "OGDC              2        10.00        10.00              +0              20"
    assert table[1] == RULE
