"""Module start-up, registration and the argument rules every entry shares."""

import inspect
import os
import subprocess
import sys
import types

import numpy as np
import pytest

from dovaruri import _vornal
from registration_order import ORDER

vn = _vornal


def test_module_basics():
    assert vn.__doc__ == ""
    assert vn.__name__ == "dovaruri._vornal" or vn.__name__ == "_vornal"


def test_all_lists_registered_names_in_registration_order():
    names = list(vn.__all__)
    assert len(names) == len(set(names))
    # Every registered name is a module attribute and belongs to the order.
    for n in names:
        assert hasattr(vn, n), n
        assert n in ORDER, n
    positions = [ORDER.index(n) for n in names]
    assert positions == sorted(positions)
    # Nothing public is registered outside __all__.
    public = {n for n, v in vars(vn).items() if isinstance(v, (types.BuiltinFunctionType, type))}
    public.discard("InternalFailure")
    assert public <= set(names)
    assert names[0] == "get_pool_parallelism"


def test_full_order_has_the_expected_shape():
    assert len(ORDER) == 298
    assert ORDER[0] == "get_pool_parallelism"
    assert ORDER[9] == "KMeansParams"
    assert ORDER[-1] == "_medoid_silhouette_i32"


def registered_functions():
    return [n for n in vn.__all__ if not isinstance(getattr(vn, n), type)]


@pytest.mark.parametrize("name", registered_functions())
def test_text_signature_and_doc(name):
    f = getattr(vn, name)
    sig = f.__text_signature__
    assert sig is not None and sig.startswith("(")
    inspect.signature(f)  # parses
    record_name = name[1:] if name.startswith("_") and not name.startswith("_compute") else name
    assert f.__name__ == record_name


@pytest.mark.parametrize(
    "name, signature",
    [
        ("get_pool_parallelism", "()"),
        ("_compute_pairwise_distances_f32", "(data, distance)"),
        ("_compute_pairwise_distances_f64", "(data, distance)"),
        ("_compute_pairwise_distances_condensed_f32", "(data, distance)"),
        ("_compute_pairwise_distances_condensed_f64", "(data, distance)"),
    ],
)
def test_known_signatures(name, signature):
    f = getattr(vn, name)
    assert f.__text_signature__ == signature
    # No text of their own: their docstring is the reference summary alone.
    assert vn._own_docs[name] == ""


def test_bound_and_unbound_functions():
    f = vn._compute_pairwise_distances_f32
    assert f.__name__ == "_compute_pairwise_distances_f32"
    assert f.__self__ is vn
    assert f.__module__ == vn.__name__
    g = vn.get_pool_parallelism
    assert g.__self__ is None
    assert g.__module__ is None


def test_no_argument_function_refuses_arguments():
    with pytest.raises(TypeError):
        vn.get_pool_parallelism(1)
    with pytest.raises(TypeError):
        vn.get_pool_parallelism(x=1)


def test_numpy_is_loaded_on_first_use_only():
    code = "import sys; from dovaruri import _vornal; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


# The BLAS the extension bundles starts no threads as it loads (they would
# spin on the processors the first call needs), and the user's
# OPENBLAS_NUM_THREADS is left as it was: NumPy's BLAS, loaded after the
# module, starts the same threads as without it.
@pytest.mark.parametrize("setting", [None, "2"])
def test_import_starts_no_blas_threads_and_leaves_the_setting(setting):
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    if setting is not None:
        env["OPENBLAS_NUM_THREADS"] = setting
    threads = "len(os.listdir('/proc/self/task'))"
    setting_now = "os.environ.get('OPENBLAS_NUM_THREADS')"
    first = f"import os; n = {threads}; import dovaruri; print({threads} - n, {setting_now}); import numpy; print({threads})"
    alone = f"import os; import numpy; print({threads})"
    runs = [subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True, env=env)
            for code in (first, alone)]
    added, now, with_numpy = runs[0].stdout.split()
    assert (added, now) == ("0", str(setting))
    assert with_numpy == runs[1].stdout.strip()


def test_import_from_the_source_checkout_says_what_to_do():
    # From the checkout's root, Python finds the source folder dovaruri/ (no
    # compiled extension in it) before the installed package.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if any(name.startswith("_vornal.") for name in os.listdir(os.path.join(root, "dovaruri"))):
        pytest.skip("the source folder holds a built extension")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONSAFEPATH"}
    out = subprocess.run([sys.executable, "-c", "from dovaruri import _vornal"], capture_output=True, text=True,
                         cwd=root, env=env, timeout=60)
    assert out.returncode != 0
    last = out.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: ") and "no compiled extension" in last, out.stderr
    assert "pip install" in last and "python3 -P" in last
    assert "circular import" not in out.stderr


X = np.zeros((3, 2))
F = vn._compute_pairwise_distances_f64
NAME = "_compute_pairwise_distances_f64()"

