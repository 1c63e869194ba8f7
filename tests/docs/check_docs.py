#!/usr/bin/env python3
"""Checks the documentation against the tree it describes.

    check_docs.py ROOT [--max-readme-lines N]

For ROOT/README.md and every ROOT/docs/*.md:
- every relative link resolves: [text](path), [text](path#anchor), [text](#anchor) and
  reference definitions ([name]: path). A path is relative to the page; an anchor must be
  the GitHub slug of a heading of the page it points into.
- every repository path named in backticks outside code blocks exists: a span whose first
  word starts with a top-level entry of ROOT (`scripts/bench`, `tools/exporter/`,
  `./run --once`) or with a folder of ROOT/src (`platform/linux/unique_fd.h`). A `*` in the
  path must match something; the part before a placeholder (`<name>`) must exist.
- README.md has at most N lines (default 150: a few screens).
- where ROOT/tests/check_layering.cmake exists, the include table of docs/architecture.md
  (header "| folder | may include | OS headers | libraries |") has exactly its rows.

Prints one line per fault and exits 1 when there is any; prints what it checked otherwise.
"""
import glob
import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
# [text](target) or [text](target "title"); images too. Not nested brackets in the text.
INLINE_LINK = re.compile(r"\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading, seen):
    """GitHub's anchor for a heading: the text without markup, lower case, punctuation
    dropped but for - and _, spaces as dashes; a repeated slug gets -1, -2, ..."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = text.replace("`", "")
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    text = text.replace(" ", "-")
    base, count = text, seen.get(text, 0)
    if count:
        text = f"{base}-{count}"
    seen[base] = count + 1
    return text


def anchors_of(path, cache):
    if path not in cache:
        seen, anchors = {}, set()
        with open(path, encoding="utf-8") as page:
            for _, line in prose_lines(page.read()):
                match = HEADING.match(line)
                if match:
                    anchors.add(slug(match.group(2), seen))
        cache[path] = anchors
    return cache[path]


def check_link(root, page, target, anchors_cache):
    """The fault of one link target, or None."""
    if not target or SCHEME.match(target):
        return None
    path, _, anchor = target.partition("#")
    if path.startswith("/"):
        return f"link {target}: an absolute path (links are relative to the page)"
    resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
    if not os.path.exists(resolved):
        return f"link {target}: no {os.path.relpath(resolved, root)}"
    if anchor:
        if not resolved.endswith(".md") or not os.path.isfile(resolved):
            return f"link {target}: an anchor into a file that is not a page"
        if anchor not in anchors_of(resolved, anchors_cache):
            return f"link {target}: no heading #{anchor} in {os.path.relpath(resolved, root)}"
    return None


def repository_roots(root):
    """First path parts that name the repository's own files: its top-level entries (but
    build trees) and the folders of src/, which the pages name without the src/ prefix."""
    top = {name for name in os.listdir(root) if not name.startswith("build")}
    src = os.path.join(root, "src")
    folders = {name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name))} if os.path.isdir(src) else set()
    return top, folders


def check_path(root, span, roots):
    """The fault of a backticked span that names a repository path, or None."""
    words = span.split()
    if not words:
        return None
    word = words[0]
    relative = word[2:] if word.startswith("./") else word
    first = relative.split("/", 1)[0]
    top, src_folders = roots
    if word.startswith("./") or ("/" in relative and first in top):
        candidate = relative
    elif "/" in relative and first in src_folders:
        candidate = "src/" + relative
    else:
        return None
    placeholder = re.search(r"[<{]|\.\.\.", candidate)
    if placeholder:
        candidate = candidate[: placeholder.start()].rsplit("/", 1)[0]
        return None if os.path.isdir(os.path.join(root, candidate)) else f"path `{word}`: no {candidate}/"
    candidate = candidate.rstrip(",.;:")
    full = os.path.join(root, candidate)
    if "*" in candidate:
        return None if glob.glob(full) else f"path `{word}`: nothing matches {candidate}"
    if candidate.endswith("/") and not os.path.isdir(full):
        return f"path `{word}`: no folder {candidate}"
    return None if os.path.exists(full) else f"path `{word}`: no {candidate}"


def layering_rows(root):
    """{folder: (may include, OS headers, libraries)} from the layering check's table."""
    with open(os.path.join(root, "tests", "check_layering.cmake"), encoding="utf-8") as file:
        text = file.read()
    block = re.search(r"set\(layers\s+(.*?)\)", text, re.S)
    rows = {}
    for row in re.findall(r'"([^"]*)"', block.group(1) if block else ""):
        fields = row.split(":")
        uses = frozenset(fields[1].split()) if len(fields) > 1 else frozenset()
        kind = fields[2] if len(fields) > 2 else ""
        libraries = frozenset(kind[len("libs "):].split()) if kind.startswith("libs ") else frozenset()
        rows[fields[0]] = (uses, kind == "os", libraries)
    return rows


