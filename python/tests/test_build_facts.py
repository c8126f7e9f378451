"""The binding's copies of the build's facts: the defaults and limits are
the header's, the version is the project's."""

import pathlib
import re

import orvex
from orvex import _native

TOP = pathlib.Path(__file__).resolve().parents[2]
HEADER = TOP / "external" / "inc" / "orvex_limits.h"


def test_the_limits_match_the_header():
    defined = {name: int(value, 0) for name, value in
               re.findall(r"^#define (ORVEX_[A-Z0-9_]+) +(0x[0-9A-Fa-f]+|[0-9]+)u?\b", HEADER.read_text(), re.M)}
    assert defined == _native.LIMITS


def test_the_version_is_the_projects():
    project = re.search(r"project\(orvex VERSION ([0-9.]+)", (TOP / "CMakeLists.txt").read_text()).group(1)
    assert orvex.__version__ == project
