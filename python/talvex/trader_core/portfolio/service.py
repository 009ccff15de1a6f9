"""Portfolio ledger of a paper bot: cash, positions, trades and equity points on SQLite.

`PortfolioService` keeps one bot's books in a database reached through SQLAlchemy
(the engine hands it ``db_url="sqlite:///user_data/portfolios/<bot_id>.db"``); a
service opened on an existing file carries on with the cash, positions, trades and
equity points stored there, so a restarted bot keeps its money.

Accounting is by average cost. A BUY adds to a long position at a cost basis that
includes its fees; a SELL realises ``(price - avg_cost) * quantity - fees`` against
it. With ``allow_short`` a SELL beyond the holding opens a short position whose
basis is the net sale price; a BUY then covers it first. Short positions count in
equity as ``quantity * price`` with their negative quantity.

Every trade, revaluation and cash change is one database transaction, so a process
killed half-way leaves either the whole change or none of it; a committed one stays
(a file ledger runs in WAL mode with ``synchronous=NORMAL``). Writes take the
file's write lock at their start, so two processes never interleave a trade. On
SQLite the hot paths (a revaluation on every tick, a trade and a summary at every
fill) run on the driver's own connection with statements it prepares once. On a
SQLite file the summary and the latest trades are answered from memory between
writes: the ledger's connection notices another connection's commits through
``PRAGMA data_version``, its own writes keep or drop the copies, and every answer
is the caller's own (new lists and dicts). Refusals are `TradeRefused` errors (a
`ValueError`) whose text the engine shows as the reason an order was not filled;
their texts begin with one of `REFUSALS`.
`stored_books` reads what a ledger file already holds without opening a service
(the engine asks it before deciding whether a saved paper account may touch it).

The ledger is also the record of the backend executions it has taken in: a trade
booked for an execution (``buy``/``sell``/``record_trade`` with ``execution_key``)
writes the execution's identity in the same transaction, and an execution taken
in without a trade (the books refused it) is recorded by `record_execution`; so
after a restart, whenever it came, `execution_recorded` tells what is done and
`last_execution_time` where to resume. A ledger file written before this record
existed gets its table when it is opened, with one entry at its newest trade's time
(the executions its trades already reflect are not taken in again). A booked
execution's trade also waits for its row in the run's trades CSV until
`execution_rows_written` is told it has one, so a restart after a stop writes the
rows that the stop cut off (`executions_without_rows`).

The orders the engine hands to the backend for the next open are recorded too
(`record_handoff`, one transaction each, before the order is sent; then
`handoff_placed` with the backend's order id, or `withdraw_handoff` when the
backend refused it): `open_handoffs` answers those whose execution is not yet in
the books, so that a restarted engine neither fills them on paper nor queues them
again; `settle_handoffs` closes them, `refuse_handoff` closes one whose execution
the books refused. Such a refusal ends the signal the order came from:
`refused_handoffs` answers the refusals whose signal a restarted engine still
treats as done, until `signal_ended` records that the strategy signalled
otherwise for the symbol. An execution booked for a backend order
names it (`executed_for_orders` tells how much of an order is in the books).
Their tables and columns are added to an older ledger file when it is opened,
under the same schema version.

The ORM classes `Position`, `Trade`, `Account` and `EquityPoint` and SQLAlchemy's
`Session` are exported for code that edits the books directly, e.g.::

    with Session(service.engine, expire_on_commit=False) as s:
        s.add(Position(symbol="OGDC", quantity=100, avg_cost=95.5))
        s.commit()
"""

from __future__ import annotations

import bisect
import logging
import math
import os
import sqlite3
import threading
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass, field
from datetime import date, datetime, timedelta, timezone
from numbers import Real
from operator import itemgetter
from pathlib import Path
from typing import Any, Iterable, Iterator, Mapping, Optional
from urllib.parse import quote

from sqlalchemy import (DateTime, Float, Integer, String, TypeDecorator, bindparam, create_engine, event,
                        func, inspect, select)
from sqlalchemy.engine import Engine, make_url
from sqlalchemy.exc import DBAPIError
from sqlalchemy.orm import DeclarativeBase, Mapped, Session, mapped_column
from sqlalchemy.pool import NullPool, StaticPool

__all__ = [
    "PortfolioService",
    "TradeRefused",
    "REFUSALS",
    "LedgerReader",
    "PortfolioSummary",
    "Position",
    "Trade",
    "Account",
    "EquityPoint",
    "BackendExecution",
    "BackendHandoff",
    "Session",
    "stored_books",
]

# Schema version kept in PRAGMA user_version; a file from a newer build is refused
# rather than misread. Tables and columns added since (the record of backend
# executions) are created on open and left alone by earlier builds, so they keep
# the version: an earlier build still opens the file.
SCHEMA_VERSION = 1
# Versions read (and written back) as SCHEMA_VERSION: 2 was written for the same
# layout by a build that counted the added table as a new version.
_SAME_LAYOUT = (2,)

# The identity under which a ledger opened without the record of executions
# records the time of its newest trade: the executions that trade and those
# before it reflect are already in the books.
BOOKED_BEFORE_RECORD = "ledger:trades-before-execution-record"

# A quantity the books hold and write as a whole number (SQLite's INTEGER).
_MAX_SHARES = 2 ** 63 - 1


class TradeRefused(ValueError):
    """A trade the books refuse; its text is the reason (it begins with one of `REFUSALS`)."""


# How the books' refusals begin: callers that book for someone else (the replay of
# backend executions) tell a refusal from a fault by them.
REFUSALS = ("Invalid side", "Invalid quantity", "Invalid price", "Invalid fees", "Invalid slippage_bps",
            "Insufficient cash", "Insufficient position", "Execution already booked", "Trade not bookable")

# Equity points are recorded at every revaluation (on the stream road: every tick).
# The table keeps the newest points and drops older ones in batches.
MAX_EQUITY_POINTS = 200_000
_PRUNE_EVERY = 1_000

_EPS = 1e-9


class _UTCDateTime(TypeDecorator):
    """Aware datetimes stored as UTC text; read back as aware UTC datetimes."""

    impl = DateTime
    cache_ok = True

    def process_bind_param(self, value, dialect):
        if value is None:
            return None
        return _as_utc(value).replace(tzinfo=None)

    def process_result_value(self, value, dialect):
        if value is None:
            return None
        return value.replace(tzinfo=timezone.utc)


class Base(DeclarativeBase):
    pass


class Account(Base):
    """The single row of cash and realised P&L."""

    __tablename__ = "account"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    initial_cash: Mapped[float] = mapped_column(Float, nullable=False)
    cash: Mapped[float] = mapped_column(Float, nullable=False)
    realized_pnl: Mapped[float] = mapped_column(Float, nullable=False, default=0.0)
    last_updated: Mapped[Optional[datetime]] = mapped_column(_UTCDateTime, nullable=True)


class Position(Base):
    """One open position: signed whole quantity, average cost and the latest mark."""

    __tablename__ = "positions"

    symbol: Mapped[str] = mapped_column(String(32), primary_key=True)
    quantity: Mapped[int] = mapped_column(Integer, nullable=False, default=0)
    avg_cost: Mapped[float] = mapped_column(Float, nullable=False, default=0.0)
    last_price: Mapped[Optional[float]] = mapped_column(Float, nullable=True)
    marked_at: Mapped[Optional[datetime]] = mapped_column(_UTCDateTime, nullable=True)

    def __repr__(self) -> str:
        return f"Position(symbol={self.symbol!r}, quantity={self.quantity!r}, avg_cost={self.avg_cost!r})"


class Trade(Base):
    """One booked fill. ``cost`` is the gross notional ``quantity * price``."""

    __tablename__ = "trades"

    id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=True)
    ts: Mapped[datetime] = mapped_column(_UTCDateTime, nullable=False, index=True)
    symbol: Mapped[str] = mapped_column(String(32), nullable=False)
    side: Mapped[str] = mapped_column(String(4), nullable=False)
    quantity: Mapped[int] = mapped_column(Integer, nullable=False)
    price: Mapped[float] = mapped_column(Float, nullable=False)
    cost: Mapped[float] = mapped_column(Float, nullable=False)
    fees: Mapped[float] = mapped_column(Float, nullable=False, default=0.0)
    slippage_bps: Mapped[float] = mapped_column(Float, nullable=False, default=0.0)
    pnl_realized: Mapped[float] = mapped_column(Float, nullable=False, default=0.0)
    cash_after: Mapped[float] = mapped_column(Float, nullable=False)

    def __repr__(self) -> str:
        return (f"Trade(id={self.id!r}, ts={self.ts!r}, symbol={self.symbol!r}, side={self.side!r}, "
                f"quantity={self.quantity!r}, price={self.price!r}, pnl_realized={self.pnl_realized!r})")

    def to_dict(self) -> dict:
        """The trade as plain values, its time as ISO 8601 text with the UTC offset."""
        return _trade_dict(self)


