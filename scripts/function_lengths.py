#!/usr/bin/env python3
"""Lists the functions of C++ files that run over a number of lines, and the files that do.

A function counts from the first line of its signature to its closing brace. The scan is
textual: comments, strings and character literals are blanked first, then every brace block
whose head (the text since the previous ';', '{' or '}') ends in a parameter list is a function,
unless the head is a control statement, a class, a namespace or an initializer. Lambdas count as
part of the function around them.

  scripts/function_lengths.py [--max-function N] [--max-file N] [paths...]   (default: src/)
Exit status 1 when something is over either limit.
"""
import argparse
import os
import re
import sys

CONTROL = re.compile(r"^(if|for|while|switch|catch|do|else|return|try)\b")
CONTAINER = re.compile(r"\b(namespace|class|struct|union|enum)\b[^()]*$")


def blank(text):
    """The text with comments, strings and character literals replaced by spaces, newlines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(text):
    """(name, first line, last line) of each function defined in text."""
    code = blank(text)
    # Preprocessor lines take no part in the structure.
    code = re.sub(r"(?m)^[ \t]*#.*(\\\n.*)*$", lambda m: re.sub(r"[^\n]", " ", m.group(0)), code)
    found = []
    stack = []  # per open brace: ("func", name, line) or ("other",)
    head_start = 0
    for i, c in enumerate(code):
        if c in ";":
            head_start = i + 1
        elif c == "{":
            in_func = any(kind[0] == "func" for kind in stack)
            head = code[head_start:i]
            entry = ("other",)
            if not in_func:
                h = " ".join(head.split())
                h_nolead = re.sub(r"^(public|private|protected)\s*:\s*", "", h)
                if (
                    h_nolead.endswith(")")
                    or re.search(r"\)\s*(const|noexcept|override|final|->[^{]*|&|&&|\s)*$", h_nolead)
                    or re.search(r"\)\s*:", h_nolead)  # a constructor's initializer list
                ) and "(" in h_nolead and not CONTROL.match(h_nolead) and not CONTAINER.search(
                    h_nolead.split("(")[0]
                ) and not re.search(r"=\s*[^=]*$", h_nolead.split("(")[0]):
                    m = re.search(r"([~\w:<>=!+\-*/\[\]]+)\s*\(", h_nolead)
                    name = m.group(1) if m else h_nolead[:40]
                    # The signature begins at the first non-blank character of the head.
                    k = head_start
                    while k < i and code[k].isspace():
                        k += 1
                    entry = ("func", name, code.count("\n", 0, k) + 1)
            stack.append(entry)
            head_start = i + 1
        elif c == "}":
            if stack:
                entry = stack.pop()
                if entry[0] == "func" and not any(e[0] == "func" for e in stack):
                    found.append((entry[1], entry[2], code.count("\n", 0, i) + 1))
            head_start = i + 1
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--max-function", type=int, default=60)
    ap.add_argument("--max-file", type=int, default=500)
    ap.add_argument("paths", nargs="*", default=["src"])
    args = ap.parse_args()
    files = []
    for p in args.paths:
        if os.path.isdir(p):
            for root, _, names in os.walk(p):
                files += [os.path.join(root, f) for f in names if f.endswith((".cpp", ".h", ".cc"))]
        else:
            files.append(p)
    over = False
    for path in sorted(files):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        lines = text.count("\n") + (0 if text.endswith("\n") else 1)
        if lines > args.max_file:
            print(f"{path}: file of {lines} lines")
            over = True
        for name, first, last in functions(text):
            length = last - first + 1
            if length > args.max_function:
                print(f"{path}:{first}: {name} {length} lines")
                over = True
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
