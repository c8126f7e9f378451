"""The binding's build backend: it builds the pure-Python wheel (and an
editable one, and a source archive) from the standard library alone, so
`pip install ./python` needs nothing from a package index, with or without
build isolation."""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

NAME = "orvex"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(HERE, NAME)
TAG = "py3-none-any"


def _version():
    with open(os.path.join(PACKAGE, "_version.py"), encoding="utf-8") as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def _metadata():
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\n"
            "Summary: Python host for the Orvex stack, through its host API (ctypes)\n"
            "Requires-Python: >=3.9\nProvides-Extra: serial\nRequires-Dist: pyserial; extra == \"serial\"\n"
            f"Description-Content-Type: text/markdown\n\n{readme}")


def _package_files():
    for root, dirs, files in os.walk(PACKAGE):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if not name.endswith((".pyc", ".pyo")):
                path = os.path.join(root, name)
                yield path, os.path.relpath(path, HERE).replace(os.sep, "/")


def _wheel(directory, entries):
    """Writes a wheel of `entries` (archive name -> bytes) with its
    metadata and record; returns its file name."""
    dist_info = f"{NAME}-{_version()}.dist-info"
    entries = dict(entries)
    entries[f"{dist_info}/METADATA"] = _metadata().encode()
    entries[f"{dist_info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: orvex_backend\nRoot-Is-Purelib: true\n"
                                     f"Tag: {TAG}\n").encode()
    record = []
    for name, data in entries.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    entries[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    filename = f"{NAME}-{_version()}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), data)
    return filename


def _read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- PEP 517 and PEP 660 hooks

def get_requires_for_build_wheel(config_settings=None):
    return []


get_requires_for_build_editable = get_requires_for_build_sdist = get_requires_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, {name: _read(path) for path, name in _package_files()})


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source folder on the path: edits take effect without a reinstall.
    return _wheel(wheel_directory, {f"_{NAME}_editable.pth": (HERE + "\n").encode()})


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{_version()}"
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as tar:
        for name in ("pyproject.toml", "README.md", "_backend/orvex_backend.py"):
            tar.add(os.path.join(HERE, name), f"{base}/{name}")
        for path, name in _package_files():
            tar.add(path, f"{base}/{name}")
        info = _metadata().encode()
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(info)
        tar.addfile(entry, io.BytesIO(info))
    return filename