class EquityPoint(Base):
    """One point of the equity curve, recorded by a revaluation."""

    __tablename__ = "equity_points"

    id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=True)
    ts: Mapped[datetime] = mapped_column(_UTCDateTime, nullable=False, index=True)
    equity: Mapped[float] = mapped_column(Float, nullable=False)
    cash: Mapped[float] = mapped_column(Float, nullable=False)
    positions_value: Mapped[float] = mapped_column(Float, nullable=False)
    unrealized_pnl: Mapped[float] = mapped_column(Float, nullable=False)
    realized_pnl: Mapped[float] = mapped_column(Float, nullable=False)

    def to_dict(self) -> dict:
        """The point as plain values, its time as ISO 8601 text with the UTC offset."""
        return _point_dict(self)


class BackendExecution(Base):
    """One backend execution the ledger has taken in: by its identity ``key``,
    with its execution time when it had one, the trade that booked it, or the
    reason it was taken in without a trade (``note``)."""

    __tablename__ = "backend_executions"

    key: Mapped[str] = mapped_column(String, primary_key=True)
    executed_at: Mapped[Optional[datetime]] = mapped_column(_UTCDateTime, nullable=True, index=True)
    trade_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    note: Mapped[Optional[str]] = mapped_column(String, nullable=True)
    recorded_at: Mapped[datetime] = mapped_column(_UTCDateTime, nullable=False)
    # What the execution was ("BUY 10 OGDC @ 12.5"), to tell another execution
    # under a known identity; None where not known.
    content: Mapped[Optional[str]] = mapped_column(String, nullable=True)
    # 1 while the booked trade's row in the run's trades CSV may be missing.
    row_pending: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    # The backend's order the execution belongs to, when the backend names it,
    # and the execution's quantity: how much of an order has been taken in.
    order_id: Mapped[Optional[str]] = mapped_column(String, nullable=True)
    quantity: Mapped[Optional[float]] = mapped_column(Float, nullable=True)


class BackendHandoff(Base):
    """One order the engine handed to the backend for the next open: open
    (``done_at`` None) until the backend's execution of it is in the books.
    It is recorded before the order is sent (``state`` "handing"), then marked
    "placed" with the backend's order id, or "withdrawn" (and done) when the
    backend refused it, or "refused" (and done) when the books refused the
    backend's execution of it; rows of earlier builds have no state: placed."""

    __tablename__ = "backend_handoffs"

    id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=True)
    symbol: Mapped[str] = mapped_column(String(32), nullable=False)
    side: Mapped[str] = mapped_column(String(4), nullable=False)
    quantity: Mapped[float] = mapped_column(Float, nullable=False)
    order_id: Mapped[Optional[str]] = mapped_column(String, nullable=True)
    handed_at: Mapped[datetime] = mapped_column(_UTCDateTime, nullable=False)
    done_at: Mapped[Optional[datetime]] = mapped_column(_UTCDateTime, nullable=True, index=True)
    state: Mapped[Optional[str]] = mapped_column(String(16), nullable=True)
    # Of a refused one: when the strategy was seen to signal otherwise for its
    # symbol; until then a signal of its symbol and side is the one refused.
    signal_ended_at: Mapped[Optional[datetime]] = mapped_column(_UTCDateTime, nullable=True)


HANDING, PLACED, WITHDRAWN, REFUSED = "handing", "placed", "withdrawn", "refused"


def _trade_dict(r: Any) -> dict:
    return {"id": r.id, "ts": r.ts.isoformat(), "symbol": r.symbol, "side": r.side, "quantity": r.quantity,
            "price": r.price, "cost": r.cost, "fees": r.fees, "slippage_bps": r.slippage_bps,
            "pnl_realized": r.pnl_realized}


_TRADE_REALS = ("price", "cost", "fees", "slippage_bps", "pnl_realized")


# The most trades kept in memory: a long-lived ledger's copy (and the cost of
# keeping it in step at every fill) stays bounded; longer answers are read.
_TRADES_KEPT_MAX = 1000


def _kept_trades(version: int, complete: bool, rows: list) -> tuple:
    """What the ledger keeps of the newest trades ``rows`` (newest first, all of
    them when ``complete``): at most _TRADES_KEPT_MAX, no longer complete when cut."""
    if len(rows) > _TRADES_KEPT_MAX:
        return version, False, rows[:_TRADES_KEPT_MAX]
    return version, complete, rows


def _with_new_trade(kept: tuple, trade_id: int, when: datetime, values: dict) -> tuple:
    """The kept newest trades with a just-booked one in front, as a fresh read
    gives it (SQLite reads a stored -0.0 back as 0.0, hence the + 0.0)."""
    version, complete, rows = kept
    new = {"id": trade_id, "ts": when.isoformat(), "symbol": values["symbol"], "side": values["side"],
           "quantity": values["quantity"], **{key: values[key] + 0.0 for key in _TRADE_REALS}}
    if complete:
        return _kept_trades(version, True, [new, *rows])
    return version, False, [new, *rows[:-1]] if rows else []


def _books_after_trade(kept: tuple, symbol: str, position: dict, cash: float, realized: float,
                       stamp: Any) -> tuple:
    """The kept books with a just-booked trade applied, as a fresh read gives
    them: open positions only, by symbol (SQLite's binary order is Python's)."""
    rows = [r for r in kept[4] if r[0] != symbol]
    if position["quantity"] != 0:
        bisect.insort(rows, (symbol, position["quantity"], position["avg_cost"] + 0.0, position["last_price"] + 0.0),
                      key=itemgetter(0))
    return kept[0], cash + 0.0, realized + 0.0, stamp, rows


def _copies(rows: list) -> list:
    """A new list of new dicts: what a caller does to them never reaches the ledger."""
    return list(map(dict.copy, rows))


def _point_dict(r: Any) -> dict:
    return {"timestamp": r.ts.isoformat(), "equity": r.equity, "cash": r.cash, "positions_value": r.positions_value,
            "unrealized_pnl": r.unrealized_pnl, "realized_pnl": r.realized_pnl}


_accounts = Account.__table__
_positions = Position.__table__
_SELECT_ACCOUNT = select(_accounts.c.cash, _accounts.c.realized_pnl, _accounts.c.last_updated).where(
    _accounts.c.id == 1)
_SELECT_BOOKS_ACCOUNT = select(_accounts.c.initial_cash, _accounts.c.cash, _accounts.c.realized_pnl,
                               _accounts.c.last_updated).where(_accounts.c.id == 1)
_SELECT_POSITIONS = select(_positions.c.symbol, _positions.c.quantity, _positions.c.avg_cost,
                           _positions.c.last_price).where(_positions.c.quantity != 0).order_by(_positions.c.symbol)
_SELECT_POSITION = select(_positions.c.quantity, _positions.c.avg_cost).where(
    _positions.c.symbol == bindparam("symbol"))
_INSERT_POSITION = _positions.insert()
# Updates take their SET columns from the parameters given.
_UPDATE_POSITION = _positions.update().where(_positions.c.symbol == bindparam("b_symbol"))
_UPDATE_ACCOUNT = _accounts.update().where(_accounts.c.id == 1)
_INSERT_TRADE = Trade.__table__.insert()
_executions = BackendExecution.__table__
_trades = Trade.__table__
_INSERT_EXECUTION = _executions.insert()
_SELECT_EXECUTION = select(_executions.c.key, _executions.c.content).where(_executions.c.key == bindparam("key"))
# Columns added to tables after they were first written, with their types: an
# earlier build leaves them empty (NULL), which each column reads as "not known".
_ADDED_COLUMNS = {
    "backend_executions": (("content", "VARCHAR"), ("row_pending", "INTEGER"), ("order_id", "VARCHAR"),
                           ("quantity", "FLOAT")),
    "backend_handoffs": (("state", "VARCHAR(16)"), ("signal_ended_at", "DATETIME")),
}
_INSERT_POINT = EquityPoint.__table__.insert()
_SELECT_TRADES = select(*Trade.__table__.c).order_by(Trade.__table__.c.id.desc())
_points = EquityPoint.__table__
_LAST_KEPT_POINT = select(_points.c.id).order_by(_points.c.id.desc()).offset(bindparam("keep")).limit(1)
_DROP_POINTS = _points.delete().where(_points.c.id <= bindparam("cutoff"))