def documented_rows(page):
    """The same from the page's include table; None when the page has no such table."""
    rows, inside = None, False
    with open(page, encoding="utf-8") as file:
        for line in file:
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if cells == ["folder", "may include", "OS headers", "libraries"]:
                rows, inside = {}, True
            elif inside and line.startswith("|") and not set(line.strip()) <= set("|-: "):
                if len(cells) != 4:
                    continue
                folder, uses, os_headers, libraries = cells
                names = lambda text: frozenset() if text == "-" else frozenset(t.strip() for t in text.split(","))
                rows[folder.strip("`")] = (names(uses), os_headers == "yes", names(libraries))
            elif inside and not line.startswith("|"):
                inside = False
    return rows


def check_layering_table(root):
    page = os.path.join(root, "docs", "architecture.md")
    if not os.path.isfile(os.path.join(root, "tests", "check_layering.cmake")):
        return []
    if not os.path.isfile(page):
        return ["docs/architecture.md: missing (it holds the include table)"]
    expected, documented = layering_rows(root), documented_rows(page)
    if documented is None:
        return ["docs/architecture.md: no include table (| folder | may include | OS headers | libraries |)"]
    faults = []
    for folder in sorted(set(expected) | set(documented)):
        if folder not in documented:
            faults.append(f"docs/architecture.md: include table lacks the row {folder}")
        elif folder not in expected:
            faults.append(f"docs/architecture.md: include table has {folder}, which the layering check does not")
        elif documented[folder] != expected[folder]:
            faults.append(f"docs/architecture.md: include table row {folder} says {describe(documented[folder])}, "
                          f"the layering check {describe(expected[folder])}")
    return faults


def describe(row):
    uses, os_headers, libraries = row
    return f"[{', '.join(sorted(uses)) or '-'}; OS headers {'yes' if os_headers else 'no'}; {', '.join(sorted(libraries)) or '-'}]"


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    max_readme_lines = 150
    if len(argv) == 4 and argv[2] == "--max-readme-lines":
        max_readme_lines = int(argv[3])
    pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    roots = repository_roots(root)
    faults, links, paths, anchors_cache = [], 0, 0, {}
    for page in pages:
        name = os.path.relpath(page, root)
        if not os.path.isfile(page):
            faults.append(f"{name}: missing")
            continue
        with open(page, encoding="utf-8") as file:
            text = file.read()
        if name == "README.md" and len(text.splitlines()) > max_readme_lines:
            faults.append(f"README.md: {len(text.splitlines())} lines, more than {max_readme_lines}")
        for number, line in prose_lines(text):
            targets = [m.group(1) for m in INLINE_LINK.finditer(CODE_SPAN.sub("", line))]
            reference = REFERENCE.match(line)
            if reference:
                targets.append(reference.group(1))
            for target in targets:
                links += 1
                fault = check_link(root, page, target, anchors_cache)
                if fault:
                    faults.append(f"{name}:{number}: {fault}")
            for span in CODE_SPAN.finditer(line):
                fault = check_path(root, span.group(2).strip(), roots)
                paths += 1
                if fault:
                    faults.append(f"{name}:{number}: {fault}")
    faults += check_layering_table(root)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"checked {links} links and {paths} code spans in {len(pages)} pages")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
