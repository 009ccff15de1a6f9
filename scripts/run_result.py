"""Print the result of a paper run from its ledger: fills, realized P&L, fees,
cash, equity and return, and the open positions with their last marks.

Usage: python scripts/run_result.py LEDGER_FILE [--after-trade ID] [--marks METRICS_CSV]
       python scripts/run_result.py LEDGER_FILE --last-trade

``--after-trade ID`` counts the fills, realized P&L and fees of the trades booked
after trade ID (the run's own, when the bot already traded in earlier runs);
``--last-trade`` prints the id of the newest trade (0 for none) and nothing else.
``--marks`` names the run's metrics CSV: the positions are marked at the prices of
its last row (the run's last bar interval), else at their last marks in the ledger
(on the market-stream road the ledger is marked at fills only while the backend
values the books). Cash, equity and return are the bot's books as they stand.
"""

from __future__ import annotations

import argparse
import csv
import json
import sys

from talvex.trader_core.portfolio.service import LedgerReader


def _money(value: float) -> str:
    return f"{value:,.2f}"


def _last_marks(path: str) -> dict[str, float]:
    """symbol -> price of the positions in the last row of a run's metrics CSV."""
    last = None
    with open(path, newline="", encoding="utf-8") as f:
        for last in csv.DictReader(f):
            pass
    try:
        rows = json.loads(last["positions_snapshot"]) if last and last.get("positions_snapshot") else []
        return {r["symbol"]: float(r["current_price"]) for r in rows if r.get("current_price") is not None}
    except (ValueError, TypeError, KeyError, AttributeError):
        return {}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="run_result.py")
    parser.add_argument("ledger")
    parser.add_argument("--after-trade", type=int, default=0)
    parser.add_argument("--last-trade", action="store_true")
    parser.add_argument("--marks", metavar="METRICS_CSV")
    args = parser.parse_args(argv)

    reader = LedgerReader(args.ledger)
    try:
        if args.last_trade:
            newest = reader.trades(limit=1)
            print(newest[0]["id"] if newest else 0)
            return 0
        books = reader.summary(_last_marks(args.marks) if args.marks else None)
        trades = reader.trades(limit=None)
    finally:
        reader.close()

    print(f"Result (from the ledger {args.ledger}):")
    if books is None:
        print("  no ledger was written: the run booked nothing")
        return 0
    initial, summary = books
    own = [t for t in trades if t["id"] > args.after_trade]
    earlier = len(trades) - len(own)
    realized = sum(t["pnl_realized"] for t in own)
    fees = sum(t["fees"] for t in own)
    ret = (summary.equity - initial) / initial * 100.0 if initial else 0.0
    rows = [
        ("Fills", f"{len(own)}" + (f" this run ({earlier} in earlier runs of the bot)" if earlier else "")),
        ("Realized P&L", f"{_money(realized)} PKR" + (f" ({_money(summary.realized_pnl)} in all)" if earlier else "")),
        ("Fees", f"{_money(fees)} PKR"),
        ("Cash", f"{_money(summary.cash)} PKR"),
        ("Equity", f"{_money(summary.equity)} PKR (positions at their last marks)"),
        ("Return", f"{ret:+.2f} % on the starting cash of {_money(initial)} PKR"),
        ("Open positions", str(len(summary.positions)) if summary.positions else "none"),
    ]
    for name, text in rows:
        print(f"  {name + ':':<16}{text}")
    for p in summary.positions:
        print(f"    {p['symbol']:<8}{p['qty']:>8,} @ {_money(p['market_price'])}"
              f"  (average cost {_money(p['avg_cost'])}, value {_money(p['market_value'])},"
              f" unrealized {p['unrealized_pnl']:+,.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
