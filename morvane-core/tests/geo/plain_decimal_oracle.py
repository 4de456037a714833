#!/usr/bin/python3
"""Reads doubles as 16 hex digits of their bits, one a line, and prints each
as the shortest plain decimal that reads back as the same double: Python's
`repr` gives the shortest round-trip digits, `Decimal` writes them out
without an exponent and without a fraction of zeros."""

import decimal
import struct
import sys

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    (value,) = struct.unpack(">d", bytes.fromhex(line))
    # 17 significant digits at most: the default precision of 28 keeps them.
    d = decimal.Decimal(repr(value)).normalize()
    print(format(d, "f"))
