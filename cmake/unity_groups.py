#!/usr/bin/env python3
"""Sorts a target's sources into batches for a unity build.

Two sources whose namespace-scope declarations share a name never share a batch: file-local
helpers (anonymous namespaces, statics) that happen to have the same name would otherwise be
redefinitions, or silently overload each other, once the files are compiled as one. Nor does a
source that declares a name at namespace scope share a batch with one that declares the same name
locally, which would shadow it. A source that replaces operator new or delete is compiled alone:
inlined into its neighbours, the replacement would meet their allocations.

Usage: unity_groups.py BATCH_SIZE FILE...  Prints one batch number per file, in the given order.
"""

import re
import sys

_TOKEN = re.compile(r"[A-Za-z_][A-Za-z_0-9]*|::|\[\[|\]\]|.", re.S)
_SKIP_WORDS = {
    "alignas", "alignof", "asm", "auto", "bool", "char", "const", "consteval", "constexpr",
    "constinit", "decltype", "default", "delete", "double", "explicit", "extern", "final", "float",
    "friend", "inline", "int", "long", "noexcept", "operator", "override", "requires", "short",
    "signed", "sizeof", "static", "static_assert", "template", "thread_local", "typename",
    "unsigned", "void", "volatile",
}
_CLASS_WORDS = {"class", "struct", "union", "enum"}


def _strip(text):
    """Removes comments, string and character literals and preprocessor lines."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            continue
        if c == "/" and text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        if c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
            continue
        raw = re.match(r'(?:u8|[uUL])?R"([^(\s]*)\(', text[i:i + 40])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i + raw.end())
            i = n if end < 0 else end + len(raw.group(1)) + 2
            out.append(' "" ')
            continue
        if c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1  # digit separator
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append(' "" ')
            continue
        if c == "\n":
            at_line_start = True
        elif not c.isspace():
            at_line_start = False
        out.append(c)
        i += 1
    return "".join(out)


_NOT_A_TYPE = {"return", "case", "new", "delete", "throw", "co_return", "co_yield", "else", "do",
               "goto", "sizeof", "typename", "operator", "namespace", "using", "template"}


def _tokens(text):
    return [t for t in _TOKEN.findall(_strip(text)) if not t.isspace()]


def local_names(tokens):
    """Names that look declared anywhere: after a type, before an initialiser or a separator."""
    names = set()
    for i in range(1, len(tokens) - 1):
        tok, prev, nxt = tokens[i], tokens[i - 1], tokens[i + 1]
        if not re.match(r"[A-Za-z_]", tok) or tok in _SKIP_WORDS or tok in _NOT_A_TYPE:
            continue
        declared_after = (re.match(r"[A-Za-z_]", prev) and prev not in _NOT_A_TYPE) or prev in (">", "*", "&")
        if (declared_after and nxt in ("=", "(", "{", ";", ",", ")", ":", "[")) or (prev == "using" and nxt == "="):
            names.add(tok)
    return names


def declared_names(tokens):
    """Names declared at namespace scope (not qualified names of out-of-line definitions)."""
    names = set()
    stack = []  # True for a namespace (or linkage) block, False for any other block
    parens = 0
    done = False  # this declaration's name is known (or it has none worth knowing)
    statement = []
    for i, tok in enumerate(tokens):
        at_namespace_scope = all(stack)
        if tok == "{":
            opens_namespace = bool(statement) and (statement[0] in ("namespace", "inline", "extern"))
            if at_namespace_scope and parens == 0 and opens_namespace:
                stack.append(True)
                statement, done = [], False
            else:
                stack.append(False)
            continue
        if tok == "}":
            if stack:
                stack.pop()
            if all(stack):
                statement, done = [], False
                parens = 0
            continue
        if not at_namespace_scope:
            continue
        if tok in "([":
            parens += 1
        elif tok in ")]":
            parens = max(0, parens - 1)
        if tok == ";" and parens == 0:
            statement, done = [], False
            continue
        statement.append(tok)
        if done or parens > (1 if tok == "(" else 0):
            continue
        first = statement[0]
        if first == "using":
            if len(statement) == 2:
                if i + 1 < len(tokens) and tokens[i + 1] == "=":
                    names.add(tok)
                done = True
            continue
        if first == "namespace":
            continue
        if not re.match(r"[A-Za-z_]", tok):
            continue
        nxt = tokens[i + 1] if i + 1 < len(tokens) else ""
        prev = tokens[i - 1] if i > 0 else ""
        if tok.isupper() or tok in _SKIP_WORDS or tok in _CLASS_WORDS:
            if tok.isupper() and len(tok) > 1 and nxt == "(" and len(statement) == 1:
                done = True  # a macro such as TEST(...): its block is not a declaration
            continue
        if prev in _CLASS_WORDS:
            names.add(tok)
            done = True
        elif nxt in ("(", "=", "{", ";", "[", ",") and nxt != "::":
            if prev in (".", "->", "~"):
                continue
            if prev != "::":
                names.add(tok)
            done = True
    return names


def main():
    size = int(sys.argv[1])
    files = sys.argv[2:]
    groups = []  # lists of (namespace-scope names, local names)
    result = []
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            tokens = _tokens(f.read())
        names = declared_names(tokens)
        locals_ = local_names(tokens)
        if any(a == "operator" and b in ("new", "delete") for a, b in zip(tokens, tokens[1:])):
            groups.append([None] * size)
            result.append(len(groups) - 1)
            continue

        def fits(group):
            return len(group) < size and all(
                not (names & other) and not (names & other_locals) and not (locals_ & other)
                for other, other_locals in group)

        for index, group in enumerate(groups):
            if fits(group):
                group.append((names, locals_))
                result.append(index)
                break
        else:
            groups.append([(names, locals_)])
            result.append(len(groups) - 1)
    print(";".join(str(g) for g in result))


if __name__ == "__main__":
    main()
