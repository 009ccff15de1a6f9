"""Order enumerations (minimal host layer); their values are what stores keep.

A full host adds the order kinds and states of its broker connections; this one
holds the members the paper engine and the local store use.
"""

from enum import Enum


class OrderStatus(str, Enum):
    PENDING = "PENDING"
    QUEUED = "QUEUED"
    SUBMITTED = "SUBMITTED"
    PARTIALLY_FILLED = "PARTIALLY_FILLED"
    FILLED = "FILLED"
    CANCELLED = "CANCELLED"
    REJECTED = "REJECTED"
    FAILED = "FAILED"


class OrderSide(str, Enum):
    BUY = "BUY"
    SELL = "SELL"


class OrderType(str, Enum):
    MARKET = "MARKET"
    LIMIT = "LIMIT"


class TimeInForce(str, Enum):
    DAY = "DAY"
    GTC = "GTC"
    IOC = "IOC"
    FOK = "FOK"


__all__ = ["OrderStatus", "OrderSide", "OrderType", "TimeInForce"]
