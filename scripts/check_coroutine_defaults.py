#!/usr/bin/env python3
"""Finds a defaulted parameter on any function of src that returns an awaitable.

  check_coroutine_defaults.py SOURCE_ROOT [FILE...]

g++ 12 destroys a defaulted argument of class type twice when a coroutine's caller leaves it out
(a double free at the first call), and whether a type has a destructor can change with any later
edit, so no coroutine takes a defaulted argument at all: an overload, or a named value at each call.
With FILE arguments only those files are read (the check's own test); otherwise every .hpp, .cpp
and .h under SOURCE_ROOT/src. Each finding is printed as FILE:LINE: NAME; exit 1 when any.
"""
import os
import re
import sys


def without_comments_and_literals(text):
    """The text with comments and the insides of string and character literals blanked, newlines
    kept, so that positions still give line numbers."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            match = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not match:
                out.append(c)
                i += 1
                continue
            closing = ")" + match.group(1) + '"'
            end = text.find(closing, i + match.end())
            end = n if end < 0 else end + len(closing)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, start, opening, closing):
    """The index just past the bracket that closes the one at start, or -1."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == opening:
            depth += 1
        elif text[i] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
    return -1


def defaulted(params):
    """Whether a parameter list holds an = at its top level that is no comparison."""
    depth = 0
    for i, c in enumerate(params):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            # A stray > (a shift, a comparison) must not send the depth below the list's own.
            depth = max(0, depth - 1)
        elif c == "=" and depth == 0:
            before = params[i - 1] if i > 0 else ""
            after = params[i + 1] if i + 1 < len(params) else ""
            if before not in "=!<>" and after != "=":
                return True
    return False


AWAITABLE = re.compile(r"\bawaitable\s*<")
# using Task = boost::asio::awaitable<...>; (a function type or std::function naming one is no alias
# of an awaitable).
ALIAS = re.compile(r"\busing\s+([A-Za-z_]\w*)\s*=\s*(?:[\w:]+::)?awaitable\s*<[^;()]*;")
TRAILING = re.compile(r"\)\s*(?:const\s*)?(?:mutable\s*)?(?:noexcept\s*)?->\s*(?:[\w:]+::)?awaitable\s*<")
NAME = re.compile(r"\s*((?:[A-Za-z_]\w*\s*::\s*)*(?:operator\s*\S+?|~?[A-Za-z_]\w*))\s*\(")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return without_comments_and_literals(f.read())


def aliases(texts):
    """The names that the files give an awaitable type, as a pattern of return types."""
    names = sorted({name for text in texts for name in ALIAS.findall(text)})
    return re.compile(r"\b(?:awaitable\s*<" + "".join(r"|" + re.escape(n) + r"\b\s*<?" for n in names) + ")")


def findings(text, returns):
    found = []
    # A return type written first: awaitable<...> NAME(PARAMS)
    for match in returns.finditer(text):
        if text[match.end() - 1] == "<":
            end = matching(text, match.end() - 1, "<", ">")
        else:
            end = match.end()
        if end < 0:
            continue
        name = NAME.match(text, end)
        if not name:
            continue
        close = matching(text, name.end() - 1, "(", ")")
        if close > 0 and defaulted(text[name.end():close - 1]):
            found.append((text.count("\n", 0, match.start()) + 1, name.group(1)))
    # A trailing return type: NAME(PARAMS) -> awaitable<...>
    for match in TRAILING.finditer(text):
        close = match.start() + 1
        depth, i = 0, close - 1
        while i >= 0:
            if text[i] == ")":
                depth += 1
            elif text[i] == "(":
                depth -= 1
                if depth == 0:
                    break
            i -= 1
        if i >= 0 and defaulted(text[i + 1:close - 1]):
            name = re.search(r"([A-Za-z_]\w*)\s*$", text[:i])
            found.append((text.count("\n", 0, i) + 1, name.group(1) if name else "lambda"))
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    files = argv[2:]
    if not files:
        for folder, _, names in os.walk(os.path.join(root, "src")):
            files += [os.path.join(folder, name) for name in sorted(names) if name.endswith((".hpp", ".cpp", ".h"))]
    texts = {path: read(path) for path in sorted(files)}
    returns = aliases(texts.values())
    bad = 0
    for path, text in texts.items():
        for line, name in findings(text, returns):
            print(f"{os.path.relpath(path, root)}:{line}: {name} returns an awaitable and takes a defaulted argument", file=sys.stderr)
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
