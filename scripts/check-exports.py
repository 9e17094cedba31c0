#!/usr/bin/env python3
"""Checks what a shared kit exports: the kit's public API and nothing else.

    check-exports.py <libmorvane.so> <installed include dir> [c++ compiler]

Reads the library's dynamic symbols (nm -D --defined-only -C) and fails
when one of them
  - names Boost (boost::...), or is not the kit's at all (a standard library
    template instance, a C function);
  - belongs to a class that a host cannot name from the installed headers: a
    private or only forward-declared type (an implementation class such as a
    nested State or Impl) or a class of no installed header. The compiler
    decides: one translation unit includes every installed header and takes
    sizeof of each class that owns an exported symbol.
Prints the counts, and each offending symbol.
"""

import os
import re
import subprocess
import sys
import tempfile

# What the demangler puts before an entity: the type's data, or a function's
# helpers. The first group name the type itself.
TYPE_DATA = ("typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ",
             "construction vtable for ")
NOT_KIT = "not the kit's"
HELPERS = ("non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ",
           "guard variable for ")


def split_top(text, separator):
    """Splits text at each separator outside <...>, (...), [...] and {...}."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c in "<([{":
            depth += 1
        elif c in ">)]}":
            depth -= 1
        elif depth == 0 and text.startswith(separator, i):
            parts.append(text[start:i])
            i += len(separator)
            start = i
            continue
        i += 1
    parts.append(text[start:])
    return parts


def entity_name(name):
    """The qualified name before a function's parameter list (top level)."""
    depth = 0
    for i, c in enumerate(name):
        if c in "<[{":
            depth += 1
        elif c in ">]}":
            depth -= 1
        elif c == "(" and depth == 0 and not name[:i].endswith("operator"):
            return name[:i]
    return name


def owner(name):
    """(scope, is_type_data): the class or namespace a symbol belongs to."""
    for prefix in TYPE_DATA:
        if name.startswith(prefix):
            entity = name[len(prefix):].split("-in-")[0]
            # The type of a lambda or a local class belongs to its function.
            parts = split_top(entity_name(entity), "::")
            if entity_name(entity) != entity:
                parts = parts[:-1]
            return "::".join(parts), True
    for prefix in HELPERS:
        if name.startswith(prefix):
            name = name[len(prefix):]
            break
    parts = split_top(entity_name(name), "::")
    return "::".join(parts[:-1]), False


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    library, include = sys.argv[1], sys.argv[2]
    compiler = sys.argv[3] if len(sys.argv) > 3 else "g++"

    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True,
                         capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        fields = line.split(" ", 2)
        if len(fields) < 3 or fields[1] == "A":  # the version node itself
            continue
        symbols.append(re.sub(r"@@?[A-Za-z0-9_.]+$", "", fields[2]))

    headers = []
    namespaces = set()
    for folder, _, files in os.walk(include):
        for file in sorted(files):
            if file.endswith(".h"):
                path = os.path.join(folder, file)
                headers.append(os.path.relpath(path, include))
                with open(path, encoding="utf-8") as text:
                    namespaces.update(re.findall(r"^namespace ([\w:]+) \{", text.read(), re.M))
    # morvane::platform declares morvane too.
    for ns in list(namespaces):
        parts = ns.split("::")
        namespaces.update("::".join(parts[:i]) for i in range(1, len(parts)))

    failures = []
    classes = {}
    for symbol in symbols:
        if "boost::" in symbol:
            failures.append(("Boost", symbol))
            continue
        scope, _ = owner(symbol)
        if not (scope == "morvane" or scope.startswith("morvane::")):
            failures.append((NOT_KIT, symbol))
            continue
        if scope not in namespaces:
            classes.setdefault(scope, symbol)

    # One translation unit: each class must be complete and accessible. An
    # error on a class's line names that class.
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "exported_classes.cpp")
        line_of = {}
        with open(source, "w", encoding="utf-8") as tu:
            for header in sorted(headers):
                tu.write(f"#include <{header}>\n")
            for number, scope in enumerate(sorted(classes), start=len(headers) + 1):
                tu.write(f"static_assert(sizeof(::{scope}) > 0);\n")
                line_of[number] = scope
        result = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-I", include, source],
                                capture_output=True, text=True)
        if result.returncode != 0:
            lines = {int(n) for n in re.findall(r"exported_classes\.cpp:(\d+):\d+: error", result.stderr)}
            for number in sorted(lines & line_of.keys()):
                failures.append(("internal class " + line_of[number], classes[line_of[number]]))
            if not lines & line_of.keys():
                failures.append(("the headers do not compile", result.stderr[-2000:]))

    print(f"exported symbols: {len(symbols)}, of {len(classes)} classes; "
          f"Boost: {sum(1 for kind, _ in failures if kind == 'Boost')}, "
          f"not the kit's: {sum(1 for kind, _ in failures if kind == NOT_KIT)}, "
          f"internal classes: {sum(1 for kind, _ in failures if kind.startswith('internal'))}")
    # The internal classes first: one line each; then the symbols.
    failures.sort(key=lambda failure: not failure[0].startswith("internal"))
    for kind, symbol in failures[:200]:
        print(f"  {kind}: {symbol[:300]}")
    if len(failures) > 200:
        print(f"  ... and {len(failures) - 200} more")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
