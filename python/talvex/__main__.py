"""``python -m talvex``: print the PSX market status for the current moment."""

from talvex.utils.bourseclock import PSXMarketHours


def main() -> int:
    now = PSXMarketHours._to_pkt(None)
    status = PSXMarketHours.get_trading_status(now)
    nxt = PSXMarketHours.get_next_market_open(now)
    print(f"PSX at {now:%Y-%m-%d %H:%M:%S %Z}: {status}")
    print(f"Next opening: {nxt:%A %Y-%m-%d %H:%M %Z}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