# The hot paths (a revaluation on every tick, a summary after every fill) run on
# SQLite through the driver's own connection with these texts, which the driver
# prepares once and keeps; each says what its Core twin says, with the same
# named parameters, so other databases run the Core statements instead ("trades"
# is `_SELECT_TRADES`, which other databases run through a session).
_CORE = {
    "account": _SELECT_ACCOUNT,
    "positions": _SELECT_POSITIONS,
    "position": _SELECT_POSITION,
    "insert_position": _INSERT_POSITION,
    # Core updates take their SET columns from the parameters given.
    "update_position": _UPDATE_POSITION,
    "mark_position": _UPDATE_POSITION,
    "update_account": _UPDATE_ACCOUNT,
    "touch_account": _UPDATE_ACCOUNT,
    "insert_point": _INSERT_POINT,
    "last_kept_point": _LAST_KEPT_POINT,
    "drop_points": _DROP_POINTS,
    "execution": _SELECT_EXECUTION,
    "row_written": _executions.update().where(_executions.c.row_pending == 1,
                                              _executions.c.trade_id == bindparam("b_trade_id")).values(
        row_pending=None),
}
_SQLITE = {
    "account": "SELECT cash, realized_pnl, last_updated FROM account WHERE id = 1",
    "positions": "SELECT symbol, quantity, avg_cost, last_price FROM positions WHERE quantity != 0 ORDER BY symbol",
    "position": "SELECT quantity, avg_cost FROM positions WHERE symbol = :symbol",
    "insert_position": "INSERT INTO positions (symbol, quantity, avg_cost, last_price, marked_at) "
                       "VALUES (:symbol, :quantity, :avg_cost, :last_price, :marked_at)",
    "update_position": "UPDATE positions SET quantity = :quantity, avg_cost = :avg_cost, last_price = :last_price, "
                       "marked_at = :marked_at WHERE symbol = :b_symbol",
    "mark_position": "UPDATE positions SET last_price = :last_price, marked_at = :marked_at WHERE symbol = :b_symbol",
    "update_account": "UPDATE account SET cash = :cash, realized_pnl = :realized_pnl, last_updated = :last_updated "
                      "WHERE id = 1",
    "touch_account": "UPDATE account SET last_updated = :last_updated WHERE id = 1",
    "insert_point": "INSERT INTO equity_points (ts, equity, cash, positions_value, unrealized_pnl, realized_pnl) "
                    "VALUES (:ts, :equity, :cash, :positions_value, :unrealized_pnl, :realized_pnl)",
    "last_kept_point": "SELECT id FROM equity_points ORDER BY id DESC LIMIT 1 OFFSET :keep",
    "drop_points": "DELETE FROM equity_points WHERE id <= :cutoff",
    "execution": "SELECT key, content FROM backend_executions WHERE key = :key",
    "row_written": "UPDATE backend_executions SET row_pending = NULL WHERE row_pending = 1 AND trade_id = :b_trade_id",
    # Newest first; a negative limit reads them all.
    "trades": "SELECT id, ts, symbol, side, quantity, price, cost, fees, slippage_bps, pnl_realized FROM trades "
              "ORDER BY id DESC LIMIT :limit",
}
_SELECT_POINTS = select(*EquityPoint.__table__.c).order_by(EquityPoint.__table__.c.id.desc())
_handoffs = BackendHandoff.__table__


class _Driver:
    """Runs the named statements on SQLite's own connection. Its errors come out
    as SQLAlchemy's exception classes, as they do from the Core statements."""

    __slots__ = ("db", "dialect", "compiled")

    def __init__(self, db: Any, dialect: Any) -> None:
        self.db = db
        self.dialect = dialect
        self.compiled: dict = {}

    def _execute(self, method: Any, sql: str, params: Any) -> Any:
        try:
            return method(sql, params)
        except self.dialect.dbapi.Error as exc:
            raise DBAPIError.instance(sql, params, exc, self.dialect.dbapi.Error, dialect=self.dialect) from exc

    def __call__(self, name: str, params: Any = ()) -> Any:
        return self._execute(self.db.execute, _SQLITE[name], params)

    def many(self, name: str, rows: list) -> None:
        self._execute(self.db.executemany, _SQLITE[name], rows)

    def sql(self, text: str) -> None:
        self._execute(self.db.execute, text, ())

    def version(self) -> int:
        """A number that changes whenever another connection commits to the file."""
        return self._execute(self.db.execute, "PRAGMA data_version", ()).fetchone()[0]

    def insert(self, statement: Any, values: dict) -> int:
        """Run a Core INSERT, compiled once per statement, and return the new row's id."""
        hit = self.compiled.get(id(statement))
        if hit is None or hit[0] is not statement:
            sql = statement.compile(dialect=self.dialect, column_keys=list(values))
            hit = self.compiled[id(statement)] = (statement, str(sql), tuple(sql.positiontup or ()))
        return self._execute(self.db.execute, hit[1], [values[k] for k in hit[2]]).lastrowid


class _Core:
    """Runs the named statements as Core statements on a SQLAlchemy connection."""

    __slots__ = ("conn",)

    def __init__(self, conn: Any) -> None:
        self.conn = conn

    def __call__(self, name: str, params: Any = None) -> Any:
        return self.conn.execute(_CORE[name], params)

    def many(self, name: str, rows: list) -> None:
        self.conn.execute(_CORE[name], rows)

    def insert(self, statement: Any, values: dict) -> int:
        return self.conn.execute(statement, values).inserted_primary_key[0]


@dataclass
class PortfolioSummary:
    """Cash, equity and P&L of the books, with one dict per open position.

    Each position holds "symbol", "qty", "avg_cost", "market_price",
    "market_value" and "unrealized_pnl". Fields may be reassigned.
    """

    cash: float
    equity: float
    unrealized_pnl: float
    realized_pnl: float
    positions: list = field(default_factory=list)
    last_updated: Optional[datetime] = None


# --------------------------------------------------------------------------- checks


def _as_utc(ts: datetime) -> datetime:
    if ts.tzinfo is None or ts.tzinfo.utcoffset(ts) is None:
        ts = ts.replace(tzinfo=_exchange_zone())
    return ts.astimezone(timezone.utc)


def _exchange_zone():
    from zoneinfo import ZoneInfo

    try:
        from talvex.config import settings

        return ZoneInfo(getattr(settings, "timezone", None) or "Asia/Karachi")
    except Exception:
        return ZoneInfo("Asia/Karachi")


def _is_number(value: Any) -> bool:
    return isinstance(value, Real) and not isinstance(value, bool)


def _number(name: str, value: Any) -> float:
    if not _is_number(value):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def _finite(name: str, value: Any) -> float:
    v = _number(name, value)
    if not math.isfinite(v):
        raise ValueError(f"{name} must be a finite number, got {v!r}")
    return v


def _timestamp(ts: Any) -> datetime:
    if ts is None:
        return datetime.now(timezone.utc)
    if not isinstance(ts, datetime):
        raise TypeError(f"ts must be a datetime, not {type(ts).__name__}")
    return _as_utc(ts)


def _execution(key: Any, executed_at: Any) -> tuple[Optional[str], Any]:
    """A backend execution's identity and its time as stored (None, None without one)."""
    if key is None:
        if executed_at is not None:
            raise ValueError("executed_at is given only with an execution_key")
        return None, None
    if not isinstance(key, str):
        raise TypeError(f"execution_key must be text, not {type(key).__name__}")
    if not key:
        raise ValueError("execution_key must not be empty")
    if executed_at is not None and not isinstance(executed_at, datetime):
        raise TypeError(f"executed_at must be a datetime or None, not {type(executed_at).__name__}")
    return key, executed_at


def _content(content: Any) -> Optional[str]:
    if content is not None and not isinstance(content, str):
        raise TypeError(f"execution_content must be text or None, not {type(content).__name__}")
    return content


def _order_text(order_id: Any) -> Optional[str]:
    """A backend order id as given: text, or None."""
    if order_id is not None and not isinstance(order_id, str):
        raise TypeError(f"order_id must be text or None, not {type(order_id).__name__}")
    return order_id


