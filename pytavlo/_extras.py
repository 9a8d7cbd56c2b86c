"""The optional packages and the extras of pytavlo that install them.

`EXTRAS` maps the top-level name of every optional module the package imports to its extra in
pyproject.toml. The code imports such a module inside `with needs_extra:`, at load or at the time of
a call, so a missing one raises a ModuleNotFoundError whose text names the extra and the pip command
that installs it, in place of the bare "No module named 'scipy'". The error keeps the type and the
`name` of the import's own error, so callers that catch ImportError or ModuleNotFoundError still do.
"""

EXTRAS = {
    "torch": "torch",
    "jax": "tn",
    "jaxlib": "tn",
    "tensornetwork": "tn",
    "opt_einsum": "tn",
    "mpi4py": "mpi",
    "packaging": "mpi",
    "qiskit": "sdk",
    "cirq": "sdk",
    "scipy": "models",
    "networkx": "models",
    "xlwt": "models",
    "matplotlib": "models",
}


def install_command(extra):
    """How to install `extra`: the pip command in a checkout of pytavlo, as the README gives it."""
    if extra == "torch":
        # the lock pins torch to the CPU build; without it pip takes the GPU build
        return ('pip install -c constraints.txt ".[torch]" in the pytavlo checkout, which installs the CPU build '
                'the project tests with (a bare "pip install torch" fetches a GPU build)')
    return (f'pip install ".[{extra}]" in the pytavlo checkout (add -c constraints.txt for the versions the '
            "project tests with)")


def missing_module_error(name, lead=None, needed_by=None):
    """The ModuleNotFoundError for the missing module `name` (dotted names are looked up by their
    top-level package): `lead` (by default "No module named '<name>'") followed, for a module of an
    extra, by the extra and its pip command. `needed_by` names the optional package whose import
    needed `name`: its extra is named instead, whose installation brings its dependencies."""
    text = lead or f"No module named {name!r}"
    extra = EXTRAS.get((needed_by or name).partition(".")[0])
    if extra is not None:
        text += f"; it comes with pytavlo's extra \"{extra}\": {install_command(extra)}"
    return ModuleNotFoundError(text, name=name)


class _NeedsExtra:
    """A context manager around imports of optional modules (`with needs_extra:`); any other error,
    and a missing module outside the table (a dependency of an optional package), pass unchanged."""

    def __enter__(self):
        return self

    def __exit__(self, kind, err, tb):
        if kind is not None and issubclass(kind, ModuleNotFoundError):
            name = err.name or ""
            if name.partition(".")[0] in EXTRAS:
                raise missing_module_error(name) from None
        return False


needs_extra = _NeedsExtra()
