"""The binding's copy of the stack's defaults and limits is the header's."""

import pathlib
import re

from orvex import _native

HEADER = pathlib.Path(__file__).resolve().parents[2] / "external" / "inc" / "orvex_limits.h"


def test_the_limits_match_the_header():
    defined = {name: int(value, 0) for name, value in
               re.findall(r"^#define (ORVEX_[A-Z0-9_]+) +(0x[0-9A-Fa-f]+|[0-9]+)u?\b", HEADER.read_text(), re.M)}
    assert defined == _native.LIMITS