ARGUMENT_ERRORS = [
    ("missing one", lambda: F(X), f"{NAME} missing 1 required positional argument: 'distance'"),
    ("missing two", lambda: F(), f"{NAME} missing 2 required positional arguments: 'data' and 'distance'"),
    ("too many", lambda: F(X, "l2", 3), f"{NAME} takes 2 positional arguments but 3 were given"),
    ("too many beats keyword", lambda: F(X, "l2", 3, foo=1), f"{NAME} takes 2 positional arguments but 3 were given"),
    ("unexpected keyword", lambda: F(X, "l2", foo=1), f"{NAME} got an unexpected keyword argument 'foo'"),
    ("given twice", lambda: F(X, "l2", distance="l2"), f"{NAME} got multiple values for argument 'distance'"),
    ("keyword for positional", lambda: F(X, data=X), f"{NAME} got multiple values for argument 'data'"),
    ("None data", lambda: F(None, "l2"), "argument 'data': 'None' is not an instance of 'ndarray'"),
    ("list data", lambda: F([[1.0]], "l2"), "argument 'data': 'list' object is not an instance of 'ndarray'"),
    ("wrong dtype", lambda: F(X.astype(np.float32), "l2"), "argument 'data': 'ndarray' object is not an instance of 'ndarray'"),
    ("wrong ndim", lambda: F(np.zeros(3), "l2"), "argument 'data': 'ndarray' object is not an instance of 'ndarray'"),
    ("distance not str", lambda: F(X, 3), "argument 'distance': 'int' object is not an instance of 'str'"),
    ("data error first", lambda: F(None, 3), "argument 'data': 'None' is not an instance of 'ndarray'"),
]


@pytest.mark.parametrize("case", ARGUMENT_ERRORS, ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors(case):
    _, call, text = case
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text
    assert type(info.value) is TypeError


def test_keywords_in_any_order_equal_positional():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(5, 3))
    a = F(x, "euclidean")
    b = F(distance="euclidean", data=x)
    assert np.array_equal(a, b)


def test_str_subclass_and_unicode_lowering():
    class Name(str):
        def lower(self):
            return "cosine"

    x = np.eye(3)
    assert np.array_equal(F(x, Name("EUCLIDEAN")), F(x, "euclidean"))
    # The Kelvin sign lower-cases to k under the full Unicode mapping.
    assert np.array_equal(F(x, "CITYBLOC\u212a"), F(x, "cityblock"))


def test_unencodable_str_raises_unicode_error_unprefixed():
    with pytest.raises(UnicodeEncodeError):
        F(X, "\ud800")


def test_native_libraries_resolve_from_the_package_libs_folder():
    import os

    vn._compute_pairwise_distances_f64(np.zeros((2, 1)), "l2")  # the pool is running
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "/" in line}
    libs = os.path.realpath(os.path.join(os.path.dirname(vn.__file__), os.pardir, "dovaruri.libs"))
    for name in ("libtbb.so.12", "libscipy_openblas.so"):
        loaded = [p for p in paths if os.path.basename(p) == name]
        assert loaded, name
        assert all(os.path.dirname(os.path.realpath(p)) == libs for p in loaded), loaded


def test_version_is_the_distribution_version():
    import importlib.metadata
    import tomllib

    import dovaruri

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "pyproject.toml"), "rb") as f:
        assert dovaruri.__version__ == tomllib.load(f)["project"]["version"]
    try:
        dist = importlib.metadata.distribution("dovaruri")
    except importlib.metadata.PackageNotFoundError:
        return  # a development tree on the path, not installed
    if os.path.realpath(dist.locate_file("dovaruri/__init__.py")) == os.path.realpath(dovaruri.__file__):
        assert dist.version == dovaruri.__version__


def test_shipped_libraries_come_with_their_licence_texts():
    libs = os.path.join(os.path.dirname(vn.__file__), os.pardir, "dovaruri.libs")
    texts = {}
    for dist in os.listdir(os.path.join(libs, "licenses")):
        for name in os.listdir(os.path.join(libs, "licenses", dist)):
            with open(os.path.join(libs, "licenses", dist, name), encoding="utf-8") as f:
                texts[dist, name] = f.read()
    assert any("OpenBLAS" in t and "Redistribution" in t for t in texts.values()), list(texts)
    assert any("oneTBB" in t for t in texts.values()) and any("Intel" in t and "redistribute" in t for t in texts.values())


def test_the_sdist_holds_what_its_metadata_declares(tmp_path):
    # Every License-File of PKG-INFO is in the archive, and so are the type
    # stub, its marker and the changelog. Needs the build backend and the
    # bundled libraries' packages (the test extras); compiles nothing.
    build = pytest.importorskip("scikit_build_core.build")
    import tarfile

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    cwd = os.getcwd()
    os.chdir(root)
    try:
        name = build.build_sdist(str(tmp_path))
    finally:
        os.chdir(cwd)
    with tarfile.open(tmp_path / name) as archive:
        top = name[:-len(".tar.gz")]
        files = {member.name[len(top) + 1:] for member in archive.getmembers()}
        info = archive.extractfile(f"{top}/PKG-INFO").read().decode()
    declared = [line.split(": ", 1)[1] for line in info.splitlines() if line.startswith("License-File: ")]
    assert "LICENSE" in declared and len(declared) > 1
    assert set(declared) <= files, sorted(set(declared) - files)
    assert {"dovaruri/_vornal.pyi", "dovaruri/py.typed", "CHANGELOG.md"} <= files
