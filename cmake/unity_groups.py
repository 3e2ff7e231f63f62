"""Compiles a target's C++ sources in unity batches: writes one file per batch that includes
its sources, and chooses the batches so that they compile as the files do alone.

The files of a batch share one translation unit, so a name that one of them keeps to itself
(anonymous namespace, `static`, a namespace-scope constant or class, a macro left defined)
can clash with another's, or be picked up silently by another's unqualified use. Two files
share a batch only if no such name of either appears unqualified in the other, with one
exception: a constant named kSomething that both define for themselves (each file's log
target `kTarget`, say) and that no project header they include mentions is renamed in each
file of the batch by a macro around its #include. A file with a namespace-scope
`using namespace` goes last in its batch (the directive would reach the files after it), and
a file that includes an <asm/...> header (they clash with <termios.h>) is compiled alone.

    unity_groups.py BATCH_SIZE LIST_FILE OUT_DIR NAME [INCLUDE_DIR...]

LIST_FILE holds one source path a line; INCLUDE_DIRs are where quoted #includes are found.
Writes OUT_DIR/NAME_<k>.cxx for each batch of two or more files (only where its text
changes) and prints the files to compile, one a line: those batch files and the sources
left alone.
"""

import os
import re
import sys

IDENT = r"[A-Za-z_]\w*"
# Directives that bring in only literal operators: harmless to the files after.
HARMLESS_DIRECTIVES = {"std::literals", "std::chrono_literals", "std::string_literals",
                       "std::string_view_literals", "std::literals::chrono_literals",
                       "std::literals::string_literals", "std::literals::string_view_literals"}
GTEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P"}


_LITERALS = re.compile(r"""//[^\n]*|/\*.*?\*/|(?<!\w)R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'""", re.S)


def _blank(found):
    text = found.group(0)
    if text.startswith("/"):
        return "\n" * text.count("\n") or " "
    return '""' + "\n" * text.count("\n")


def _strip(text):
    """Removes comments, the contents of literals and preprocessor lines; gives (code, macros
    left defined, whether the file must be compiled alone)."""
    code = _LITERALS.sub(_blank, text.replace("\\\n", " "))
    macros, undone, alone = set(), set(), False
    lines = code.split("\n")
    for k, line in enumerate(lines):
        directive = re.match(r"\s*#\s*(\w+)\s*(.*)", line)
        if not directive:
            continue
        kind, rest = directive.groups()
        if kind == "define":
            macros.add(re.match(IDENT, rest).group(0))
        elif kind == "undef":
            undone.add(rest.strip())
        elif kind == "include" and rest.startswith("<asm/"):
            alone = True
        lines[k] = ""
    return "\n".join(lines), macros - undone, alone


def _drop_template_head(head):
    head = head.strip()
    while head.startswith("template"):
        start = head.find("<")
        depth = 0
        for k in range(start, len(head)):
            if head[k] == "<":
                depth += 1
            elif head[k] == ">":
                depth -= 1
                if depth == 0:
                    head = head[k + 1:].strip()
                    break
        else:
            return ""
    return head


