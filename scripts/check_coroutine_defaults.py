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
        elif (raw := RAW_STRING.match(text, i)) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            # R"x(...)x", also behind an encoding prefix (u8R, uR, UR, LR): nothing inside it ends
            # it but its own closing, quotes and newlines included.
            closing = ")" + raw.group(1) + '"'
            end = text.find(closing, raw.end())
            end = n if end < 0 else end + len(closing)
            out.append('""' + re.sub(r"[^\n]", " ", text[raw.start() + 2:end]))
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


PAIRS = {")": "(", "]": "[", "}": "{"}


def brackets(text, start):
    """Walks text from start keeping the open brackets; yields (index, character, open). A > closes
    only an angle bracket that is the innermost one open, and a closing parenthesis, bracket or
    brace drops the angles left open inside it: a comparison in parentheses (N >= 2), a shift or
    an arrow does not end a template's argument list."""
    stack = []
    for i in range(start, len(text)):
        c = text[i]
        if c in "([{":
            stack.append(c)
        elif c in ")]}":
            # Angles left open inside were comparisons.
            while stack and stack[-1] == "<":
                stack.pop()
            if stack and stack[-1] == PAIRS[c]:
                stack.pop()
        elif c == "<":
            stack.append(c)
        elif c == ">" and stack and stack[-1] == "<" and text[i - 1:i] != "-":
            stack.pop()
        yield i, c, stack


def matching(text, start):
    """The index just past the bracket that closes the one at start, or -1."""
    for i, c, stack in brackets(text, start):
        if not stack:
            return i + 1
    return -1


def defaulted(params):
    """Whether a parameter list holds an = at its top level that is no comparison."""
    for i, c, stack in brackets(params, 0):
        if c == "=" and not stack:
            before = params[i - 1] if i > 0 else ""
            after = params[i + 1] if i + 1 < len(params) else ""
            if before not in "=!<>" and after != "=":
                return True
    return False


RAW_STRING = re.compile(r'(?:u8|u|U|L)?R"([^()\\ \n]{0,16})\(')
# Other names of an awaitable type (a function type or std::function naming one is none):
#   using Task = boost::asio::awaitable<...>;
#   typedef boost::asio::awaitable<...> Task;
#   #define TASK boost::asio::awaitable<...>    and    #define TASK(T) boost::asio::awaitable<T>
ALIAS = re.compile(r"\busing\s+([A-Za-z_]\w*)\s*=\s*(?:[\w:]+::)?awaitable\s*<[^;()]*;")
TYPEDEF = re.compile(r"\btypedef\s+(?:[\w:]+::)?awaitable\s*<[^;()]*>\s*([A-Za-z_]\w*)\s*;")
MACRO = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)(\([^)\n]*\))?[ \t]+(?:[\w:]+::)?awaitable\s*<", re.M)
# What may stand between a parameter list and its trailing return type.
QUALIFIERS = r"(?:(?:const|volatile|mutable|&&|&|noexcept\s*(?:\((?:[^()]|\([^()]*\))*\))?|\[\[[^\]]*\]\])\s*)*"
NAME = re.compile(r"\s*((?:[A-Za-z_]\w*\s*::\s*)*(?:operator\s*\S+?|~?[A-Za-z_]\w*))\s*\(")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return without_comments_and_literals(f.read())


class Returns:
    """The return types that are awaitables: the type itself and the names the files give it."""

    def __init__(self, texts):
        names = {name for text in texts for pattern in (ALIAS, TYPEDEF) for name in pattern.findall(text)}
        macros = {match.group(1): bool(match.group(2)) for text in texts for match in MACRO.finditer(text)}
        # A function-like macro is named with its arguments: TASK(int).
        self.with_arguments = {name for name, function in macros.items() if function}
        names = sorted(names | set(macros))
        alternatives = r"awaitable\s*<" + "".join(r"|" + re.escape(n) + r"\b\s*[<(]?" for n in names)
        self.first = re.compile(r"\b(?:" + alternatives + ")")
        self.trailing = re.compile(r"\)\s*" + QUALIFIERS + r"->\s*(?:[\w:]+::)?(?:" + alternatives + ")")

    def end(self, text, match):
        """Where the return type that match starts ends, or -1."""
        last = text[match.end() - 1]
        if last == "<" or (last == "(" and match.group(0).rstrip("(").strip() in self.with_arguments):
            return matching(text, match.end() - 1)
        if last == "(":
            return match.end() - 1  # an alias called as a constructor: no declaration follows
        return match.end()


def findings(text, returns):
    found = []
    # A return type written first: awaitable<...> NAME(PARAMS)
    for match in returns.first.finditer(text):
        end = returns.end(text, match)
        if end < 0:
            continue
        name = NAME.match(text, end)
        if not name:
            continue
        close = matching(text, name.end() - 1)
        if close > 0 and defaulted(text[name.end():close - 1]):
            found.append((text.count("\n", 0, match.start()) + 1, name.group(1)))
    # A trailing return type: NAME(PARAMS) -> awaitable<...>
    for match in returns.trailing.finditer(text):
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
    returns = Returns(texts.values())
    bad = 0
    for path, text in texts.items():
        for line, name in findings(text, returns):
            print(f"{os.path.relpath(path, root)}:{line}: {name} returns an awaitable and takes a defaulted argument", file=sys.stderr)
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
