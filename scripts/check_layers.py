#!/usr/bin/env python3
"""Checks that the sources include only what their library may use.

Every library of src/ is declared with `orv_library(<name> DIRS ... FILES ... DEPS ...)` in a CMakeLists.txt
(see cmake/OrvLibrary.cmake). A quoted include of a file that belongs to another library passes only when
that library is among the includer's dependencies, directly or through them; the libraries must form no
cycle. A test program (a folder under tests/unit or tests/e2e) passes only when every library its files, and
the test headers they include, include from is linked through its `orv_test_links` line in
tests/CMakeLists.txt. Prints one line per wrong-way include and exits 1 when there is any.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
# Libraries outside src/ whose headers are included by their folder name.
OUTSIDE = {"filelog", "ids"}
# Files that belong to no library: the program's entry and the build's own tools.
UNOWNED = re.compile(r"^(shell/main\.cpp|framework/tools/.*)$")
SECTIONS = {"DIRS", "FILES", "DEPS", "PRIVATE_DEPS", "NO_PCH"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def declarations():
    """name -> {"DIRS": [...], "FILES": [...], "DEPS": [...]} from every orv_library call."""
    libs = {}
    for cmake in [ROOT / "CMakeLists.txt", *SRC.rglob("CMakeLists.txt")]:
        text = re.sub(r"#[^\n]*", "", cmake.read_text())
        for m in re.finditer(r"\borv_library\s*\(([^)]*)\)", text):
            words = m.group(1).split()
            name, section, decl = words[0], None, {s: [] for s in SECTIONS}
            for w in words[1:]:
                if w in SECTIONS:
                    section = w
                elif section:
                    decl[section].append(w)
            decl["DEPS"] += decl.pop("PRIVATE_DEPS")
            libs[name] = decl
    return libs


def closure(libs, name, seen=None):
    seen = set() if seen is None else seen
    for dep in libs.get(name, {}).get("DEPS", []):
        if dep not in seen:
            seen.add(dep)
            closure(libs, dep, seen)
    return seen


def cycles(libs):
    found, state = [], {}

    def visit(name, path):
        state[name] = 1
        for dep in libs.get(name, {}).get("DEPS", []):
            if state.get(dep) == 1:
                found.append(" -> ".join(path[path.index(dep):] + [dep]) if dep in path else f"{name} -> {dep}")
            elif dep in libs and not state.get(dep):
                visit(dep, path + [dep])
        state[name] = 2

    for name in libs:
        if not state.get(name):
            visit(name, [name])
    return found


def owner_of(rel, dirs, files):
    rel = rel.as_posix()
    if rel in files:
        return files[rel]
    top = rel.split("/", 1)[0]
    if top in OUTSIDE:
        return top
    return dirs.get(str(pathlib.PurePosixPath(rel).parent))


TESTS = ROOT / "tests"
# What every test program links: the support library and the test main, both on the runtime's own library.
TEST_BASE = {"orv_core"}


def test_links():
    """program -> the libraries its orv_test_links call in tests/CMakeLists.txt names."""
    text = re.sub(r"#[^\n]*", "", (TESTS / "CMakeLists.txt").read_text())
    return {m.group(1).split()[0]: m.group(1).split()[1:] for m in re.finditer(r"\borv_test_links\s*\(([^)]*)\)", text)
            if m.group(1).split()[0] != "program"}


def test_includes(folder, dirs, files):
    """(file, line, include, library) for each include of a library by the folder's files or the test headers
    they include."""
    found, seen, stack = [], set(), sorted(folder.rglob("*.[ch]pp"))
    while stack:
        path = stack.pop()
        if path in seen:
            continue
        seen.add(path)
        text = path.read_text(errors="replace")
        for m in INCLUDE.finditer(text):
            for base in (path.parent, TESTS, SRC, ROOT):
                target = (base / m.group(1)).resolve()
                if target.exists():
                    break
            else:
                continue
            if target.is_relative_to(SRC):
                used = owner_of(pathlib.PurePosixPath(target.relative_to(SRC)), dirs, files)
            elif target.relative_to(ROOT).parts[0] in OUTSIDE:
                used = target.relative_to(ROOT).parts[0]
            else:
                if target.is_relative_to(TESTS):
                    stack.append(target)
                continue
            if used:
                found.append((path.relative_to(ROOT), text.count("\n", 0, m.start()) + 1, m.group(1), used))
    return found


def test_problems(libs, dirs, files):
    """Test programs whose includes reach a library their orv_test_links line does not link."""
    named, problems = test_links(), []
    for kind in ("unit", "e2e"):
        for folder in sorted(p for p in (TESTS / kind).iterdir() if p.is_dir()):
            if not any(folder.rglob("*.cpp")):
                continue
            program = f"{kind}_{folder.name}"
            if program not in named:
                problems.append(f"tests/{kind}/{folder.name}: no orv_test_links({program} ...) in tests/CMakeLists.txt")
                continue
            linked = set(TEST_BASE) | set(named[program])
            for lib in list(linked):
                linked |= closure(libs, lib)
            for path, line, include, used in test_includes(folder, dirs, files):
                if used not in linked:
                    problems.append(f"{path}:{line}: includes {include} of {used}, which {program} does not link "
                                    f"(add it to its orv_test_links line)")
    return problems


def main():
    libs = declarations()
    dirs = {d: n for n, decl in libs.items() for d in decl["DIRS"]}
    files = {f: n for n, decl in libs.items() for f in decl["FILES"]}
    problems = [f"cycle: {c}" for c in cycles(libs)]
    problems += test_problems(libs, dirs, files)
    for path in sorted(SRC.rglob("*.[ch]pp")):
        rel = path.relative_to(SRC)
        if UNOWNED.match(rel.as_posix()):
            continue
        lib = owner_of(rel, dirs, files)
        if lib is None:
            problems.append(f"src/{rel}: belongs to no library (name its folder in an orv_library call)")
            continue
        allowed = closure(libs, lib) | {lib}
        text = path.read_text(errors="replace")
        for m in INCLUDE.finditer(text):
            target = pathlib.PurePosixPath(m.group(1))
            if not (SRC / target).exists() and (path.parent / target).exists():
                target = (path.parent / target).resolve().relative_to(SRC)
            used = owner_of(pathlib.PurePosixPath(target), dirs, files)
            if used is None or used in allowed:
                continue
            line = text.count("\n", 0, m.start()) + 1
            problems.append(f"src/{rel}:{line}: includes {m.group(1)} of {used}, which {lib} does not depend on")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
