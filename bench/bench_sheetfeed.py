"""CSVDataProvider.get_historical on a large CSV against the same rules written in Python over pandas.

The peer reads and parses exactly as the provider does (pandas.read_csv, to_datetime with
errors="coerce"), then applies the same per-row rules in Python: UTC conversion, float conversion
of each price cell with the fall-backs, the row dicts and the stable sort by time. Also prints the
provider's time relative to a bare pandas.read_csv of the file.

    python bench/bench_sheetfeed.py [rows]
"""

import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from talvex.data.sheetfeed import CSVDataProvider


def make_csv(path, rows):
    rng = np.random.default_rng(1)
    close = 100 + np.cumsum(rng.normal(0, 0.1, rows))
    times = pd.date_range("2020-01-01 09:30", periods=rows, freq="min")
    df = pd.DataFrame({
        "Date": times.strftime("%Y-%m-%d %H:%M:%S"),
        "Open": close.round(2), "High": (close + 0.05).round(2), "Low": (close - 0.05).round(2),
        "Close": close.round(2), "Volume": rng.integers(100, 100000, rows),
    })
    df.to_csv(path, index=False)


def python_get_historical(path, mapping, start=None, end=None):
    """The provider's rules, in Python over pandas."""
    df = pd.read_csv(path, delimiter=",", encoding="utf-8", parse_dates=False)
    df["_parsed_ts"] = pd.to_datetime(df[mapping["timestamp"]], errors="coerce")
    df = df.dropna(subset=["_parsed_ts"])
    ts = df["_parsed_ts"]
    ts = ts.dt.tz_localize("UTC") if ts.dt.tz is None else ts.dt.tz_convert("UTC")
    if start is not None:
        df = df[ts >= pd.Timestamp(start, tz="UTC")]
    if end is not None:
        df = df[ts <= pd.Timestamp(end, tz="UTC")]
    close_col = mapping["close"]

    def cells(name):
        return df[name].tolist() if name and name in df.columns else None

    closes, opens, highs, lows, vols = (cells(mapping[k]) for k in ("close", "open", "high", "low", "volume"))
    out = []
    for i, t in enumerate(ts.loc[df.index]):
        try:
            close = float(closes[i])
        except (TypeError, ValueError):
            continue
        vals = []
        for col, default in ((opens, close), (highs, close), (lows, close), (vols, 0.0)):
            v = default
            if col is not None:
                try:
                    v = float(col[i])
                except (TypeError, ValueError):
                    pass
            vals.append(v)
        iso = t.isoformat()
        out.append({"datetime": iso, "date": t.date().isoformat(), "ts": iso, "open": vals[0],
                    "high": vals[1], "low": vals[2], "close": close, "volume": vals[3]})
    assert close_col
    out.sort(key=lambda r: r["ts"])
    return out


def best(fn, rounds=3):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "history.csv")
        make_csv(path, rows)
        provider = CSVDataProvider(path)
        m = provider.column_mapping
        mapping = dict(timestamp=m.timestamp, close=m.close, open=m.open, high=m.high, low=m.low, volume=m.volume)

        t_read, _ = best(lambda: pd.read_csv(path, delimiter=",", encoding="utf-8", parse_dates=False))
        t_native, native = best(lambda: provider.get_historical("OGDC"))
        t_py, python = best(lambda: python_get_historical(path, mapping), rounds=1)
        assert native == python, "results differ"
        print(f"{rows} rows: get_historical {t_native:.3f}s   python over pandas {t_py:.3f}s   "
              f"ratio {t_py / t_native:.2f}x")
        print(f"bare pandas.read_csv {t_read:.3f}s   get_historical / read_csv = {t_native / t_read:.2f}")


if __name__ == "__main__":
    main()
