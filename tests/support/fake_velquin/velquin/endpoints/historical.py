"""History endpoint of the stand-in velquin library.

``get_historical_data`` answers like the top-level ``get_historical`` and is
scripted under the name "get_historical_data" (``velquin.script``). Scripting it
with ``AttributeError`` or ``ImportError`` makes callers fall back on
``velquin.get_historical``.
"""

import velquin


def get_historical_data(symbol, start_date=None, end_date=None, max_workers=1, show_progress=True):
    return velquin._answer(
        "get_historical_data",
        symbol,
        start_date=start_date,
        end_date=end_date,
        max_workers=max_workers,
        show_progress=show_progress,
    )