def _declared(head, anonymous):
    """The name that the namespace-scope statement `head` declares and keeps to its file, as
    (name, signature). Aliases and using-declarations carry a signature: the same one in two
    files means the same thing. Others carry None. Names that start with '#' are whole
    declarations (specializations) that clash only with themselves."""
    head = re.sub(r"\[\[.*?\]\]", " ", _drop_template_head(head)).strip()
    if not head or re.match(r"(static_assert|extern|friend)\b", head):
        return None
    found = re.match(r"(?:namespace|using)\s+(" + IDENT + r")\s*=\s*(.*)$", head, re.S)
    if found:
        return found.group(1), re.sub(r"\s+", "", found.group(2))
    found = re.match(r"using\s+(?:typename\s+)?([\w:]+)$", head)
    if found:
        return found.group(1).split("::")[-1], found.group(1)
    if head.startswith("using"):
        return None
    found = re.match(r"(" + "|".join(GTEST_MACROS) + r")\s*\(\s*(" + IDENT + r")\s*,\s*(" + IDENT + r")", head)
    if found:
        return "{}_{}_Test".format(found.group(2), found.group(3)), None
    found = re.match(r"(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(" + IDENT + r")\s*(::|<)?", head)
    if found:
        if found.group(2):  # a specialization, or a member class defined out of line
            return "#" + re.sub(r"\s+", "", head), None
        return found.group(1), None
    # Outside an anonymous namespace only these keep a name to the file: `static`, and
    # constants (const at namespace scope has internal linkage) unless declared inline.
    static = re.match(r"static\b", head) is not None
    constant = (re.search(r"\b(?:constexpr|const)\b", re.split(r"[=({\[]", head, 1)[0]) is not None
                and not re.match(r"inline\b", head))
    if not (anonymous or static or constant):
        return None
    depth = 0
    for k, c in enumerate(head):
        if c == "<":
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
        elif depth == 0 and c in "(=[{":
            before = head[:k].rstrip()
            if re.search(r"operator\s*\S*$", before):
                return None  # an operator on the file's own types: the types clash first
            name = re.search(IDENT + r"$", before)
            if not name or before[:name.start()].rstrip().endswith("::"):
                return None  # an out-of-line definition of a declared member
            if c == "(" and not (anonymous or static):
                return None  # a function declared in a header
            return name.group(0), None
    name = re.search(IDENT + r"$", head)
    return (name.group(0), None) if name else None


class Source:
    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8", errors="replace") as f:
            code, macros, self.alone = _strip(f.read())
        self.macros = macros
        self.private = {m: None for m in macros}
        self.leaks = False
        self._walk(code, [(m.start(), m.group(0)) for m in re.finditer(r"[{};]", code)], 0, False)
        # Unqualified uses: not right after '::', '.' or '->'.
        self.uses = set()
        for found in re.finditer(r"(?<!\w)" + IDENT, code):
            before = code[max(0, found.start() - 64):found.start()].rstrip()[-2:]
            if not (before.endswith("::") or before.endswith(".") or before.endswith("->")):
                self.uses.add(found.group(0))

    def _walk(self, code, marks, k, anonymous):
        """Reads the namespace-scope statements from marks[k] (the positions of the braces
        and semicolons of `code`) up to the closing brace; gives the index after it."""
        start = marks[k - 1][0] + 1 if k else 0
        while k < len(marks):
            pos, c = marks[k]
            head = code[start:pos].strip()
            k += 1
            if c == "{":
                if re.fullmatch(r"(inline\s+)?namespace", head):
                    k = self._walk(code, marks, k, True)
                elif re.fullmatch(r"(inline\s+)?namespace\s+[\w:]+", head) or re.fullmatch(r'extern\s*""', head):
                    k = self._walk(code, marks, k, anonymous)
                else:
                    self._note(head, anonymous)
                    depth = 1
                    while depth and k < len(marks):
                        depth += {"{": 1, "}": -1, ";": 0}[marks[k][1]]
                        k += 1
                    # A class or a braced initializer ends at ';', a function body does not.
                    if k < len(marks) and marks[k][1] == ";" and not code[marks[k - 1][0] + 1:marks[k][0]].strip():
                        k += 1
                start = marks[k - 1][0] + 1 if k else 0
            elif c == ";":
                self._note(head, anonymous)
                start = pos + 1
            else:
                return k
        return k

    def _note(self, head, anonymous):
        directive = re.match(r"using\s+namespace\s+([\w:]+)", head)
        if directive:
            if directive.group(1).lstrip(":") not in HARMLESS_DIRECTIVES:
                self.leaks = True
            return
        declared = _declared(head, anonymous)
        if declared:
            name, signature = declared
            if name in self.private and self.private[name] != signature:
                signature = "#clash"
            self.private[name] = signature


RENAMEABLE = re.compile(r"k[A-Z]\w*$")


