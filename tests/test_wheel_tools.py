"""The wheel tools: the smoke test that every wheel runs in its fresh
environment passes on the installed package (so a wheel's failure is the
wheel's), and cibuildwheel is configured as tools/build-wheels builds here."""

import os
import re
import subprocess
import sys
import tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_smoke_test_passes_on_the_installed_package(tmp_path):
    proc = subprocess.run([sys.executable, "-P", os.path.join(ROOT, "tools", "smoke_test.py")], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    families = re.findall(r"^ok +(\w+)$", proc.stdout, re.M)
    assert len(families) == 13 and proc.stdout.rstrip().endswith("13 passed, 0 failed")


def test_cibuildwheel_builds_what_build_wheels_builds():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)
    config = project["tool"]["cibuildwheel"]
    assert config["manylinux-x86_64-image"] == "manylinux_2_28"
    assert config["test-command"] == "python -P {project}/tools/smoke_test.py"
    assert config["config-settings"] == {"build.targets": "_vornal"}
    # A CPython for every version the project supports, from its minimum on.
    assert project["project"]["requires-python"] == ">=3.11" and config["build"][0] == "cp311-*"
    with open(os.path.join(ROOT, "tools", "build-wheels"), encoding="utf-8") as f:
        bundled = re.search(r"BUNDLED = \[(.*?)\]", f.read()).group(1)
    excluded = re.findall(r"--exclude '([^']+)'", config["linux"]["repair-wheel-command"])
    assert excluded == re.findall(r'"([^"]+)"', bundled)

