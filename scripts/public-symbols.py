#!/usr/bin/env python3
"""Reads clang's JSON AST of the installed headers (-Xclang -ast-dump=json
-Xclang -ast-dump-filter=morvane) and writes a C++ source that references,
by its mangled name, every function and static data member of namespace
morvane that a host could call or read and that the library must therefore
define and export: those declared without a body, not inline, constexpr,
deleted, defaulted in the class or pure, and not templates. Members of
private nested classes are left out (a host cannot name them); private
members of public classes are kept (inline members may call them).

usage: public-symbols.py <ast.json> <out.cpp> <names.txt>
Prints the number of symbols."""

import json
import sys

FUNCTIONS = {"FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl",
             "CXXConversionDecl"}
RECORDS = {"CXXRecordDecl", "RecordDecl"}
SKIPPED = {"ClassTemplateDecl", "FunctionTemplateDecl", "VarTemplateDecl",
           "ClassTemplateSpecializationDecl", "ClassTemplatePartialSpecializationDecl",
           "TypeAliasTemplateDecl"}


def documents(text):
    decoder = json.JSONDecoder()
    index = 0
    while True:
        while index < len(text) and text[index].isspace():
            index += 1
        if index >= len(text):
            return
        node, index = decoder.raw_decode(text, index)
        yield node


def has_body(node):
    return any(child.get("kind") == "CompoundStmt" for child in node.get("inner", []))


def wanted_function(node, member):
    if node.get("storageClass") == "static" and not member:
        return False  # internal linkage
    return not (node.get("inline") or node.get("constexpr") or node.get("consteval")
                or node.get("explicitlyDeleted") or node.get("explicitlyDefaulted")
                or node.get("pure") or has_body(node))


def walk(node, in_record, found):
    kind = node.get("kind")
    if kind in SKIPPED or node.get("isImplicit"):
        return
    if kind == "NamespaceDecl" and not node.get("name"):
        return  # internal linkage
    if kind in RECORDS:
        if in_record and node.get("access") == "private":
            return
        for child in node.get("inner", []):
            walk(child, True, found)
        return
    if kind in FUNCTIONS:
        member = in_record and kind != "FunctionDecl"
        if node.get("mangledName") and wanted_function(node, member):
            found.setdefault(node["mangledName"], "function")
        return
    if kind == "VarDecl":
        static_member = in_record and node.get("storageClass") == "static"
        extern = not in_record and node.get("storageClass") == "extern"
        if ((static_member or extern) and node.get("mangledName")
                and not (node.get("constexpr") or node.get("inline") or node.get("init"))):
            found.setdefault(node["mangledName"], "data")
        return
    # Namespaces, linkage specifications, friend declarations.
    for child in node.get("inner", []):
        walk(child, in_record if kind == "FriendDecl" else False, found)


def main():
    ast_file, out_file, names_file = sys.argv[1:4]
    with open(ast_file, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for node in documents(text):
        if node.get("kind") == "NamespaceDecl" and node.get("name") == "morvane":
            walk(node, False, found)
    names = sorted(found)
    with open(out_file, "w", encoding="utf-8") as out:
        out.write("// Made by scripts/check-public-api.sh: references every function and static\n"
                  "// data member that the installed headers declare, by its mangled name.\n"
                  "#include <cstdint>\n#include <cstdio>\n\nextern \"C\" {\n")
        for i, name in enumerate(names):
            if found[name] == "function":
                out.write(f'void morvane_symbol_{i}() __asm__("{name}");\n')
            else:
                out.write(f'extern char morvane_symbol_{i} __asm__("{name}");\n')
        out.write("}\n\nstatic const std::uintptr_t symbols[] = {\n")
        for i, _ in enumerate(names):
            out.write(f"    reinterpret_cast<std::uintptr_t>(&morvane_symbol_{i}),\n")
        out.write("};\n\nint main() {\n"
                  "    std::size_t resolved = 0;\n"
                  "    for (const auto symbol : symbols) {\n"
                  "        resolved += symbol != 0;\n"
                  "    }\n"
                  '    std::printf("%zu\\n", resolved);\n'
                  "    return resolved == sizeof symbols / sizeof *symbols ? 0 : 1;\n}\n")
    with open(names_file, "w", encoding="utf-8") as f:
        f.write("".join(name + "\n" for name in names))
    print(len(names))


if __name__ == "__main__":
    main()
