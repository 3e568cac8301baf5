"""Zelkra: an embedded property-graph database."""

# pyarrow first: the extension links against the Arrow libraries that pyarrow ships.
import pyarrow  # noqa: F401

from zelkra._lib import Client, QueryResult, __version__  # noqa: E402

__all__ = ["Client", "QueryResult", "__version__"]
