import datetime as dt
import math
import pathlib

import pytest

from talvex.data import sheetfeed
from talvex.data.sheetfeed import CSVColumnMapping, CSVDataProvider
from talvex.utils.exceptions import DataProviderError

UTC = dt.timezone.utc


@pytest.fixture
def write(tmp_path):
    def write(text, name="h.csv"):
        p = tmp_path / name
        p.write_text(text, encoding="utf-8")
        return p

    return write


def mapping_of(write, header, first_row="2024-01-02,1,2,3,4,5,6,7"):
    n = len(header.split(","))
    row = ",".join(first_row.split(",")[:n])
    return CSVDataProvider(write(f"{header}\n{row}\n")).column_mapping


def test_exports_and_mapping_checks():
    assert sheetfeed.__all__ == ["CSVDataProvider", "CSVColumnMapping"]
    m = CSVColumnMapping("t", close="c")
    assert m == CSVColumnMapping(timestamp="t", close="c") and "close='c'" in repr(m)
    with pytest.raises(ValueError, match="^timestamp column is required$"):
        CSVColumnMapping("", close="c")
    with pytest.raises(ValueError, match=r"^At least one price column \(price, open, high, low, or close\) is required$"):
        CSVColumnMapping("t", price="", volume="v", symbol="s")


@pytest.mark.parametrize(
    "header, expected",
    [
        ("Date,Open,High,Low,Close,Volume",
         dict(timestamp="Date", open="Open", high="High", low="Low", close="Close", volume="Volume", price="Close")),
        ("Date,Units,Close", dict(timestamp="Units", close="Close", price="Close")),
        ("Date,Timestamp,c", dict(timestamp="Timestamp", close="c", price="c")),
        ("Time, Close ,Sym", dict(timestamp="Time", close=" Close ", price=" Close ", symbol="Sym")),
        ("date,Price,Last,v", dict(timestamp="date", price="Last", volume="v")),
        ("Date,Price,Close", dict(timestamp="Date", price="Price", close="Close")),
        ("Date,Volume,Open", dict(timestamp="Date", price="Volume", volume="Volume", open="Open")),
        ("Date,Ticker,Stock,Amount", dict(timestamp="Date", symbol="Stock", price="Stock")),
        ("DATE,close,CLOSE", dict(timestamp="DATE", close="CLOSE", price="CLOSE")),
    ],
)
def test_header_detection(write, header, expected):
    full = dict(price=None, open=None, high=None, low=None, close=None, volume=None, symbol=None)
    full.update(expected)
    assert mapping_of(write, header) == CSVColumnMapping(**full)


def test_numeric_fallback_finds_nothing_but_open_is_kept(write):
    p = CSVDataProvider(write("Date,Open\n2024-01-02,abc\n2024-01-03,7\n"))
    assert (p.column_mapping.open, p.column_mapping.price) == ("Open", None)
    rows = p.get_historical("X")
    assert [(r["open"], r["high"], r["low"], r["close"]) for r in rows] == [(7.0, 7.0, 7.0, 7.0)]


@pytest.mark.parametrize(
    "text, message",
    [
        ("Date,Name\n2024-01-02,abc\n",
         "Could not auto-detect price column. Found columns: ['Date', 'Name']. Please specify column_mapping manually."),
        # header-only file and a short first row: no value to convert, same error
        ("Date,Name\n",
         "Could not auto-detect price column. Found columns: ['Date', 'Name']. Please specify column_mapping manually."),
        ("Date,Name,Other\n2024-01-02\n",
         "Could not auto-detect price column. Found columns: ['Date', 'Name', 'Other']. Please specify column_mapping manually."),
        ("Name,Value\nx,1\n",
         "Could not auto-detect timestamp column. Found columns: ['Name', 'Value']. Please specify column_mapping manually."),
    ],
)
def test_detection_failures(write, text, message):
    with pytest.raises(DataProviderError) as e:
        CSVDataProvider(write(text))
    assert str(e.value) == message


def test_short_first_row_skips_missing_fields(write):
    assert mapping_of(write, "Date,Name,Amount", "2024-01-02,abc,5").price == "Amount"
    p = CSVDataProvider(write("Date,Name,Open\n2024-01-02,x\n"))
    assert (p.column_mapping.price, p.column_mapping.open) == (None, "Open")