def _order_id(order_id: Any, key: Optional[str]) -> Optional[str]:
    if order_id is not None and key is None:
        raise ValueError("an execution's order is given only with its execution_key")
    return _order_text(order_id)


def _symbol(symbol: Any) -> str:
    if not isinstance(symbol, str):
        raise TypeError(f"symbol must be text, not {type(symbol).__name__}")
    s = symbol.strip().upper()
    if not s:
        raise ValueError("symbol must not be empty")
    return s


def _limit(value: Any, default: Optional[int]) -> Optional[int]:
    if value is None:
        return default
    if not _is_number(value):
        raise TypeError(f"limit must be a whole number, not {type(value).__name__}")
    n = int(value)
    if n < 0:
        raise ValueError(f"limit must not be negative, got {n}")
    return n


def _mark(value: Any) -> Optional[float]:
    """A usable mark price, or None for anything that is not a positive finite number."""
    try:
        v = float(value)
    except (TypeError, ValueError):
        return None
    return v if math.isfinite(v) and v > 0 else None


# --------------------------------------------------------------------------- service


class PortfolioService:
    """Paper portfolio ledger on a SQLAlchemy database (SQLite file or memory).

    ``initial_cash`` opens a new ledger; a database that already holds a ledger
    keeps its own cash, initial cash and positions. ``allow_short`` lets SELLs go
    below zero. ``api_client`` and ``bot_id`` are kept for callers that sync the
    books with the backend (attributes of the same names).
    """

    def __init__(self, initial_cash: float = 1_000_000.0, allow_short: bool = False,
                 db_url: str = "sqlite://", api_client: Any = None, bot_id: Optional[str] = None) -> None:
        cash0 = _finite("initial_cash", initial_cash)
        if cash0 < 0:
            raise ValueError(f"initial_cash must not be negative, got {cash0!r}")
        if not isinstance(db_url, str):
            raise TypeError(f"db_url must be text, not {type(db_url).__name__}")
        if bot_id is not None and not isinstance(bot_id, str):
            raise TypeError(f"bot_id must be text or None, not {type(bot_id).__name__}")
        self.allow_short = bool(allow_short)
        self.api_client = api_client
        self.bot_id = bot_id
        self.db_url = db_url
        self._lock = threading.RLock()
        self._inserts_since_prune = 0
        self.engine: Engine = _open_engine(db_url)
        self._shared_connection = isinstance(self.engine.pool, StaticPool)
        # Writes take the database write lock at BEGIN, so two processes on one
        # file never interleave a read-modify-write of the cash.
        self._writer = self.engine.execution_options(talvex_immediate=True)
        # On SQLite the hot paths skip SQLAlchemy's per-statement machinery; times
        # are then written and read in the very text SQLAlchemy stores them as.
        dialect = self.engine.dialect
        self._fast = dialect.name == "sqlite" and dialect.driver == "pysqlite"
        self._own: Optional[tuple] = None
        # Copies of committed books (see _books) and of the newest trades:
        # (data version, all trades held?, trade dicts newest first). Only a
        # SQLite file ledger keeps them; every write drops them unless it keeps
        # them in step itself.
        self._kept: Optional[tuple] = None
        self._trades_kept: Optional[tuple] = None
        self._last_update: tuple = (None, None)
        if self._fast:
            stamps = _UTCDateTime().dialect_impl(dialect)
            self._stamp = stamps.bind_processor(dialect)
            self._unstamp = stamps.result_processor(dialect, None)
        else:
            self._stamp = self._unstamp = lambda value: value
        self._migrate()
        with self._lock, self._writer.begin() as c:
            stored = c.execute(select(_accounts.c.initial_cash).where(_accounts.c.id == 1)).scalar()
            if stored is None:
                c.execute(_accounts.insert(), {"id": 1, "initial_cash": cash0, "cash": cash0, "realized_pnl": 0.0,
                                               "last_updated": None})
                stored = cash0
        self.initial_cash = float(stored)

    def __repr__(self) -> str:
        return f"PortfolioService(db_url={self.engine.url.render_as_string(hide_password=True)!r})"

    # -- database --------------------------------------------------------------

    def _migrate(self) -> None:
        # Holding the write lock from BEGIN: a read transaction that later writes
        # the schema version would fail at once ("database is locked") while
        # another process is booking trades on the file, instead of waiting.
        with self._writer.begin() as conn:
            if self.engine.dialect.name == "sqlite":
                version = conn.exec_driver_sql("PRAGMA user_version").scalar() or 0
                if version > SCHEMA_VERSION and version not in _SAME_LAYOUT:
                    raise RuntimeError(
                        f"portfolio database schema version {version} is newer than this build "
                        f"understands ({SCHEMA_VERSION})")
            tables = set(inspect(conn).get_table_names())
            before_record = _trades.name in tables and _executions.name not in tables
            Base.metadata.create_all(conn)
            for table, added in _ADDED_COLUMNS.items():
                if table not in tables:
                    continue
                have = {c["name"] for c in inspect(conn).get_columns(table)}
                for name, kind in added:
                    if name not in have:
                        conn.exec_driver_sql(f"ALTER TABLE {table} ADD COLUMN {name} {kind}")
            if before_record:
                # The executions the trades already reflect: up to the newest trade.
                newest = conn.execute(select(func.max(_trades.c.ts))).scalar()
                if newest is not None:
                    conn.execute(_INSERT_EXECUTION, {
                        "key": BOOKED_BEFORE_RECORD, "executed_at": newest, "trade_id": None,
                        "note": "trades booked before backend executions were recorded",
                        "recorded_at": datetime.now(timezone.utc), "content": None, "row_pending": None,
                        "order_id": None, "quantity": None})
            if self.engine.dialect.name == "sqlite":
                conn.exec_driver_sql(f"PRAGMA user_version = {SCHEMA_VERSION}")

    @contextmanager
    def _read(self) -> Iterator[Session]:
        # An in-memory ledger lives on one shared connection: reads then wait for
        # a write in progress instead of starting a transaction inside it.
        with self._lock if self._shared_connection else nullcontext():
            with Session(self.engine, expire_on_commit=False) as session:
                yield session

    def _driver(self) -> "_Driver":
        """The ledger's own SQLite connection, taken from the pool once and used
        only under the lock (so all of this process's writes go through it)."""
        if self._own is None:
            raw = self.engine.raw_connection()
            self._own = (raw, _Driver(raw.driver_connection, self.engine.dialect))
        return self._own[1]

    @contextmanager
    def _driver_transaction(self, begin: str) -> Iterator["_Driver"]:
        run = self._driver()
        if begin == "BEGIN" and run.db.in_transaction:
            # A read made inside this thread's own open transaction (under the
            # reentrant lock) joins it: it sees that transaction's books, and the
            # outer one commits or rolls back the whole. A write never joins.
            yield run
            return
        run.sql(begin)
        try:
            yield run
        except BaseException:
            if run.db.in_transaction:
                run.db.execute("ROLLBACK")
            raise
        try:
            run.sql("COMMIT")
        except BaseException:
            if run.db.in_transaction:
                run.db.execute("ROLLBACK")
            raise

    @contextmanager
    def _write(self, keeps_copies: bool = False) -> Iterator[Any]:
        """One write transaction, begun holding the database write lock (BEGIN
        IMMEDIATE) and committed whole or rolled back whole. The copies of the
        books and trades are dropped first, unless the caller keeps them in step
        itself (``keeps_copies``); a write that fails drops them in any case."""
        with self._lock:
            if not keeps_copies:
                self._kept = None
                self._trades_kept = None
            try:
                if self._fast:
                    with self._driver_transaction("BEGIN IMMEDIATE") as run:
                        yield run
                else:
                    with self._writer.begin() as c:
                        yield _Core(c)
            except BaseException:
                self._kept = None
                self._trades_kept = None
                raise

    @contextmanager
    def _snapshot(self) -> Iterator[Any]:
        """One read transaction: every statement in it sees the same committed books."""
        if self._fast:
            with self._lock, self._driver_transaction("BEGIN") as run:
                yield run
            return
        with self._lock if self._shared_connection else nullcontext():
            with self.engine.connect() as c, c.begin():
                yield _Core(c)

    def _version(self) -> Optional[int]:
        """The data version of the ledger's own connection (under the lock), or
        None where the ledger keeps no copies (an in-memory or non-SQLite
        ledger, whose writers share one connection or are not seen)."""
        if self._fast and not self._shared_connection:
            return self._driver().version()
        return None

    def _committed_books(self) -> tuple:
        """The books as `_books` gives them; from the copy, without a
        transaction, while no connection has committed since it was taken."""
        with self._lock:
            kept = self._kept
            if kept is not None and kept[0] == self._version():
                return kept
            with self._snapshot() as run:
                return self._books(run)

    def _books(self, run: Any) -> tuple:
        """(data version, cash, realised P&L, last update as stored, open position
        rows) as committed. On a SQLite file they are read again only when another
        connection has committed since this ledger's connection last looked
        (PRAGMA data_version); the ledger keeps its copy in step with its own
        revaluations and drops it at its own trades and cash changes."""
        version = None
        if self._fast and not self._shared_connection:
            version = run.version()
            kept = self._kept
            if kept is not None and kept[0] == version:
                return kept
        books = (version, *run("account").fetchone(), run("positions").fetchall())
        self._kept = books if version is not None else None
        return books

    def close(self) -> None:
        """Release the database connections (the ledger stays on disk)."""
        with self._lock:
            if self._own is not None:
                self._own[0].close()
                self._own = None
                # Data versions belong to the connection.
                self._kept = None
                self._trades_kept = None
        self.engine.dispose()

    # -- summary ---------------------------------------------------------------

    def get_summary(self, prices: Optional[Mapping[str, Any]] = None) -> PortfolioSummary:
        """Current books. Positions are marked at ``prices`` where given (positive,
        finite), else at their last revaluation, else at their average cost."""
        marks = _marks(prices)
        _, cash, realized, updated, rows = self._committed_books()
        return _summarise(cash, realized, self._updated(updated), rows, marks)

    def _updated(self, stored: Any) -> Optional[datetime]:
        """The last update time as stored, read back (the latest one remembered)."""
        last = self._last_update
        if last[0] is not stored or stored is None:
            last = self._last_update = (stored, self._unstamp(stored))
        return last[1]

    # -- trades ----------------------------------------------------------------

    def record_trade(self, ts: Any = None, symbol: Any = None, side: Any = None, quantity: Any = None,
                     price: Any = None, fees: Any = 0.0, slippage_bps: Any = 0.0, *,
                     execution_key: Optional[str] = None, executed_at: Optional[datetime] = None,
                     execution_content: Optional[str] = None, execution_order: Optional[str] = None) -> Trade:
        """Book one fill and return its `Trade` record.

        Refusals (`TradeRefused`, a `ValueError`): a side other than BUY/SELL, a
        quantity that is not a positive whole number (or beyond what the books
        hold), a price that is not positive and finite, negative or non-finite
        fees, a BUY the cash cannot pay for, a SELL beyond the holding when short
        selling is off, and a fill that would leave cash, a position or the P&L
        without a finite value.

        A fill that books a backend execution names it by ``execution_key`` (and
        its ``executed_at`` time, when known, what it was as ``execution_content``
        and the backend's order it belongs to as ``execution_order``): the
        execution is recorded in the same transaction as the trade, its trades
        CSV row pending, and one already recorded is refused.
        """
        key, executed = _execution(execution_key, executed_at)
        content = _content(execution_content)
        order = _order_id(execution_order, key)
        when = _timestamp(ts)
        sym = _symbol(symbol)
        if not isinstance(side, str):
            raise TypeError(f"side must be text, not {type(side).__name__}")
        side_u = side.strip().upper()
        if side_u not in ("BUY", "SELL"):
            raise TradeRefused(f"Invalid side: {side}. Must be 'BUY' or 'SELL'")
        q = _number("quantity", quantity)
        if not math.isfinite(q) or q <= 0:
            raise TradeRefused(f"Invalid quantity: {quantity}. Must be > 0")
        if q != int(q):
            raise TradeRefused(f"Invalid quantity: {quantity}. Must be a whole number of shares")
        if q > _MAX_SHARES:
            raise TradeRefused(f"Invalid quantity: {quantity}. More shares than the books can hold")
        qty = int(q)
        px = _number("price", price)
        if not math.isfinite(px) or px <= 0:
            raise TradeRefused(f"Invalid price: {price}. Must be a positive finite number")
        fee = 0.0 if fees is None else _number("fees", fees)
        if not math.isfinite(fee) or fee < 0:
            raise TradeRefused(f"Invalid fees: {fees}. Must be a finite number >= 0")
        slip = 0.0 if slippage_bps is None else _number("slippage_bps", slippage_bps)
        if not math.isfinite(slip):
            raise TradeRefused(f"Invalid slippage_bps: {slippage_bps}. Must be finite")

        with self._write(keeps_copies=True) as run:
            books_before, trades_before = self._kept, self._trades_kept
            self._kept = self._trades_kept = None
            version = self._version()
            if key is not None and run("execution", {"key": key}).fetchone() is not None:
                raise TradeRefused(f"Execution already booked: {key}")
            cash, realized_before, _ = run("account").fetchone()
            pos = run("position", {"symbol": sym}).fetchone()
            held, avg = pos if pos is not None else (0, 0.0)
            notional = qty * px
            if side_u == "BUY":
                need = notional + fee
                if need > cash + 1e-6:
                    raise TradeRefused(f"Insufficient cash: need {need:.2f}, have {cash:.2f}")
                realized, new_qty, new_avg = _apply_buy(held, avg, qty, px, fee)
                cash -= need
            else:
                if qty > held and not self.allow_short:
                    raise TradeRefused(f"Insufficient position: have {held}, need {qty}")
                realized, new_qty, new_avg = _apply_sell(held, avg, qty, px, fee)
                cash += notional - fee
            if not (abs(new_qty) <= _MAX_SHARES and all(map(math.isfinite, (notional, cash, new_avg, realized,
                                                                           realized_before + realized)))):
                raise TradeRefused(f"Trade not bookable: {side_u} {qty} {sym} at {px!r} would leave the books "
                                   f"without finite values")
            stamp = self._stamp(when)
            row = {"quantity": new_qty, "avg_cost": new_avg if new_qty != 0 else 0.0, "last_price": px,
                   "marked_at": stamp}
            if pos is not None:
                run("update_position", {"b_symbol": sym, **row})
            else:
                run("insert_position", {"symbol": sym, **row})
            run("update_account", {"cash": cash, "realized_pnl": realized_before + realized, "last_updated": stamp})
            values = {"ts": stamp, "symbol": sym, "side": side_u, "quantity": qty, "price": px, "cost": notional,
                      "fees": fee, "slippage_bps": slip, "pnl_realized": realized, "cash_after": cash}
            trade_id = run.insert(_INSERT_TRADE, values)
            if key is not None:
                run.insert(_INSERT_EXECUTION, {"key": key, "executed_at": self._stamp_or_none(executed),
                                               "trade_id": trade_id, "note": None, "recorded_at": stamp,
                                               "content": content, "row_pending": 1, "order_id": order,
                                               "quantity": float(qty)})
            # Copies taken since no other connection committed follow the trade
            # (a failed commit drops them).
            if books_before is not None and books_before[0] == version:
                self._kept = _books_after_trade(books_before, sym, row, cash, realized_before + realized, stamp)
            if trades_before is not None and trades_before[0] == version:
                self._trades_kept = _with_new_trade(trades_before, trade_id, when, values)
        values["ts"] = when
        return Trade(id=trade_id, **values)

    def buy(self, symbol: str, qty: float, price: float, *, execution_key: Optional[str] = None,
            executed_at: Optional[datetime] = None, execution_content: Optional[str] = None,
            execution_order: Optional[str] = None) -> Trade:
        """Book a BUY without fees at the current time (e.g. a backend execution,
        named as `record_trade` names it)."""
        return self.record_trade(ts=None, symbol=symbol, side="BUY", quantity=qty, price=price,
                                 execution_key=execution_key, executed_at=executed_at,
                                 execution_content=execution_content, execution_order=execution_order)

    def sell(self, symbol: str, qty: float, price: float, *, execution_key: Optional[str] = None,
             executed_at: Optional[datetime] = None, execution_content: Optional[str] = None,
             execution_order: Optional[str] = None) -> Trade:
        """Book a SELL without fees at the current time (e.g. a backend execution,
        named as `record_trade` names it)."""
        return self.record_trade(ts=None, symbol=symbol, side="SELL", quantity=qty, price=price,
                                 execution_key=execution_key, executed_at=executed_at,
                                 execution_content=execution_content, execution_order=execution_order)

    # -- backend executions ------------------------------------------------------

    def execution_recorded(self, execution_key: str) -> bool:
        """Whether the backend execution ``execution_key`` has been taken in
        (booked, or recorded without a trade)."""
        key, _ = _execution(execution_key, None)
        with self._snapshot() as run:
            return run("execution", {"key": key}).fetchone() is not None

    def recorded_execution(self, execution_key: str) -> Optional[str]:
        """What the backend execution ``execution_key`` was when it was taken in
        (its ``execution_content``, "" where not recorded), or None when it has
        not been taken in."""
        key, _ = _execution(execution_key, None)
        with self._snapshot() as run:
            row = run("execution", {"key": key}).fetchone()
        return None if row is None else row[1] or ""

    def record_execution(self, execution_key: str, executed_at: Optional[datetime] = None,
                         note: Optional[str] = None, content: Optional[str] = None,
                         order_id: Optional[str] = None, quantity: Optional[float] = None) -> bool:
        """Record a backend execution as taken in without a trade (``note``: why,
        e.g. the reason the books refused it; ``content``: what it was;
        ``order_id`` and ``quantity``: the backend's order it belongs to and how
        much of it, when known). Answers False when it was already recorded
        (nothing changes then)."""
        key, executed = _execution(execution_key, executed_at)
        if note is not None and not isinstance(note, str):
            raise TypeError(f"note must be text or None, not {type(note).__name__}")
        content = _content(content)
        order = _order_id(order_id, key)
        q = None if quantity is None else _finite("quantity", quantity)
        with self._write(keeps_copies=True) as run:
            if run("execution", {"key": key}).fetchone() is not None:
                return False
            run.insert(_INSERT_EXECUTION, {"key": key, "executed_at": self._stamp_or_none(executed),
                                           "trade_id": None, "note": note,
                                           "recorded_at": self._stamp(datetime.now(timezone.utc)),
                                           "content": content, "row_pending": None, "order_id": order,
                                           "quantity": q})
        return True

    def executed_for_orders(self, order_ids: Iterable[str]) -> Optional[dict[str, float]]:
        """How much of each backend order in ``order_ids`` the executions taken
        in cover (0.0 for an order none of them names), or None while no
        execution taken in names its order (the backend's executions may not
        name them: nothing can be told from them then)."""
        wanted = {str(i) for i in order_ids}
        e = _executions.c
        with self._read() as s:
            if s.execute(select(e.key).where(e.order_id.is_not(None)).limit(1)).first() is None:
                return None
            rows = s.execute(select(e.order_id, func.sum(e.quantity)).where(e.order_id.in_(sorted(wanted)))
                             .group_by(e.order_id)).all() if wanted else []
        covered = dict.fromkeys(wanted, 0.0)
        covered.update((order, float(total or 0.0)) for order, total in rows)
        return covered

    def executions_without_rows(self) -> list[Trade]:
        """The trades booked for backend executions whose trades CSV rows may be
        missing (booked, and not yet told written), oldest first."""
        e, t = _executions.c, _trades.c
        q = (select(Trade).join(_executions, e.trade_id == t.id).where(e.row_pending == 1).order_by(t.id))
        with self._read() as s:
            return list(s.scalars(q))

    def execution_rows_written(self, trade_ids: Iterable[int]) -> None:
        """Record that the trades ``trade_ids`` (booked for backend executions)
        have their trades CSV rows."""
        rows = [{"b_trade_id": int(i)} for i in trade_ids]
        if rows:
            with self._write(keeps_copies=True) as run:
                run.many("row_written", rows)

    def _stamp_or_none(self, when: Optional[datetime]) -> Any:
        return None if when is None else self._stamp(_as_utc(when))

    def last_execution_time(self, before: Optional[datetime] = None) -> Optional[datetime]:
        """The newest execution time among the backend executions taken in (aware
        UTC), or None when none with a time has been; only times before
        ``before`` when it is given (a time far in the future is no place to
        resume from)."""
        q = select(func.max(_executions.c.executed_at))
        if before is not None:
            if not isinstance(before, datetime):
                raise TypeError(f"before must be a datetime or None, not {type(before).__name__}")
            q = q.where(_executions.c.executed_at < bindparam("before", type_=_UTCDateTime))
        with self._read() as s:
            return s.execute(q, {"before": before} if before is not None else {}).scalar()

    # -- orders handed to the backend --------------------------------------------
    # The hand-overs live in their own table, written on connections of their
    # own (never inside a trade's transaction): a ledger file from a build
    # without the table gets it when opened, and that build still opens the file.

    def record_handoff(self, symbol: str, side: str, quantity: float, order_id: Optional[str] = None,
                       handed_at: Optional[datetime] = None, *, placed: bool = True) -> int:
        """Record an order handed to the backend (open until `settle_handoffs`);
        answers its id. One transaction: after a restart `open_handoffs` has it.
        With ``placed`` false it is recorded before the order is sent: the
        order may exist from then on, until `handoff_placed` or
        `withdraw_handoff` tells how the sending ended."""
        sym = _symbol(symbol)
        if not isinstance(side, str) or side.strip().upper() not in ("BUY", "SELL"):
            raise ValueError(f"Invalid side: {side}. Must be 'BUY' or 'SELL'")
        q = _finite("quantity", quantity)
        _order_text(order_id)
        values = {"symbol": sym, "side": side.strip().upper(), "quantity": q, "order_id": order_id,
                  "handed_at": _timestamp(handed_at), "done_at": None, "state": PLACED if placed else HANDING}
        with self._lock, self._writer.begin() as c:
            return int(c.execute(_handoffs.insert(), values).inserted_primary_key[0])

    def handoff_placed(self, handoff_id: int, order_id: Optional[str] = None) -> None:
        """The order of hand-over ``handoff_id`` is at the backend, as its order
        ``order_id`` when known (an id already recorded is kept otherwise)."""
        _order_text(order_id)
        h = _handoffs.c
        values: dict[str, Any] = {"state": PLACED}
        if order_id is not None:
            values["order_id"] = order_id
        with self._lock, self._writer.begin() as c:
            c.execute(_handoffs.update().where(h.id == int(handoff_id)).values(**values))

    def withdraw_handoff(self, handoff_id: int) -> bool:
        """The backend refused the order of the open hand-over ``handoff_id``:
        it is closed as withdrawn. Answers whether it was open."""
        return self._close_handoff(handoff_id, WITHDRAWN)

    def refuse_handoff(self, handoff_id: int) -> bool:
        """The books refused the backend's execution of the open hand-over
        ``handoff_id``: it is closed as refused, and the signal it came from is
        done (see `refused_handoffs`). Answers whether it was open."""
        return self._close_handoff(handoff_id, REFUSED)

    def _close_handoff(self, handoff_id: int, state: str) -> bool:
        """Close the open hand-over ``handoff_id`` now, in ``state``; answers
        whether it was open."""
        h = _handoffs.c
        stmt = _handoffs.update().where(h.id == int(handoff_id), h.done_at.is_(None)).values(
            state=state, done_at=_timestamp(None))
        with self._lock, self._writer.begin() as c:
            return bool(c.execute(stmt).rowcount)

    def refused_handoffs(self) -> list[dict]:
        """The hand-overs whose execution the books refused and whose symbol the
        strategy has not been seen to signal otherwise since, oldest first, each
        with "id", "symbol", "side", "quantity", "order_id", "handed_at" and
        "done_at" (aware UTC)."""
        h = _handoffs.c
        q = select(h.id, h.symbol, h.side, h.quantity, h.order_id, h.handed_at, h.done_at).where(
            h.state == REFUSED, h.signal_ended_at.is_(None)).order_by(h.id)
        with self._read() as s:
            rows = s.execute(q).all()
        return [dict(r._mapping) for r in rows]

    def signal_ended(self, symbol: str, ended_at: Optional[datetime] = None) -> int:
        """The strategy signalled otherwise for ``symbol``: the refusals of its
        hand-overs no longer hold a later signal. Answers how many did."""
        h = _handoffs.c
        stmt = _handoffs.update().where(h.symbol == _symbol(symbol), h.state == REFUSED,
                                        h.signal_ended_at.is_(None)).values(signal_ended_at=_timestamp(ended_at))
        with self._lock, self._writer.begin() as c:
            return int(c.execute(stmt).rowcount or 0)

    def open_handoffs(self) -> list[dict]:
        """The hand-overs not yet settled, oldest first, each with "id", "symbol",
        "side", "quantity", "order_id", "handed_at" (aware UTC), "placed" (false
        while the sending of its order has not been seen to end) and "state"
        ("handing", "placed", or None for one an earlier build recorded)."""
        h = _handoffs.c
        q = select(h.id, h.symbol, h.side, h.quantity, h.order_id, h.handed_at, h.state).where(
            h.done_at.is_(None)).order_by(h.id)
        with self._read() as s:
            rows = s.execute(q).all()
        return [{"id": r.id, "symbol": r.symbol, "side": r.side, "quantity": r.quantity, "order_id": r.order_id,
                 "handed_at": r.handed_at, "placed": r.state != HANDING, "state": r.state} for r in rows]

    def settle_handoffs(self, ids: Iterable[int], done_at: Optional[datetime] = None) -> int:
        """Mark the open hand-overs ``ids`` done (their execution is in the books,
        or their order is gone); answers how many were open."""
        wanted = [int(i) for i in ids]
        if not wanted:
            return 0
        h = _handoffs.c
        stmt = _handoffs.update().where(h.id.in_(wanted), h.done_at.is_(None)).values(done_at=_timestamp(done_at))
        with self._lock, self._writer.begin() as c:
            return int(c.execute(stmt).rowcount or 0)

    def calculate_affordable_quantity(self, price: float, fees_per_share: float = 0.0,
                                      fees_pct_notional: float = 0.0, slippage_bps: float = 0.0,
                                      available_cash: Optional[float] = None) -> int:
        """Largest whole quantity whose cost fits the cash.

        The fill price is ``price * (1 + slippage_bps / 10000)``; the cost of ``n``
        shares is ``n * fill + n * fees_per_share + |n * fill| * fees_pct_notional``.
        ``available_cash`` defaults to the ledger's cash. 0 when nothing fits.
        """
        px = _number("price", price)
        per_share = _number("fees_per_share", fees_per_share)
        pct = _number("fees_pct_notional", fees_pct_notional)
        slip = _number("slippage_bps", slippage_bps)
        if available_cash is None:
            with self._snapshot() as run:
                cash = run("account").fetchone()[0]
        else:
            cash = _number("available_cash", available_cash)
        if not all(math.isfinite(v) for v in (px, per_share, pct, slip, cash)):
            return 0
        fill = px * (1.0 + slip / 10_000.0)
        unit = fill + per_share + abs(fill) * pct
        if fill <= 0 or unit <= 0 or cash <= 0:
            return 0
        n = int(math.floor(cash / unit))

        def cost(k: int) -> float:
            notional = k * fill
            return notional + k * per_share + abs(notional) * pct

        while n > 0 and cost(n) > cash:
            n -= 1
        return max(n, 0)

    def get_trades(self, limit: Optional[int] = 100) -> list[dict]:
        """Up to ``limit`` trades, newest first, each as a dict with "id", "ts"
        (ISO 8601 with the UTC offset), "symbol", "side", "quantity", "price",
        "cost", "fees", "slippage_bps" and "pnl_realized". ``None``: all."""
        n = _limit(limit, None)
        if not self._fast:
            q = _SELECT_TRADES if n is None else _SELECT_TRADES.limit(n)
            with self._read() as s:
                rows = s.execute(q).all()
            return [_trade_dict(r) for r in rows]
        with self._lock:
            kept = self._trades_kept
            if kept is not None and (kept[1] or (n is not None and n <= len(kept[2]))) \
                    and kept[0] == self._version():
                return _copies(kept[2] if n is None or n >= len(kept[2]) else kept[2][:n])
            with self._driver_transaction("BEGIN") as run:
                version = self._version()
                rows = run("trades", {"limit": -1 if n is None else n}).fetchall()
            unstamp = self._unstamp
            trades = [{"id": r[0], "ts": unstamp(r[1]).isoformat(), "symbol": r[2], "side": r[3], "quantity": r[4],
                       "price": r[5], "cost": r[6], "fees": r[7], "slippage_bps": r[8], "pnl_realized": r[9]}
                      for r in rows]
            if version is not None:
                self._trades_kept = _kept_trades(version, n is None or len(trades) < n, trades)
            return _copies(trades)

    # -- cash ------------------------------------------------------------------

    def apply_cash_adjustment(self, delta: float) -> float:
        """Add a signed amount to cash; returns the new cash."""
        d = _finite("delta", delta)
        with self._write() as run:
            cash, realized, _ = run("account").fetchone()
            cash += d
            run("update_account", {"cash": cash, "realized_pnl": realized,
                                   "last_updated": self._stamp(datetime.now(timezone.utc))})
        return cash

    def overwrite_cash(self, amount: float) -> float:
        """Set cash to ``amount``; returns it."""
        a = _finite("amount", amount)
        with self._write() as run:
            run("update_account", {"cash": a, "realized_pnl": run("account").fetchone()[1],
                                   "last_updated": self._stamp(datetime.now(timezone.utc))})
        return a

    # -- valuation -------------------------------------------------------------

    def revalue_and_snapshot(self, ts: Any, prices: Mapping[str, Any]) -> PortfolioSummary:
        """Mark held positions at ``prices`` (symbol -> price) as of ``ts`` and
        record one equity point. Prices that are not positive finite numbers and
        symbols not held are ignored. Returns the summary after the marks."""
        when = _timestamp(ts)
        if not isinstance(prices, Mapping):
            raise TypeError(f"prices must be a mapping of symbol to price, not {type(prices).__name__}")
        marks = _marks(prices)
        with self._lock:
            with self._write(keeps_copies=True) as run:
                version, cash, realized, _, rows = self._books(run)
                stamp = self._stamp(when)
                updates = [{"b_symbol": r[0], "last_price": marks[r[0]], "marked_at": stamp}
                           for r in rows if r[0] in marks]
                if updates:
                    run.many("mark_position", updates)
                run("touch_account", {"last_updated": stamp})
                summary = _summarise(cash, realized, when, rows, marks)
                run("insert_point", {"ts": stamp, "equity": summary.equity, "cash": summary.cash,
                                     "positions_value": summary.equity - summary.cash,
                                     "unrealized_pnl": summary.unrealized_pnl,
                                     "realized_pnl": summary.realized_pnl})
                self._inserts_since_prune += 1
                if self._inserts_since_prune >= _PRUNE_EVERY:
                    self._inserts_since_prune = 0
                    cutoff = run("last_kept_point", {"keep": MAX_EQUITY_POINTS}).fetchone()
                    if cutoff is not None:
                        run("drop_points", {"cutoff": cutoff[0]})
            if version is not None and updates:  # committed: the copy takes the new marks
                self._kept = (version, cash, realized, stamp,
                              [(sym, qty, avg, marks.get(sym, last)) for sym, qty, avg, last in rows])
            elif version is not None:
                self._kept = (version, cash, realized, stamp, rows)
        return summary

    def get_equity_curve(self, limit: Optional[int] = 500) -> list[dict]:
        """The last ``limit`` equity points, oldest first, each with "timestamp"
        (ISO 8601), "equity", "cash", "positions_value", "unrealized_pnl" and
        "realized_pnl". ``None``: all."""
        n = _limit(limit, None)
        q = _SELECT_POINTS if n is None else _SELECT_POINTS.limit(n)
        with self._read() as s:
            rows = s.execute(q).all()
        return [_point_dict(r) for r in reversed(rows)]

    def _trade_stats(self, since: datetime) -> tuple[int, int, float]:
        """(trades with a realised gain, with a realised loss, notional traded since ``since``)."""
        t = Trade.__table__.c
        q = select(func.count().filter(t.pnl_realized > 0), func.count().filter(t.pnl_realized < 0),
                   func.coalesce(func.sum(t.cost).filter(t.ts >= bindparam("since", type_=_UTCDateTime)), 0.0))
        with self._read() as s:
            wins, losses, notional = s.execute(q, {"since": since}).one()
        return int(wins), int(losses), float(notional)

    def _daily_equity(self, limit: int = 252, zone: Any = None) -> list[tuple[date, float]]:
        """Last equity point of each exchange day, oldest first (at most ``limit`` days)."""
        zone = zone or _exchange_zone()
        offset = datetime.now(zone).utcoffset() or timedelta(0)
        shift = f"{int(offset.total_seconds() // 60):+d} minutes"
        day = func.date(EquityPoint.ts, shift)
        last_ids = (select(func.max(EquityPoint.id)).group_by(day)
                    .order_by(day.desc()).limit(limit)).scalar_subquery()
        q = select(EquityPoint).where(EquityPoint.id.in_(last_ids)).order_by(EquityPoint.id)
        with self._read() as s:
            return [(p.ts.astimezone(zone).date(), p.equity) for p in s.scalars(q)]


