"""Exceptions of the data services (minimal host layer)."""


class DataProviderError(Exception):
    """A market-data source failed: a file, its content or a library call."""


class SymbolNotFoundError(DataProviderError):
    """The data source does not know the requested symbol."""


__all__ = ["DataProviderError", "SymbolNotFoundError"]
