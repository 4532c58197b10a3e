"""robokit.element and robokit.screensaver: a documentation string each, loadable anywhere."""
import importlib
import os
import shutil
import subprocess
import sys

import pytest

import robokit

DOCS = {
    "element": "\n对win32软件元素进行各类操作，如元素点击、输入框填写、元素属性值获取\n",
    "screensaver": "\n主要操作屏幕保护，屏保可用于遮盖屏幕或在屏幕上显示自定义文字。包括唤起、关闭屏保，设置、清空屏保显示文字等\n",
}
MODULE_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_the_module_holds_its_documentation_string_and_nothing_else(name):
    module = importlib.import_module(f"robokit.{name}")
    assert module.__doc__ == DOCS[name]
    assert set(vars(module)) == MODULE_ATTRIBUTES


def test_both_import_in_an_interpreter_that_has_no_outside_package(tmp_path):
    """Only the package folder with these two modules, and no site-packages at all: the import
    can reach nothing but the standard library, and it loads nothing but the two modules."""
    package = os.path.dirname(robokit.__file__)
    copy = tmp_path / "robokit"
    copy.mkdir()
    shutil.copy(os.path.join(package, "__init__.py"), copy)
    for entry in os.listdir(package):
        if entry.split(".")[0] in DOCS:
            shutil.copy(os.path.join(package, entry), copy)
    code = (
        "import sys\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "before = set(sys.modules)\n"
        "import robokit.element, robokit.screensaver\n"
        "print(sorted(set(sys.modules) - before))\n"
        "print(repr(robokit.element.__doc__)); print(repr(robokit.screensaver.__doc__))\n"
        "import selenium\n"
    )
    # -I: no user site or environment variables; -S: no site-packages, so no outside package.
    proc = subprocess.run([sys.executable, "-I", "-S", "-c", code], capture_output=True, text=True,
                          timeout=30)
    lines = proc.stdout.splitlines()
    assert lines[:3] == ["['robokit', 'robokit.element', 'robokit.screensaver']",
                         repr(DOCS["element"]), repr(DOCS["screensaver"])], proc.stderr
    # The interpreter truly had no outside package to import.
    assert "ModuleNotFoundError: No module named 'selenium'" in proc.stderr
