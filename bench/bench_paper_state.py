"""Paper account saves/loads and session registry reads against plain-Python peers.

Peers: the same JSON written with json + tempfile + fsync + os.replace (atomic,
like talvex, with and without the directory fsync talvex does), a plain open("w") rewrite (not crash-safe), and a plain-Python
registry reader. Run: python bench/bench_paper_state.py
"""

import json
import os
import tempfile
import time
from datetime import datetime, timedelta, timezone

from talvex.trader_core.execution import daybook, mockledger
from talvex.trader_core.execution.mockledger import PaperAccountManager
from talvex.trader_core.execution.daybook import SessionManager, TradingSession

PKT = timezone(timedelta(hours=5))
mockledger.now_tz = lambda: datetime.now(PKT)
POSITIONS = {f"SYM{i}": {"qty": float(i), "avg_cost": 100.0 + i} for i in range(50)}


def best(fn, n, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        times.append((time.perf_counter() - t) / n)
    return min(times)


def account_doc(path_dir):
    return {"user_id": "u", "bot_id": "b", "cash": 1.0, "positions": POSITIONS, "equity": 2.0,
            "last_update": datetime.now(PKT).isoformat(), "account_id": None, "initial_capital": 1e6}


def py_atomic_save(path, durable=False):
    text = json.dumps(account_doc(None), indent=2)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".tmp")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    if durable:  # make the rename itself survive a crash, as talvex does
        dfd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(dfd)
        os.close(dfd)


def py_plain_save(path):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(account_doc(None), f, indent=2)


def py_load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def py_all_sessions(path):
    seen, out = set(), []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            try:
                s = TradingSession.from_dict(json.loads(line))
            except (json.JSONDecodeError, KeyError, TypeError):
                continue
            if s.session_id in seen:
                out = [x for x in out if x.session_id != s.session_id]
            out.append(s)
            seen.add(s.session_id)
    return sorted(out, key=lambda s: s.start_time, reverse=True)


def main():
    with tempfile.TemporaryDirectory() as root:
        m = PaperAccountManager("u", "b", data_dir=root)
        peer = os.path.join(root, "peer.json")
        py_atomic_save(peer)
        n = 200
        t_save = best(lambda: m.save_account(1.0, POSITIONS, 2.0, initial_capital=1e6), n)
        t_py_atomic = best(lambda: py_atomic_save(peer), n)
        t_py_durable = best(lambda: py_atomic_save(peer, durable=True), n)
        t_py_plain = best(lambda: py_plain_save(peer), n)
        print(f"save_account (50 positions)   talvex {t_save * 1e6:7.1f} us")
        for label, t in (("python atomic + dir fsync", t_py_durable), ("python atomic, no dir fsync", t_py_atomic),
                         ("python plain rewrite (unsafe)", t_py_plain)):
            print(f"    {label:30s} {t * 1e6:7.1f} us  (peer/talvex x{t / t_save:.2f})")
        t_load = best(m.load_account, 2000)
        t_py_load = best(lambda: py_load(peer), 2000)
        print(f"load_account                 talvex {t_load * 1e6:8.1f} us  python json.load {t_py_load * 1e6:8.1f} us"
              f" (x{t_py_load / t_load:.2f}, talvex also builds the record)")

        sm = SessionManager("bot", root)
        t0 = datetime(2026, 1, 1, tzinfo=timezone.utc)
        lines = []
        for i in range(2000):
            s = TradingSession(f"2026_{i:06d}", "bot", t0 + timedelta(minutes=i), None, "paper-live", 1e6,
                               ["A", "B"], {"cycle_minutes": 5})
            lines.append(json.dumps(s.to_dict()))
            s.end_time = s.start_time + timedelta(hours=1)
            lines.append(json.dumps(s.to_dict()))
        with open(sm.sessions_file, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        assert sm.get_all_sessions() == py_all_sessions(sm.sessions_file)
        t_all = best(sm.get_all_sessions, 3)
        t_py_all = best(lambda: py_all_sessions(sm.sessions_file), 3)
        print(f"get_all_sessions (4000 lines) talvex {t_all * 1e3:7.1f} ms  python {t_py_all * 1e3:7.1f} ms"
              f" (x{t_py_all / t_all:.2f})")


if __name__ == "__main__":
    main()
