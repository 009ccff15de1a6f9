import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__)))  # tests/support helpers

import talvex  # noqa: E402

if "site-packages" not in os.path.abspath(talvex.__file__):
    raise RuntimeError(f"talvex must be imported from the installed package, not {talvex.__file__}")


@pytest.fixture
def pkt():
    from zoneinfo import ZoneInfo

    return ZoneInfo("Asia/Karachi")
