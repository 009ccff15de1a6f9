"""Print the result of a paper run from its ledger: fills, realized P&L, fees,
cash, equity and return, and the open positions with their last marks; with
the run's paper log, first how many of the strategy's evaluations failed.

Usage: python scripts/run_result.py LEDGER_FILE [--after-trade ID] [--marks METRICS_CSV]
                                    [--system-log SYSTEM_JSONL [--system-log-from OFFSET]]
       python scripts/run_result.py LEDGER_FILE --last-trade
       python scripts/run_result.py LEDGER_FILE --last-fill-time

``--after-trade ID`` counts the fills, realized P&L and fees of the trades booked
after trade ID (the run's own, when the bot already traded in earlier runs);
``--last-trade`` prints the id of the newest trade (0 for none) and nothing else;
``--last-fill-time`` the latest fill time in ISO 8601 (an empty line for none).
These two answer "none" for a ledger file that does not exist yet (a bot before
its first run); the result itself needs the ledger: a path where none exists, or a
file that holds no ledger, is an error (one line, status 1).
``--marks`` names the run's metrics CSV: the positions are marked at the prices of
its last row (the run's last bar interval), else at their last marks in the ledger
(on the market-stream road the ledger is marked at fills only while the backend
values the books). Cash, equity and return are the bot's books as they stand.
``--system-log`` names the system stream of the bot's paper log
(logs/streams/<bot>/system.jsonl), where the engine records the run's strategy
evaluations when it stops; ``--system-log-from`` is the file's size before the
run, so that only this run's record counts. A system log that does not exist
yet counts as no record; one that cannot be read (a folder, say) and a
negative offset are errors (one line, status 1), found before anything is printed.
"""

from __future__ import annotations

import argparse
import csv
import json
import sys
from pathlib import Path

from sqlalchemy import func, select
from sqlalchemy.exc import DBAPIError

from talvex.trader_core.portfolio.service import LedgerReader, Trade


class Refusal(Exception):
    """What the command cannot answer: one line on the error stream, status 1."""


def _money(value: float) -> str:
    return f"{value:,.2f}"


def _last_marks(path: str) -> dict[str, float]:
    """symbol -> price of the positions in the last row of a run's metrics CSV."""
    last = None
    try:
        with open(path, newline="", encoding="utf-8") as f:
            for last in csv.DictReader(f):
                pass
    except (OSError, UnicodeDecodeError, csv.Error) as exc:
        raise Refusal(f"argument --marks: cannot read the metrics CSV {path!r}: {exc}") from exc
    try:
        rows = json.loads(last["positions_snapshot"]) if last and last.get("positions_snapshot") else []
        return {r["symbol"]: float(r["current_price"]) for r in rows if r.get("current_price") is not None}
    except (ValueError, TypeError, KeyError, AttributeError):
        return {}


def _evaluations(path: str, offset: int) -> dict | None:
    """The last record of the strategy's evaluations in a system log after byte
    ``offset``; None when there is none, or no log yet (a run that never
    stopped its engine)."""
    if offset < 0:
        raise Refusal(f"argument --system-log-from: a byte offset cannot be negative, got {offset}")
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read()
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise Refusal(f"argument --system-log: cannot read the system log {path!r}: {exc}") from exc
    found = None
    for raw in data.splitlines():
        try:
            context = json.loads(raw).get("context")
        except (ValueError, AttributeError):  # a torn or foreign line
            continue
        if isinstance(context, dict) and context.get("event") == "strategy_evaluations":
            found = context
    return found


def _evaluations_text(record: dict | None) -> str:
    if record is None:
        return "none recorded"
    text = f"{record.get('evaluations')}, {record.get('failed')} failed"
    first = record.get("first_error")
    return text + (f" (first error: {first})" if first else "")


def _newest(reader: LedgerReader, statement) -> object:
    """The one value ``statement`` reads from the ledger; None for a ledger file
    that does not exist yet or whose tables are not made yet (a bot before its
    first fill is booked)."""
    if not reader.path.exists():
        return None
    if not reader.path.is_file():
        raise Refusal(f"{str(reader.path)!r} is not a ledger file")
    try:
        with reader.engine.connect() as c:
            return c.execute(statement).scalar()
    except DBAPIError as exc:
        if "no such table" in str(exc.orig):
            return None
        raise Refusal(f"{str(reader.path)!r} is not a readable ledger: {exc.orig}") from exc


def _answer(args: argparse.Namespace) -> int:
    reader = LedgerReader(args.ledger)
    try:
        if args.last_trade:
            print(_newest(reader, select(func.max(Trade.__table__.c.id))) or 0)
            return 0
        if args.last_fill_time:
            # The trades' time column is indexed: one look-up, whatever the ledger's size.
            newest = _newest(reader, select(func.max(Trade.__table__.c.ts)))
            print(newest.isoformat() if newest else "")
            return 0
        if not Path(args.ledger).exists():
            raise Refusal(f"no ledger at {args.ledger!r}: no run of the bot has booked anything there")
        marks = _last_marks(args.marks) if args.marks else None
        evaluations = _evaluations(args.system_log, args.system_log_from) if args.system_log else None
        books = reader.summary(marks)
        if books is None:
            raise Refusal(f"{args.ledger!r} holds no ledger that can be read (no account in it)")
        trades = reader.trades(limit=None)
    finally:
        reader.close()

    print(f"Result (from the ledger {args.ledger}):")
    if args.system_log:
        print(f"  {'Evaluations:':<16}{_evaluations_text(evaluations)}")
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


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="run_result.py")
    parser.add_argument("ledger")
    parser.add_argument("--after-trade", type=int, default=0)
    parser.add_argument("--last-trade", action="store_true")
    parser.add_argument("--last-fill-time", action="store_true")
    parser.add_argument("--marks", metavar="METRICS_CSV")
    parser.add_argument("--system-log", metavar="SYSTEM_JSONL")
    parser.add_argument("--system-log-from", type=int, default=0, metavar="OFFSET")
    args = parser.parse_args(argv)
    try:
        return _answer(args)
    except Refusal as refusal:
        print(f"{parser.prog}: error: {refusal}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
