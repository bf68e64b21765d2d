"""The shared pool's size and its environment settings."""

import os
import subprocess
import sys

import pytest

from dovaruri import _vornal as vn

CPUS = len(os.sched_getaffinity(0))


def pool_size_with(env_updates):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DOVARURI_")}
    env.update(env_updates)
    code = "from dovaruri import _vornal; print(_vornal.get_pool_parallelism())"
    out = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True, check=True)
    return int(out.stdout)


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, None),
        ({"DOVARURI_NUM_THREADS": "3"}, 3),
        ({"DOVARURI_NUM_THREADS": "+3"}, 3),
        ({"DOVARURI_NUM_THREADS": "0"}, None),
        ({"DOVARURI_NUM_THREADS": "-1"}, None),
        ({"DOVARURI_NUM_THREADS": " 3"}, None),
        ({"DOVARURI_NUM_THREADS": "3x"}, None),
        ({"DOVARURI_NUM_THREADS": ""}, None),
        ({"DOVARURI_NUM_THREADS": "99999999999999999999999"}, None),
        ({"DOVARURI_NUM_THREADS": "100000"}, 65535),
        ({"DOVARURI_THREADS": "5"}, 5),
        ({"DOVARURI_NUM_THREADS": "junk", "DOVARURI_THREADS": "5"}, 5),
        ({"DOVARURI_NUM_THREADS": "0", "DOVARURI_THREADS": "5"}, None),
        ({"DOVARURI_NUM_THREADS": "2", "DOVARURI_THREADS": "5"}, 2),
        ({"DOVARURI_THREADS": "0"}, None),
    ],
)
def test_pool_size_settings(env, expected):
    assert pool_size_with(env) == (CPUS if expected is None else expected)


def test_pool_size_is_stable_within_a_process():
    first = vn.get_pool_parallelism()
    assert isinstance(first, int) and first >= 1
    assert vn.get_pool_parallelism() == first