class LedgerReader:
    """Read-only view of a bot's ledger file while another object or process books
    into it (the dashboard's latest fills, a run's closing summary).

    It never creates the file, its tables or the account row: while the file or
    its tables are missing it reads as an empty ledger (no trades, no summary).
    Each read is one short transaction on a fresh connection, so a writer is
    never held up and every read sees the books as last committed.
    """

    def __init__(self, path: Any) -> None:
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"path must be a file path, not {type(path).__name__}")
        self.path = Path(path).resolve()
        # mode=rw opens an existing file only; a missing one is an error, never a new ledger.
        uri = f"file:{quote(str(self.path))}?mode=rw"
        self.engine: Engine = create_engine(
            "sqlite://", poolclass=NullPool,
            creator=lambda: sqlite3.connect(uri, uri=True, timeout=5.0, check_same_thread=False,
                                            isolation_level=None))

    def __repr__(self) -> str:
        return f"LedgerReader({str(self.path)!r})"

    def _rows(self, *statements: Any) -> Optional[list]:
        """The rows of each statement, read in one transaction (one view of the
        books), or None while the ledger cannot be read."""
        if not self.path.is_file():
            return None
        try:
            with self.engine.connect() as c:
                # The driver begins no transaction for reads by itself: this one
                # holds one snapshot for every statement (ended when the
                # connection closes).
                c.exec_driver_sql("BEGIN")
                return [c.execute(statement).all() for statement in statements]
        except DBAPIError as exc:  # missing tables, a file being created, a damaged file
            logging.getLogger(__name__).debug("Ledger %s not readable: %s", self.path, exc)
            return None

    def trades(self, limit: Optional[int] = 100) -> list[dict]:
        """Up to ``limit`` trades, newest first, shaped as `PortfolioService.get_trades`
        gives them; ``None``: all."""
        n = _limit(limit, None)
        read = self._rows(_SELECT_TRADES if n is None else _SELECT_TRADES.limit(n))
        return [_trade_dict(r) for r in read[0]] if read else []

    def summary(self, prices: Optional[Mapping[str, Any]] = None) -> Optional[tuple[float, PortfolioSummary]]:
        """(initial cash, summary of the books), or None while the ledger holds no
        account. Positions are marked at ``prices`` where given (positive, finite),
        as `PortfolioService.get_summary` marks them, else at their last marks."""
        marks = _marks(prices)
        read = self._rows(_SELECT_BOOKS_ACCOUNT, _SELECT_POSITIONS)
        if not read or not read[0]:
            return None
        (initial, cash, realized, updated), positions = read[0][0], read[1]
        return float(initial), _summarise(cash, realized, updated, positions, marks)

    def close(self) -> None:
        self.engine.dispose()


