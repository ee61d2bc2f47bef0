#!/usr/bin/env python3
"""Finds the co_await forms that GCC 12 compiles wrongly (docs/OVERVIEW.md,
"Coroutines"). Reads the C++ sources under the given folders; prints each
place with the form's name and exits 1 when there is any.

The forms:
  condition   `if (…co_await f()…)` or `switch (…co_await f()…)`: a co_await whose
              operand is not a named task, in the condition of an if or switch
              without an init-statement. The awaited temporary is kept outside
              the coroutine frame and is garbage once the coroutine resumes.
  ternary     `co_await (c ? f() : g())`: a conditional expression as the operand.
  aggregate   `Look{…}`, `{…}` or a lambda that copies a captured value, in a
              full-expression that also awaits: such a temporary's members
              are destroyed twice. Only members with destructors matter, so
              a lambda that copies nothing but pointers, numbers, `this` or
              references passes, and so do braces around one of our types
              whose members have no destructors.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".h")

# Types whose copies need no destructor: a member or capture of these is harmless
# when destroyed twice.
TRIVIAL_TYPES = {
    "bool", "char", "int", "unsigned", "long", "short", "float", "double", "size_t",
    "qint8", "quint8", "qint16", "quint16", "qint32", "quint32", "qint64", "quint64",
    "qsizetype", "qreal", "uchar", "ushort", "uint", "ulong", "QRgb", "QChar", "QPoint",
    "QPointF", "QSize", "QSizeF", "QRect", "QRectF", "QColor", "QMargins", "QLatin1String",
    "QLatin1StringView", "QStringView", "int8_t", "uint8_t", "int16_t", "uint16_t",
    "int32_t", "uint32_t", "int64_t", "uint64_t", "std::size_t", "std::int64_t",
    "std::uint64_t", "std::chrono::milliseconds", "std::chrono::seconds",
    "std::coroutine_handle<>", "Qt::Orientation", "Qt::Alignment",
}


LITERAL = re.compile(
    r"//[^\n]*"
    r"|/\*.*?\*/"
    r"|R\"([^(\s]*)\(.*?\)\1\""
    r"|\"(?:\\.|[^\"\\\n])*\""
    r"|(?<![0-9A-Fa-f_])'(?:\\.|[^'\\\n])*'",  # not a digit separator (1'000)
    re.S)


def blank_comments_and_strings(src):
    """The source with comments and the insides of literals blanked, lines kept."""
    def blank(m):
        token = m.group(0)
        inside = re.sub(r"[^\n]", " ", token)
        if token.startswith(("//", "/*")):
            return inside
        return token[0] + inside[1:-1] + token[-1]
    return LITERAL.sub(blank, src)


class Brackets:
    """Every bracket of a file matched once: `match[i]` for a bracket at i."""

    def __init__(self, text):
        self.text = text
        self.match = {}
        stack = []
        closing = {")": "(", "]": "[", "}": "{"}
        for m in re.finditer(r"[()\[\]{}]", text):
            i, c = m.start(), m.group(0)
            if c in "([{":
                stack.append(i)
            elif c in ")]}":
                while stack and text[stack[-1]] != closing[c]:
                    stack.pop()  # a stray bracket (a macro's half): skipped
                if stack:
                    j = stack.pop()
                    self.match[i] = j
                    self.match[j] = i
        self.opens = sorted(i for i in self.match if text[i] in "([{")

    def enclosing(self, at):
        """The open brackets around position at, innermost first."""
        result = []
        for i in self.opens:
            if i >= at:
                break
            if self.match[i] > at:
                result.append(i)
        return list(reversed(result))

    def tail(self, i, width=200):
        return self.text[max(0, i - width):i].rstrip()

    def is_lambda_introducer(self, i):
        """Whether the [ at i starts a lambda (not a subscript or an attribute)."""
        text = self.text
        if text.startswith("[[", i) or (i > 0 and text[i - 1] == "["):
            return False
        before = self.tail(i)
        if before and re.search(r"[\w)\]]$", before) and not re.search(r"\b(return|co_return|co_await|co_yield)$", before):
            return False
        close = self.match.get(i)
        if close is None:
            return False
        return bool(re.match(r"\s*(\(|\{|mutable\b|->)", text[close + 1:close + 40]))

    def is_block(self, i):
        """Whether the { at i opens a block or a function's or lambda's body (not a braced value)."""
        before = self.tail(i)
        if not before or before[-1] in ";{}:)]":
            return True
        if re.search(r"\b(else|do|try|mutable|noexcept|const|override|final)$", before):
            return True
        if re.search(r"\)\s*(mutable\s*)?(noexcept\s*)?->\s*[\w:<>,\s*&]+$", before):
            return True  # a lambda's or function's trailing return type
        return False

    def lambda_body(self, i):
        """For a lambda introducer at i: (capture list end, body open, body close), or None."""
        close = self.match.get(i)
        j = close + 1
        m = re.match(r"\s*", self.text[j:])
        j += m.end()
        if self.text[j:j + 1] == "(":
            j = self.match.get(j, j) + 1
        k = self.text.find("{", j)
        if k < 0 or k not in self.match:
            return None
        return close, k, self.match[k]


def line_of(text, i):
    return text.count("\n", 0, i) + 1


CONTROL = re.compile(r"\b(if|while|switch|for|catch)\s*(constexpr\s*)?$")


def statement_around(b, at):
    """The full-expression holding position at: (start, end, condition paren or None)."""
    text = b.text
    container = None
    for i in b.enclosing(at):
        c = text[i]
        if c == "(" and CONTROL.search(b.tail(i)):
            # The condition of a control statement (an if's init-statement apart).
            close = b.match[i]
            part_start = i + 1
            for k in range(i + 1, close):
                if text[k] == ";" and all(not (o < k < b.match[o]) for o in b.enclosing(at) if i < o < at):
                    if k < at:
                        part_start = k + 1
                    else:
                        return part_start, k, i
            return part_start, close, i
        if c == "{" and b.is_block(i):
            container = i
            break
    lo = container + 1 if container is not None else 0
    hi = b.match[container] if container is not None else len(text)
    # The statement's start: the last boundary at the container's level before at.
    start = lo
    k = lo
    while k < at:
        c = text[k]
        if c in "([{" and k in b.match:
            close = b.match[k]
            if close > at:
                k += 1  # the bracket holding at: its inside is the statement's
                continue
            if c == "{" and b.is_block(k):
                start = close + 1
            elif c == "(" and CONTROL.search(b.tail(k)):
                start = close + 1
            k = close + 1
            continue
        if c == ";":
            start = k + 1
        k += 1
    # Its end: the next ; at that level.
    end = at
    while end < hi:
        c = text[end]
        if c in "([{" and end in b.match:
            end = b.match[end] + 1
            continue
        if c in ";)]}":
            break
        end += 1
    return start, end, None


def aggregates_with_destructors(sources):
    """Our struct types that are aggregates and hold a member with a destructor."""
    definitions = {}
    for text in sources.values():
        if "struct" not in text:
            continue
        brackets = Brackets(text)
        for m in re.finditer(r"\bstruct\s+(\w+)\s*(?:final\s*)?\{", text):
            name = m.group(1)
            open_brace = text.index("{", m.start())
            close = brackets.match.get(open_brace, -1)
            if close < 0:
                continue
            body = text[open_brace + 1:close]
            definitions.setdefault(name, []).append(body)
    enums = set()
    for text in sources.values():
        enums.update(re.findall(r"\benum\s+(?:class\s+)?(\w+)", text))

    def members(body):
        # Top-level declarations of the body, nested bodies skipped.
        depth, top = 0, []
        for c in body:
            if c == "{":
                depth += 1
                top.append(";")
            elif c == "}":
                depth -= 1
            elif depth == 0:
                top.append(c)
        for decl in "".join(top).split(";"):
            decl = decl.strip()
            if not decl or decl.startswith(("using ", "static ", "friend ", "typedef ", "template")):
                continue
            if "(" in decl.split("=")[0]:
                continue  # a function
            yield decl

    result = {}

    def holds_destructor(name, seen):
        if name in result:
            return result[name]
        if name in seen:
            return True
        seen.add(name)
        for body in definitions.get(name, []):
            if re.search(r"\b(virtual|private|protected)\b", body) or re.search(r"(^|[^\w~])" + name + r"\s*\(", body) \
                    or re.search(r"~" + name + r"\s*\(", body):
                result[name] = False  # not an aggregate (or one with its own destructor: never twice)
                return False
            for decl in members(body):
                kind = re.sub(r"\s*=.*$", "", decl, flags=re.S)
                kind = re.sub(r"\[[^]]*\]\s*$", "", kind).strip()
                kind = re.sub(r"\s*\w+$", "", kind).strip()  # drop the member's name
                kind = re.sub(r"^(const|mutable|inline|constexpr)\s+", "", kind)
                if not kind or kind.endswith(("*", "&")):
                    continue
                bare = kind.split("::")[-1]
                if kind in TRIVIAL_TYPES or bare in TRIVIAL_TYPES or bare in enums:
                    continue
                if bare in definitions and not holds_destructor(bare, seen):
                    continue
                result[name] = True
                return True
        result[name] = False
        return False

    return {name for name in definitions if holds_destructor(name, set())}


def declared_trivially(text, name, before):
    """Whether `name`, captured by a lambda at `before`, is declared as a pointer or a number."""
    window = text[max(0, before - 20000):before]
    decls = list(re.finditer(r"([\w:<>]+)\s*(\*|&)?\s*\b" + re.escape(name) + r"\b\s*(=|\(|\{|;|,|\))", window))
    for m in reversed(decls):
        kind, mark = m.group(1), m.group(2)
        if kind in ("return", "co_return", "co_await", "delete", "new", "case", "else", "this"):
            continue
        if mark == "*":
            return True
        if mark == "&":
            return False  # a reference to something: its copy may need a destructor
        if kind == "auto":
            # auto* p / auto p = new …: a pointer
            tail = window[m.end() - 1:m.end() + 120]
            return bool(re.match(r"\s*=\s*(new\b|this\b|&|qobject_cast|static_cast<[^>]*\*>|dynamic_cast<[^>]*\*>)", tail)) or \
                window[max(0, m.start() - 1):m.start() + 5].startswith("auto*")
        bare = kind.split("::")[-1]
        return kind in TRIVIAL_TYPES or bare in TRIVIAL_TYPES
    return False


def check_file(path, text, aggregates):
    problems = []
    b = Brackets(text)
    lambdas = []
    for i in b.opens:
        if text[i] == "[" and b.is_lambda_introducer(i):
            body = b.lambda_body(i)
            if body:
                lambdas.append((i,) + body)
    for m in re.finditer(r"\bco_await\b", text):
        at = m.start()
        start, end, condition = statement_around(b, at)
        operand_at = m.end() + len(text[m.end():]) - len(text[m.end():].lstrip())
        operand = text[operand_at:end]
        # --- condition: a co_await at the top of an if's or a switch's condition
        if condition is not None and re.search(r"\b(if|switch)\s*(constexpr\s*)?$", b.tail(condition)):
            declares = re.match(r"\s*(const\s+)?[\w:<>]+\s*[&*]?\s+\w+\s*=", text[start:end])
            named = re.match(r"(std::move\(\s*[\w.]+\s*\)|[\w.]+)\s*($|[)!=<>&|+\-*/%;?])", operand)
            inside_call = any(text[o] == "(" and re.search(r"[\w>]$", b.tail(o)) for o in b.enclosing(at) if o > condition)
            if not declares and not named and not inside_call:
                problems.append((line_of(text, at), "condition",
                                 "await a named task in an if or switch condition: "
                                 "QCoro::Task<...> t = f(...); if (co_await std::move(t)) ..."))
        # --- ternary: a conditional expression as the operand
        if text[operand_at:operand_at + 1] == "(" and operand_at in b.match:
            close = b.match[operand_at]
            k = operand_at + 1
            while k < close:
                if text[k] in "([{" and k in b.match:
                    k = b.match[k] + 1
                    continue
                if text[k] == "?":
                    problems.append((line_of(text, at), "ternary", "name the chosen task first, then await it"))
                    break
                k += 1
        # --- aggregate and lambda temporaries in the same full-expression
        for l_start, l_close, l_brace, l_end in lambdas:
            if not (start <= l_start and l_end <= end) or l_brace < at < l_end:
                continue
            for capture in [c.strip() for c in text[l_start + 1:l_close].split(",") if c.strip()]:
                if capture in ("this", "&") or capture.startswith("&"):
                    continue
                if capture in ("=", "*this") or "=" in capture or not declared_trivially(text, capture, l_start):
                    problems.append((line_of(text, l_start), "aggregate",
                                     "a lambda that copies '%s' in a statement that awaits: make it (or what "
                                     "takes it) before the statement" % capture))
                    break
        inside_lambda = [(ls, le) for ls, _, lb, le in lambdas if start <= ls and le <= end and not (lb < at < le)]
        span = text[start:end]
        for c in re.finditer(r"\b(\w+)\s*\{", span):
            pos = start + c.end() - 1
            if c.group(1) not in aggregates or b.is_block(pos) or any(ls <= pos <= le for ls, le in inside_lambda):
                continue
            problems.append((line_of(text, pos), "aggregate",
                             "%s{...} in a statement that awaits: make it before the statement" % c.group(1)))
        # A variable of such a type made with braces around the awaited value.
        for c in re.finditer(r"\b(\w+)\s+\w+\s*\{", span):
            pos = start + c.end() - 1
            if c.group(1) not in aggregates or b.is_block(pos) or any(ls <= pos <= le for ls, le in inside_lambda):
                continue
            problems.append((line_of(text, pos), "aggregate",
                             "%s made with braces in a statement that awaits: await into a variable first" % c.group(1)))
        for c in re.finditer(r"[(,]\s*\{", span):
            brace = start + c.end() - 1
            close = b.match.get(brace)
            if close is None or not text[brace + 1:close].strip() or any(ls <= brace <= le for ls, le in inside_lambda):
                continue
            problems.append((line_of(text, brace), "aggregate",
                             "a braced value in a statement that awaits: name its type and make it before the statement"))
    return problems


# Marks a file that holds the wrong forms on purpose (their reproductions).
ON_PURPOSE = "check_coroutines: wrong forms on purpose"

SELF_TEST = r"""
struct Look { QString icon; QColor a; };
struct Plain { int a; QColor c; Widget* w; };
struct Holder { Look look; };
// GOOD: none of these is reported
Task<> g1() { co_await f(); }
Task<> g2() { auto t = f(); if (co_await std::move(t)) n++; }
Task<> g3() { if (int r = co_await f(); r > 0) n++; }
Task<> g4() { if (auto r = co_await f()) n++; }
Task<> g5() { QDialog* dialog = make(); auto x = co_await choiceOf(dialog, [dialog] { return dialog->chosen(); }); }
Task<> g6() { const Look look{QStringLiteral("x"), c}; co_await ask(this, look); }
Task<> g7() { co_await f(Plain{1, c, nullptr}); }
Task<> g8() { int k = 3; co_await f([k, this, &n] { return k; }); }
Task<> g9() { co_await f(std::move(reply)); }
Task<> g10() { while (co_await f() > 0) n++; }
Task<> g11() { n += b ? co_await f() : 0; }
Task<> g12() { auto l = [s] { return s; }; co_await f(std::move(l)); }
Task<> g13() { co_await f(QSize{1, 2}, QString{}); }
Task<> g14() { auto t = run([s] { return s; }); co_await t; }
Task<> g15() { auto t = f(); if (!co_await std::move(t) || !self) co_return; }
Task<> g16() { co_await g([]() -> Task<> { if (co_await std::move(inner)) n++; co_return; }()); }
Task<> g17() { co_await f(a, {}); }
Task<> g18() { const Plain p = co_await f(); Look look{p.a}; }
// BAD: each of these is reported
Task<> b1() { if (co_await f()) n++; }
Task<> b2() { if (!co_await f()) { n++; } }
Task<> b3() { switch (co_await f()) { default: break; } }
Task<> b4() { if (x && co_await f() > 0) n++; }
Task<> b5() { n += co_await (b ? f() : g()); }
Task<> b6() { QString s; co_await f([s] { return s; }); }
Task<> b7() { co_await f([=] { return s; }); }
Task<> b8() { co_await f([p = std::move(p)] { return p; }); }
Task<> b9() { co_await ask(this, Look{QStringLiteral("x"), c}); }
Task<> b10() { n += plain(Holder{}) + co_await f(); }
Task<> b11() { co_await f(a, {QString::number(1), c}); }
Task<> b12() { const bool yes = co_await ConfirmDialog::ask(this, t, ConfirmDialog::Look{QStringLiteral("d"), k, k}); }
Task<> b13() { if ((co_await f()) > 0) n++; }
Task<> b14() { Look look{co_await f()}; }
"""


def self_test():
    """Checks the checker on the snippets above: every BAD line reported, no GOOD one."""
    text = blank_comments_and_strings(SELF_TEST)
    lines = SELF_TEST.splitlines()
    bad_from = next(i for i, line in enumerate(lines, 1) if line.startswith("// BAD"))
    reported = {line for line, _, _ in check_file("self-test", text, aggregates_with_destructors({"self": text}))}
    expected = {i for i, line in enumerate(lines, 1) if i > bad_from and line.startswith("Task<>")}
    wrongly = sorted(reported - expected)
    missed = sorted(expected - reported)
    for i in wrongly:
        print("self-test: reported a right form: " + lines[i - 1])
    for i in missed:
        print("self-test: missed a wrong form: " + lines[i - 1])
    cases = sum(1 for line in lines if line.startswith("Task<>"))
    print("check_coroutines self-test: %d passed, %d failed" % (cases - len(wrongly) - len(missed), len(wrongly) + len(missed)))
    return 1 if wrongly or missed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = os.getcwd()
    folders = argv[1:] or ["tavelo_desktop", "tavelo_shared", "runner", "tests", "bench"]
    sources = {}
    for folder in folders:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = [d for d in dirnames if not d.startswith(("build", "."))]
            for name in filenames:
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(dirpath, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        raw = f.read()
                    if ON_PURPOSE not in raw:
                        sources[os.path.relpath(path, root)] = blank_comments_and_strings(raw)
    aggregates = aggregates_with_destructors(sources)
    problems = []
    for path in sorted(sources):
        text = sources[path]
        if "co_await" not in text:
            continue
        for line, form, advice in check_file(path, text, aggregates):
            problems.append("%s:%d: %s: %s" % (path, line, form, advice))
    for problem in sorted(set(problems)):
        print(problem)
    if problems:
        print("check_coroutines: %d place(s) in forms our compiler (GCC 12) gets wrong; see docs/OVERVIEW.md, "
              "\"Coroutines\"" % len(set(problems)), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
