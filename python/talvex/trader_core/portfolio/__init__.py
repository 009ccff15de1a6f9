"""Portfolio ledger (`service`) and its performance figures (`metrics`)."""