def project_headers_mention(path, include_dirs, cache):
    """The identifiers of the project headers that `path` includes, directly or not."""
    seen, stack, names = set(), [path], set()
    while stack:
        current = stack.pop()
        if current in seen:
            continue
        seen.add(current)
        if current not in cache:
            with open(current, encoding="utf-8", errors="replace") as f:
                text = f.read()
            included = []
            for name in re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, re.M):
                for base in [os.path.dirname(current)] + include_dirs:
                    candidate = os.path.normpath(os.path.join(base, name))
                    if os.path.isfile(candidate):
                        included.append(candidate)
                        break
            cache[current] = (set(re.findall(IDENT, _strip(text)[0])), included)
        mentioned, included = cache[current]
        if current != path:
            names |= mentioned
        stack.extend(included)
    return names


def renamed_apart(name, a, b):
    """Whether `name`, private to both files, may be renamed in each of them."""
    return (RENAMEABLE.match(name) is not None and a.private.get(name) is None and b.private.get(name) is None
            and name not in a.headers_mention and name not in b.headers_mention)


def clash(a, b):
    for x, y in ((a, b), (b, a)):
        for name, signature in x.private.items():
            if name.startswith("#"):
                if name in y.private:
                    return True
            elif name in y.uses and (signature is None or y.private.get(name) != signature):
                if name in y.private and name not in x.macros and name not in y.macros and renamed_apart(name, x, y):
                    continue
                return True
    return False


def batches(paths, size, include_dirs=()):
    sources = [Source(p) for p in paths]
    cache = {}
    for s in sources:
        s.headers_mention = project_headers_mention(s.path, list(include_dirs), cache)
    clashes = {s.path: set() for s in sources}
    for k, a in enumerate(sources):
        for b in sources[k + 1:]:
            if clash(a, b):
                clashes[a.path].add(b.path)
                clashes[b.path].add(a.path)
    found = []
    # Most constrained first; each to the smallest batch that takes it.
    for s in sorted(sources, key=lambda s: (-len(clashes[s.path]), s.path)):
        fits = [b for b in found
                if len(b) < size and not s.alone and not any(o.alone for o in b)
                and not (s.leaks and any(o.leaks for o in b))
                and not any(o.path in clashes[s.path] for o in b)]
        if fits:
            min(fits, key=len).append(s)
        else:
            found.append([s])
    ordered = [sorted(b, key=lambda s: (s.leaks, s.path)) for b in found]
    return sorted(ordered, key=lambda b: b[0].path)


def batch_text(batch):
    """The unity file of `batch`: its sources, each private name it shares with another of
    them renamed around its #include."""
    lines = ["// Generated by cmake/unity_groups.py: compiles these sources as one file."]
    for k, s in enumerate(batch):
        shared = sorted(n for n, signature in s.private.items()
                        if signature is None and RENAMEABLE.match(n) and n not in s.macros
                        and any(n in o.private for o in batch if o is not s))
        lines += ["#define {0} {0}_unity{1}".format(n, k) for n in shared]
        lines.append('#include "{}"'.format(s.path))
        lines += ["#undef {}".format(n) for n in shared]
    return "\n".join(lines) + "\n"


def main(argv):
    size, list_file, out_dir, name = int(argv[1]), argv[2], argv[3], argv[4]
    with open(list_file, encoding="utf-8") as f:
        paths = [os.path.abspath(line.strip()) for line in f if line.strip()]
    os.makedirs(out_dir, exist_ok=True)
    written = set()
    for k, batch in enumerate(batches(paths, max(1, size), [os.path.abspath(d) for d in argv[5:]])):
        if len(batch) == 1:
            print(batch[0].path)
            continue
        path = os.path.join(out_dir, "{}_{}.cxx".format(name, k))
        text = batch_text(batch)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        written.add(os.path.basename(path))
        print(path)
    for stale in os.listdir(out_dir):
        if stale.startswith(name + "_") and stale.endswith(".cxx") and stale not in written:
            os.remove(os.path.join(out_dir, stale))


if __name__ == "__main__":
    main(sys.argv)