def test_file_errors(write, tmp_path):
    with pytest.raises(DataProviderError) as e:
        CSVDataProvider(str(tmp_path / "missing.csv"))
    assert str(e.value) == f"CSV file not found: {tmp_path / 'missing.csv'}"
    odd = str(tmp_path / "a\udcff.csv")  # a file-name byte that is not UTF-8
    with pytest.raises(DataProviderError) as e:
        CSVDataProvider(odd)
    assert str(e.value) == f"CSV file not found: {odd}"
    with pytest.raises(DataProviderError) as e:
        CSVDataProvider(write("", "empty.csv"))
    assert str(e.value) == "Failed to read CSV header: " and isinstance(e.value.__cause__, StopIteration)
    with pytest.raises(DataProviderError, match="^Failed to read CSV header: ") as e:
        CSVDataProvider(tmp_path)
    assert isinstance(e.value.__cause__, OSError)
    (tmp_path / "latin.csv").write_bytes(b"Date,Pr\xe9ce,Close\n")
    with pytest.raises(DataProviderError, match="^Failed to read CSV header: ") as e:
        CSVDataProvider(tmp_path / "latin.csv")
    assert isinstance(e.value.__cause__, UnicodeDecodeError)
    assert CSVDataProvider(tmp_path / "latin.csv", encoding="latin-1").column_mapping.timestamp == "Date"


def test_read_failures(write):
    m = CSVColumnMapping("Date", close="Close")
    p = CSVDataProvider(write("Date,Close\n", "header.csv"), column_mapping=m)
    with pytest.raises(DataProviderError) as e:
        p.get_historical("X")
    assert str(e.value) == f"CSV file is empty: {p.csv_path}"
    p = CSVDataProvider(write("", "empty.csv"), column_mapping=m)
    with pytest.raises(DataProviderError, match="^Failed to read CSV file: ") as e:
        p.get_historical("X")
    assert e.value.__cause__ is not None


