#!/usr/bin/env python3
"""Checks the sources for patterns that g++ 12 miscompiles in coroutines.

A capturing lambda written anywhere inside a co_await statement is destroyed twice (a double free at run
time): name the lambda in a statement of its own and move it in. The same happens to a braced temporary of a
named type (an aggregate built in the argument list): build it as a named local first.
"""
import pathlib
import re
import sys

ROOTS = ["src", "tests", "tools", "devservice", "filelog", "ids", "ot-tun-helper", "bench"]
LAMBDA = re.compile(r"\[[^\[\]]+\]\s*(\(|\{|mutable)")
BRACED = re.compile(r"\b([A-Z]\w*(?:::\w+)*|std::\w+(?:<[^;{}]*>)?)\s*\{")


def strip_comments_and_strings(text):
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r'"(\\.|[^"\\])*"', '""', text)


def statement_after(text, start):
    depth = 0
    for i in range(start, len(text)):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return text[start:i]
            depth -= 1
        elif c == ";" and depth == 0:
            return text[start:i]
    return text[start:]


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    problems = []
    for sub in ROOTS:
        for path in (root / sub).rglob("*.[ch]pp"):
            text = strip_comments_and_strings(path.read_text(errors="replace"))
            for m in re.finditer(r"\bco_await\b", text):
                stmt = statement_after(text, m.end())
                line = text.count("\n", 0, m.start()) + 1
                if LAMBDA.search(stmt):
                    problems.append(f"{path.relative_to(root)}:{line}: capturing lambda inside a co_await statement")
                if BRACED.search(stmt):
                    problems.append(f"{path.relative_to(root)}:{line}: braced temporary inside a co_await statement")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
