"""Engine strategy interface (minimal host layer).

`BaseStrategy` is the base of every engine strategy: the built-in strategies of
``momentum``/``snapback``/``probeset`` and the SDK's ``StrategyAdapter`` derive
from it.  The engine reaches a strategy only by attribute name:

* ``generate_signal(symbol, frame)`` once per symbol and batch cycle, answering
  "BUY", "SELL" or "HOLD";
* on each bar close, ``on_data(data)`` when the strategy has it, then
  ``get_orders()`` and, after a non-empty list was handled, ``clear_orders()``.

On the bar-close road the base turns the newest mark of each symbol's bar
history into an order, long only: a "BUY" mark opens a position when none of
that symbol is held, a "SELL" mark closes exactly the quantity held. What is
held is read from the portfolio service the engine hands over
(``set_portfolio_service``) at each bar, so a partial fill, a refused order or
a position restored from an earlier run is seen as it is; without a service
the base counts the orders it queued itself. The order size is
``order_notional`` (PKR, 100,000 unless set on the class or the instance)
divided by the last close, rounded down, at least one share.

This is the minimal host layer: it holds only what those call sites rely on.
A full host would add order helpers, per-symbol state and lifecycle hooks.
Subclasses never run this initialiser (records with generated initialisers,
adapters with their own), so every operation here works on an instance whose
``__init__`` never ran: state is looked up in the instance ``__dict__`` with a
default, and neither ``symbols`` nor ``name``, which the engine tests for by
presence, is declared at class level.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional

__all__ = ["BaseStrategy"]


class BaseStrategy:
    """Base class of engine strategies.

    Subclasses supply ``generate_signals(historical_data)``, returning a copy of
    the frame with an integer ``signal`` column (1 buy, -1 sell, 0 nothing), and
    usually ``min_history_bars``.  The default ``generate_signal`` reads the mark
    of the frame's last row from it.
    """

    def __init__(self, name: Optional[str] = None) -> None:
        if name is not None:
            self.name = name

    def generate_signals(self, historical_data):
        """Return a copy of ``historical_data`` with an integer ``signal`` column."""
        raise NotImplementedError(
            f"{type(self).__name__} does not implement generate_signals"
        )

    def generate_signal(self, symbol: str, frame) -> str:
        """Answer "BUY", "SELL" or "HOLD" for ``symbol`` from the last row's mark.

        ``frame`` is the symbol's history (oldest first); it goes through
        ``generate_signals`` and the ``signal`` of the last row decides: 1 is
        "BUY", -1 is "SELL", anything else (0, missing, an empty frame or a result
        without a ``signal`` column) is "HOLD".
        """
        if frame is None or len(frame) == 0:
            return "HOLD"
        signals = self.generate_signals(frame)
        if signals is None or len(signals) == 0 or "signal" not in signals.columns:
            return "HOLD"
        last = signals["signal"].iloc[-1]
        try:
            value = float(last)
        except (TypeError, ValueError):
            return "HOLD"
        if math.isnan(value):
            return "HOLD"
        if value == 1:
            return "BUY"
        if value == -1:
            return "SELL"
        return "HOLD"

    #: Value in PKR of one bar-close order (see ``on_data``).
    order_notional = 100_000.0

    def set_portfolio_service(self, portfolio_service) -> None:
        """Read held quantities from ``portfolio_service`` (the ledger the orders
        are filled against; anything with ``get_summary()``), or None to count
        queued orders instead."""
        self.portfolio_service = portfolio_service

    def on_data(self, data) -> None:
        """Queue orders from each symbol's newest mark (the bar-close road).

        ``data`` maps a symbol to its bar history (oldest first, with a
        ``close`` column). ``generate_signal`` decides: "BUY" queues a buy of
        ``order_notional / close`` shares (rounded down, at least one) when
        nothing of the symbol is held; "SELL" queues the sale of exactly the
        quantity held. With a portfolio service the holding is the ledger's at
        this bar; without one it is what this strategy's earlier orders would
        have bought. Marks that would add to or short a position are ignored,
        so repeated marks never pile up orders.
        """
        orders = self.__dict__.setdefault("_orders", [])
        service = getattr(self, "portfolio_service", None)
        queued = self.__dict__.setdefault("_bar_positions", {})
        ledger = None
        for symbol, frame in data.items():
            signal = self.generate_signal(symbol, frame)
            if signal not in ("BUY", "SELL"):
                continue
            key = str(symbol).upper()
            if service is not None and ledger is None:
                ledger = _held_quantities(service)
            held = ledger.get(key, 0) if ledger is not None else queued.get(key, 0)
            if signal == "BUY" and not held:
                close = _last_close(frame)
                if close is None:
                    continue
                quantity = max(1, int(float(self.order_notional) // close))
                orders.append({"symbol": key, "side": "BUY", "quantity": quantity})
                if ledger is None:
                    queued[key] = quantity
            elif signal == "SELL" and held > 0:
                orders.append({"symbol": key, "side": "SELL", "quantity": held})
                if ledger is None:
                    queued.pop(key, None)

    def get_orders(self) -> List[Dict[str, Any]]:
        """Orders queued since the last ``clear_orders`` (a new list; none by default)."""
        orders = self.__dict__.get("_orders")
        return list(orders) if orders else []

    def clear_orders(self) -> None:
        """Drop the queued orders."""
        orders = self.__dict__.get("_orders")
        if orders:
            orders.clear()

    def get_name(self) -> str:
        """Display name: the ``name`` attribute when it is text, else the class name."""
        name = getattr(self, "name", None)
        return name if isinstance(name, str) else type(self).__name__


def _last_close(frame) -> Optional[float]:
    """The frame's last close (or price) as a positive finite number, else None."""
    for column in ("close", "price"):
        if frame is not None and column in getattr(frame, "columns", ()) and len(frame):
            try:
                value = float(frame[column].iloc[-1])
            except (TypeError, ValueError):
                return None
            return value if math.isfinite(value) and value > 0 else None
    return None


def _held_quantities(service) -> Dict[str, int]:
    """Symbol (upper case) -> quantity held, from the service's summary."""
    held: Dict[str, int] = {}
    for position in getattr(service.get_summary(), "positions", None) or ():
        symbol = position.get("symbol")
        if isinstance(symbol, str):
            held[symbol.upper()] = int(position.get("qty") or 0)
    return held
