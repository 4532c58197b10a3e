"""kit::platform_module: the real Windows module where it exists, the package's stand-in otherwise."""
import sys
import types

import pytest

from robokit import _kit_probe
from robokit.winshim import win32gui, winreg
from robokit.winshim.win32com import client


@pytest.mark.parametrize("name, stand_in", [("win32gui", win32gui), ("winreg", winreg),
                                            ("win32com.client", client)])
def test_the_stand_in_answers_where_the_module_is_absent(name, stand_in):
    assert _kit_probe.platform_module(name) is stand_in


def test_a_real_module_wins(monkeypatch):
    real = types.ModuleType("win32gui")
    monkeypatch.setitem(sys.modules, "win32gui", real)
    assert _kit_probe.platform_module("win32gui") is real


def test_a_real_module_that_lacks_a_dependency_reports_it(monkeypatch, tmp_path):
    (tmp_path / "win32api.py").write_text("import robokit_no_such_dependency\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "win32api", raising=False)
    with pytest.raises(ModuleNotFoundError, match="robokit_no_such_dependency"):
        _kit_probe.platform_module("win32api")
