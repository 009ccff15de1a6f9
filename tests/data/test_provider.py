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
    assert BaseDataProvider.get_history(full, symbol="X", start=1, end=2) is None
    with pytest.raises(TypeError) as e:
        BaseDataProvider.get_history(full, "X", start_date=1)
    assert str(e.value) == "BaseDataProvider.get_history() got an unexpected keyword argument 'start_date'"


def test_contract_is_documented():
    assert "last_price" in BaseDataProvider.__doc__ and "DataProviderError" in BaseDataProvider.__doc__
