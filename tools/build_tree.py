"""Where the build tree of the modules is, for what needs more than the modules themselves: the
C++ test executables and the test-only modules (_corvend_probe, _octomap_files) that the build
puts in test_python/, never installed.

The tree that counts is the one that built the talmuir Python imports: a developer's tree on
PYTHONPATH (build/dev/python), or, for the modules the set-up installed into the interpreter,
the tree under build/ that built them (build/<wheel tag>). The last tree configured may be
another one: its C++ tests say nothing about the imported modules."""

import importlib
import importlib.util
import pathlib
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

_PT_NOTE = 4
_NT_GNU_BUILD_ID = 3


def trees(marker, root=ROOT):
    """Build trees under build/ that hold `marker` (a glob), newest first: the set-up's
    build/<wheel tag> and a developer's build/dev, whichever exist."""
    found = {p.parent for p in root.glob(f"build/*/{marker}")}
    return sorted(found, key=lambda p: p.stat().st_mtime, reverse=True)


def gnu_build_id(path):
    """The linker's build id of the ELF file at `path` (bytes), or None. Installing strips a
    module but keeps this note, so it names the build that made an installed module."""
    try:
        data = pathlib.Path(path).read_bytes()
    except OSError:
        return None
    if data[:4] != b"\x7fELF" or data[4:6] != b"\x02\x01":  # 64-bit little-endian only
        return None
    try:
        return _build_id_note(data)
    except struct.error:  # cut short
        return None


def _build_id_note(data):
    program_headers, = struct.unpack_from("<Q", data, 0x20)
    entry_size, entries = struct.unpack_from("<HH", data, 0x36)
    for index in range(entries):
        header = program_headers + index * entry_size
        kind, = struct.unpack_from("<I", data, header)
        if kind != _PT_NOTE:
            continue
        offset, = struct.unpack_from("<Q", data, header + 8)
        size, = struct.unpack_from("<Q", data, header + 32)
        position, end = offset, min(offset + size, len(data))
        while position + 12 <= end:
            name_size, desc_size, note_type = struct.unpack_from("<III", data, position)
            name = data[position + 12:position + 12 + name_size]
            description = position + 12 + (name_size + 3) // 4 * 4
            if note_type == _NT_GNU_BUILD_ID and name == b"GNU\0":
                return data[description:description + desc_size]
            position = description + (desc_size + 3) // 4 * 4
    return None


def tree_of_module(module_path, root=ROOT):
    """The build tree that built the module file `module_path`, or None: the tree it lies in
    (<tree>/python/), else the tree under root/build/ whose python/ holds a module of the same
    name with the same build id, the newest first."""
    module_path = pathlib.Path(module_path).resolve()
    tree = module_path.parent.parent
    if module_path.parent.name == "python" and (tree / "CMakeCache.txt").is_file():
        return tree
    build_id = gnu_build_id(module_path)
    if build_id is None:
        return None
    name = module_path.name.split(".")[0]
    for tree in trees("CMakeCache.txt", root):
        if any(gnu_build_id(built) == build_id for built in tree.glob(f"python/{name}.*")):
            return tree
    return None


def imported_modules_tree(root=ROOT):
    """The build tree of the talmuir that `import talmuir` would load, or None when talmuir is
    not found or no build tree built it."""
    spec = importlib.util.find_spec("talmuir")
    if spec is None or not spec.origin:
        return None
    return tree_of_module(spec.origin, root)


def import_test_module(name):
    """Imports the test-only module `name` from the build tree of the imported modules, else from
    the newest build tree that has it. Raises ModuleNotFoundError when none has it."""
    candidates = []
    tree = imported_modules_tree()
    if tree is not None:
        candidates.append(tree / "test_python")
    candidates += [tree / "test_python" for tree in trees("test_python")]
    for directory in candidates:
        if any(directory.glob(f"{name}*.so")):
            if str(directory) not in sys.path:
                sys.path.insert(0, str(directory))
            return importlib.import_module(name)
    raise ModuleNotFoundError(f"the {name} test module was not built (no build tree has it)",
                              name=name)