# --------------------------------------------------------------------------- accounting


def _apply_buy(held: int, avg: float, qty: int, px: float, fee: float) -> tuple[float, int, float]:
    """(realised P&L, new quantity, new average cost) of a BUY."""
    if held >= 0:
        new_qty = held + qty
        return 0.0, new_qty, (held * avg + qty * px + fee) / new_qty
    cover = min(qty, -held)
    cover_fee = fee * cover / qty
    realized = (avg - px) * cover - cover_fee
    rest = qty - cover
    if rest == 0:
        return realized, held + qty, avg
    return realized, rest, (rest * px + (fee - cover_fee)) / rest


def _apply_sell(held: int, avg: float, qty: int, px: float, fee: float) -> tuple[float, int, float]:
    """(realised P&L, new quantity, new average cost) of a SELL."""
    if held <= 0:
        new_qty = held - qty
        # A short's basis is its net sale price per share.
        return 0.0, new_qty, ((-held) * avg + qty * px - fee) / (-new_qty)
    close = min(qty, held)
    close_fee = fee * close / qty
    realized = (px - avg) * close - close_fee
    rest = qty - close
    if rest == 0:
        return realized, held - qty, avg
    return realized, -rest, (rest * px - (fee - close_fee)) / rest


def _marks(prices: Optional[Mapping[str, Any]]) -> dict[str, float]:
    """The usable marks of ``prices`` (a mapping or None) by upper-case symbol."""
    if prices is not None and not isinstance(prices, Mapping):
        raise TypeError(f"prices must be a mapping of symbol to price, not {type(prices).__name__}")
    given: dict[str, float] = {}
    if prices:
        for sym, px in prices.items():
            if isinstance(sym, str):
                if type(px) is not float or not 0.0 < px < math.inf:
                    px = _mark(px)
                    if px is None:
                        continue
                given[sym.strip().upper()] = px
    return given