def test_argument_types(write):
    path = write("Date,Close\n2024-01-02,1\n")
    for kw, name in [(dict(symbol=1), "symbol"), (dict(delimiter=None), "delimiter"), (dict(encoding=b"u"), "encoding")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            CSVDataProvider("/does/not/exist.csv", **kw)
    p = CSVDataProvider(pathlib.Path(path), symbol="")
    assert isinstance(p.csv_path, pathlib.Path) and p.symbol is None
    with pytest.raises(TypeError, match="Argument 'symbol' has incorrect type"):
        p.get_historical(None)
    with pytest.raises(TypeError, match="Argument 'interval' has incorrect type"):
        p.get_historical("X", interval=1)
    assert p.get_historical("X", interval="5m") == p.get_historical("X")


SYMBOLS = "Date,Symbol,Close\n2024-01-02,  ogdc ,1\n2024-01-02,HBL,2\n2024-01-03,OGDC,3\n2024-01-04,,4\n"


def test_symbol_column_filter(write):
    p = CSVDataProvider(write(SYMBOLS))
    assert [r["close"] for r in p.get_historical("ogdc")] == [1.0, 3.0]
    assert [r["close"] for r in p.get_historical("HBL")] == [2.0]
    with pytest.raises(DataProviderError) as e:
        p.get_historical(" OGDC")
    assert str(e.value) == "No data found for symbol  OGDC in CSV"
    with pytest.raises(DataProviderError) as e:
        p.get_historical("\udcff")
    assert str(e.value) == "No data found for symbol \udcff in CSV"


def test_configured_symbol_without_symbol_column(write):
    path = write("Date,Close\n2024-01-02,1\n2024-01-03,2\n")
    p = CSVDataProvider(path, symbol="ogdc")
    assert p.symbol == "OGDC" and len(p.get_historical("OGDC")) == 2
    with pytest.raises(DataProviderError) as e:
        p.get_historical("HBL")
    assert str(e.value) == (
        "CSV file is configured for symbol OGDC, but HBL was requested. Either provide a CSV with symbol column, "
        "or use separate CSV files per symbol.")
    assert len(CSVDataProvider(path).get_historical("anything")) == 2


@pytest.mark.filterwarnings("ignore:.*mixed time zones:FutureWarning")
def test_time_zones_and_row_texts(write):
    rows = CSVDataProvider(write("ts,Close\n2024-01-02 09:30:00,1\n")).get_historical("X")
    assert rows == [{"datetime": "2024-01-02T09:30:00+00:00", "date": "2024-01-02",
                     "ts": "2024-01-02T09:30:00+00:00", "open": 1.0, "high": 1.0, "low": 1.0,
                     "close": 1.0, "volume": 0.0}]
    rows = CSVDataProvider(write("ts,Close\n2024-01-02 09:30:00.25+05:00,2\n2024-01-02 09:30:00.000000001+05:00,3\n",
                                 "frac.csv")).get_historical("X")
    assert [r["ts"] for r in rows] == ["2024-01-02T04:30:00.000000001+00:00", "2024-01-02T04:30:00.250000+00:00"]
    # mixed offsets in one column
    rows = CSVDataProvider(write("ts,Close\n2024-01-02 12:00+05:00,1\n2024-01-02 08:00+00:00,2\n", "mixed.csv")
                           ).get_historical("X")
    assert [(r["ts"], r["close"]) for r in rows] == [("2024-01-02T07:00:00+00:00", 1.0), ("2024-01-02T08:00:00+00:00", 2.0)]
    aware = CSVDataProvider(write("ts,Close\n2024-01-02T23:30:00-01:00,1\n", "aware.csv")).get_historical("X")
    assert (aware[0]["ts"], aware[0]["date"]) == ("2024-01-03T00:30:00+00:00", "2024-01-03")


def test_range_bounds_inclusive_and_compared_in_utc(write):
    p = CSVDataProvider(write("Date,Close\n2024-01-01 10:00,1\n2024-01-02 10:00,2\n2024-01-03 10:00,3\n"))
    assert [r["close"] for r in p.get_historical("X", start=dt.datetime(2024, 1, 2, 10))] == [2.0, 3.0]
    assert [r["close"] for r in p.get_historical("X", end=dt.datetime(2024, 1, 2, 10))] == [1.0, 2.0]
    # aware bound against times without zone: pandas refuses the comparison, and that error passes on
    pkt = dt.timezone(dt.timedelta(hours=5))
    for bounds in ({"start": dt.datetime(2024, 1, 2, 15, tzinfo=pkt)}, {"end": "2024-01-02T15:00+05:00"}):
        with pytest.raises(TypeError, match="^Invalid comparison between dtype=datetime64"):
            p.get_historical("X", **bounds)
    # naive bound against aware times: the bound is UTC
    q = CSVDataProvider(write("Date,Close\n2024-01-02T15:00:00+05:00,1\n2024-01-03T15:00:00+05:00,2\n", "z.csv"))
    assert [r["close"] for r in q.get_historical("X", end=dt.datetime(2024, 1, 2, 10))] == [1.0]
    with pytest.raises(DataProviderError) as e:
        p.get_historical("X", start=dt.datetime(2025, 1, 1, 9, 5))
    assert str(e.value) == "No data found in date range 2025-01-01 09:05:00 to None"


def test_dropped_rows_and_defaults(write):
    p = CSVDataProvider(write(
        "Date,Open,High,Low,Close,Volume\n"
        "2024-01-01,1,2,0.5,abc,10\n"      # non-numeric close: dropped
        "2024-01-02,,2,0.5,,10\n"          # empty close and open: NaN kept
        "not a date,1,1,1,1,1\n"           # unparseable time: dropped
        "2024-01-03,x,y,z,5,w\n"           # bad open/high/low/volume: defaults
    ))
    rows = p.get_historical("X")
    assert [r["date"] for r in rows] == ["2024-01-02", "2024-01-03"]
    assert math.isnan(rows[0]["close"]) and math.isnan(rows[0]["open"]) and rows[0]["high"] == 2.0
    assert (rows[1]["open"], rows[1]["high"], rows[1]["low"], rows[1]["volume"]) == (5.0, 5.0, 5.0, 0.0)


@pytest.mark.filterwarnings("ignore:Could not infer format:UserWarning")
def test_no_valid_times_and_missing_columns(write):
    path = write("Date,Close\nx,1\ny,2\n")
    with pytest.raises(DataProviderError, match="^No valid timestamps found in CSV after parsing$"):
        CSVDataProvider(path).get_historical("X")
    good = write("Date,Close\n2024-01-02,1\n", "good.csv")
    with pytest.raises(DataProviderError) as e:
        CSVDataProvider(good, CSVColumnMapping("When", close="Close")).get_historical("X")
    assert str(e.value) == "Timestamp column 'When' not found in CSV. Available columns: ['Date', 'Close']"
    assert CSVDataProvider(good, CSVColumnMapping("Date", close="Nope")).get_historical("X") == []
    with pytest.raises(DataProviderError, match="^No price column available$"):
        CSVDataProvider(good, CSVColumnMapping("Date", open="Nope")).get_historical("X")
    rows = CSVDataProvider(good, CSVColumnMapping("Date", high="Nope", low="Close")).get_historical("X")
    assert rows[0]["close"] == 1.0


def test_sort_order_is_stable_by_time(write):
    p = CSVDataProvider(write("Date,Close\n2024-01-03,3\n2024-01-01,1\n2024-01-02,2a\n2024-01-01,1.5\n"))
    assert [r["close"] for r in p.get_historical("X")] == [1.0, 1.5, 3.0]


def test_delimiter_and_numeric_symbol_column(write):
    p = CSVDataProvider(write("Date;Close;Symbol\n2024-01-02;1,5;7\n"), delimiter=";")
    assert p.column_mapping.symbol == "Symbol"
    with pytest.raises(AttributeError):
        p.get_historical("7")  # a column of numbers has no text to match
