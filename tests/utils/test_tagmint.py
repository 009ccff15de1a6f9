import re
from datetime import datetime, timezone

from talvex.utils import tagmint


def test_order_id_is_uuid4_text():
    a, b = tagmint.generate_order_id(), tagmint.generate_order_id()
    assert a != b
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", a)


def test_timestamped_id_uses_utc_second():
    before = datetime.now(timezone.utc).replace(microsecond=0)
    oid = tagmint.generate_order_id_with_timestamp()
    after = datetime.now(timezone.utc)
    assert re.fullmatch(r"\d{14}-[0-9a-f]{8}", oid)
    stamp = datetime.strptime(oid[:14], "%Y%m%d%H%M%S").replace(tzinfo=timezone.utc)
    assert before <= stamp <= after


def test_timestamp_ignores_host_zone(monkeypatch):
    import time

    monkeypatch.setenv("TZ", "Asia/Karachi")
    time.tzset()
    try:
        oid = tagmint.generate_order_id_with_timestamp()
        assert abs(int(oid[8:10]) - datetime.now(timezone.utc).hour) in (0, 23)
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()


def test_patched_clock_and_random_source(monkeypatch):
    import uuid
    from zoneinfo import ZoneInfo

    class Frozen(datetime):
        @classmethod
        def now(cls, tz=None):
            # 02:30 on the exchange clock is 21:30 UTC of the day before.
            return datetime(2026, 12, 15, 2, 30, 7, tzinfo=ZoneInfo("Asia/Karachi")).astimezone(tz)

    class FakeUuid:
        @staticmethod
        def uuid4():
            return uuid.UUID("0123abcd-0000-4000-8000-000000000000")

    monkeypatch.setattr(tagmint, "datetime", Frozen)
    monkeypatch.setattr(tagmint, "uuid", FakeUuid)
    assert tagmint.generate_order_id_with_timestamp() == "20261214213007-0123abcd"
    assert tagmint.generate_order_id() == "0123abcd-0000-4000-8000-000000000000"


def test_takes_no_arguments():
    import pytest

    with pytest.raises(TypeError, match=r"^generate_order_id\(\) takes 0 positional arguments but 1 was given$"):
        tagmint.generate_order_id(1)


def test_random_source_of_uuid4_is_honoured(monkeypatch):
    import os
    import uuid

    monkeypatch.setattr(os, "urandom", lambda n: bytes(range(n)))
    assert tagmint.generate_order_id() == "00010203-0405-4607-8809-0a0b0c0d0e0f"
    assert tagmint.generate_order_id_with_timestamp().endswith("-00010203")
    monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID(int=0xFEDCBA98 << 96 | 0x4000 << 64))
    assert tagmint.generate_order_id_with_timestamp().endswith("-fedcba98")


def test_ids_are_unique_and_well_formed_in_bulk():
    ids = {tagmint.generate_order_id() for _ in range(2000)}
    assert len(ids) == 2000
    assert all(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", i) for i in ids)