def _summarise(cash: float, realized: float, last_updated: Optional[datetime],
               rows: Iterable[tuple], given: Mapping[str, float]) -> PortfolioSummary:
    """The summary of the books from the account's values, the position rows
    (symbol, quantity, average cost, last mark) and usable marks by symbol."""
    positions = []
    value = 0.0
    unrealized = 0.0
    for symbol, quantity, avg_cost, last_price in rows:
        if not quantity:
            continue
        mark = given.get(symbol) or _mark(last_price) or float(avg_cost)
        mv = quantity * mark
        upnl = (mark - avg_cost) * quantity
        value += mv
        unrealized += upnl
        positions.append({
            "symbol": symbol,
            "qty": int(quantity),
            "avg_cost": float(avg_cost),
            "market_price": mark,
            "market_value": mv,
            "unrealized_pnl": upnl,
        })
    return PortfolioSummary(cash=float(cash), equity=float(cash) + value, unrealized_pnl=unrealized,
                            realized_pnl=float(realized), positions=positions, last_updated=last_updated)


def _open_engine(db_url: str) -> Engine:
    url = make_url(db_url)
    kwargs: dict[str, Any] = {}
    sqlite = url.get_backend_name() == "sqlite"
    memory = sqlite and url.database in (None, "", ":memory:")
    if sqlite:
        kwargs["connect_args"] = {"check_same_thread": False, "timeout": 30.0}
        if memory:
            # One shared connection, so every thread sees the same in-memory books.
            kwargs["poolclass"] = StaticPool
    engine = create_engine(url, **kwargs)
    if sqlite:
        @event.listens_for(engine, "connect")
        def _on_connect(dbapi_conn, _record):
            # Transactions are begun explicitly below (pysqlite's own handling
            # would defer BEGIN past the first read).
            dbapi_conn.isolation_level = None
            cur = dbapi_conn.cursor()
            if not memory:
                cur.execute("PRAGMA journal_mode=WAL")
                cur.execute("PRAGMA synchronous=NORMAL")
            cur.execute("PRAGMA foreign_keys=ON")
            cur.close()

        @event.listens_for(engine, "begin")
        def _on_begin(conn):
            immediate = conn.get_execution_options().get("talvex_immediate")
            conn.exec_driver_sql("BEGIN IMMEDIATE" if immediate else "BEGIN")

    return engine


def stored_books(db_url: str) -> Optional[tuple[int, PortfolioSummary]]:
    """The books a SQLite ledger file already holds, read without opening a service.

    Answers (number of trades booked, summary with positions marked at their last
    revaluation), or None when ``db_url`` names no existing file or the file holds
    no ledger. Nothing is created or changed: the engine asks this before it
    decides whether a saved paper account may be applied to the ledger.
    """
    if not isinstance(db_url, str):
        raise TypeError(f"db_url must be text, not {type(db_url).__name__}")
    url = make_url(db_url)
    if url.get_backend_name() != "sqlite" or url.database in (None, "", ":memory:"):
        return None
    path = os.path.abspath(url.database)
    if not os.path.isfile(path):
        return None
    reader = LedgerReader(path)
    try:
        read = reader._rows(_SELECT_ACCOUNT, select(func.count()).select_from(Trade.__table__), _SELECT_POSITIONS)
    finally:
        reader.close()
    if not read or not read[0]:  # no ledger tables, not a database, or no account yet
        return None
    (cash, realized, _), count, rows = read[0][0], read[1][0][0], read[2]
    return int(count), _summarise(cash, realized, None, rows, {})
