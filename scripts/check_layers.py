#!/usr/bin/env python3
"""Checks that the sources include only what their library may use.

Every library of src/ is declared with `orv_library(<name> DIRS ... FILES ... DEPS ...)` in a CMakeLists.txt
(see cmake/OrvLibrary.cmake). A quoted include of a file that belongs to another library passes only when
that library is among the includer's dependencies, directly or through them; the libraries must form no
cycle. Prints one line per wrong-way include and exits 1 when there is any.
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


def main():
    libs = declarations()
    dirs = {d: n for n, decl in libs.items() for d in decl["DIRS"]}
    files = {f: n for n, decl in libs.items() for f in decl["FILES"]}
    problems = [f"cycle: {c}" for c in cycles(libs)]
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
