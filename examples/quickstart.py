"""Quickstart: open Zelkra and show what it is."""

import zelkra

print(f"zelkra {zelkra.__version__}")
