"""Exceptions of the data services (minimal host layer).

A full host carries its own error hierarchy; the engine relies only on these two
names and on ``SymbolNotFoundError`` being a ``DataProviderError``.
"""


class DataProviderError(Exception):
    """A market-data source failed: a file, its content or a library call."""


class SymbolNotFoundError(DataProviderError):
    """The data source does not know the requested symbol."""


__all__ = ["DataProviderError", "SymbolNotFoundError"]
