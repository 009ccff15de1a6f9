import abc

import pytest

from talvex.data.provider import BaseDataProvider


def test_base_is_abstract():
    assert isinstance(BaseDataProvider, abc.ABCMeta)
    assert BaseDataProvider.__abstractmethods__ == frozenset({"get_quote", "get_history"})
    with pytest.raises(TypeError, match="abstract"):
        BaseDataProvider()


def test_subclass_needs_both_operations():
    class OnlyQuote(BaseDataProvider):
        def get_quote(self, symbol):
            return {}

    with pytest.raises(TypeError, match="get_history"):
        OnlyQuote()

    class Full(OnlyQuote):
        def get_history(self, symbol, start=None, end=None):
            return super().get_history(symbol, start=start, end=end)

    full = Full()
    assert full.get_history("OGDC") is None
    assert BaseDataProvider.get_quote(full, "OGDC") is None
    with pytest.raises(TypeError, match="Argument 'symbol' has incorrect type \\(expected str, got int\\)"):
        full.get_history(5)


def test_contract_is_documented():
    assert "last_price" in BaseDataProvider.__doc__ and "DataProviderError" in BaseDataProvider.__doc__
