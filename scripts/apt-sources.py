#!/usr/bin/python3
"""Prints this machine's apt sources for one Debian release as deb822 stanzas.

The package test builds its clean root from the same mirrors, proxies and keys
the machine itself uses. Both forms apt reads are understood: one-line entries
in sources.list and *.list files, deb822 stanzas in *.sources files. Only
binary ("deb") entries of the release and its suites (RELEASE-updates,
RELEASE-security, ...) are kept, so third-party repositories configured on the
machine stay out of the clean root.

Usage: apt-sources.py RELEASE SOURCES_LIST SOURCES_PARTS_DIR
Exits 1 with a message when the machine has no source for RELEASE.
"""
import pathlib
import sys

# One-line option names whose deb822 field is spelt differently; the others
# are the field names in lower case.
ONE_LINE_FIELDS = {"arch": "Architectures", "lang": "Languages", "target": "Targets"}


def for_release(suite, release):
    return suite == release or suite.startswith(release + "-")


def one_line_entries(text):
    """Yields each 'deb' line of a sources.list file as a field dictionary."""
    for raw in text.splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        kind, _, rest = line.partition(" ")
        if kind != "deb":
            continue
        options = {}
        rest = rest.strip()
        if rest.startswith("["):
            inside, _, rest = rest[1:].partition("]")
            for option in inside.split():
                key, _, value = option.partition("=")
                suffix = ""
                if key.endswith(("+", "-")):
                    suffix = "-Add" if key.endswith("+") else "-Remove"
                    key = key[:-1]
                name = ONE_LINE_FIELDS.get(key, key)
                options[name + suffix] = value.replace(",", " ")
        words = rest.split()
        if len(words) < 2:
            continue
        entry = {"Types": "deb", "URIs": words[0], "Suites": words[1]}
        if len(words) > 2:
            entry["Components"] = " ".join(words[2:])
        entry.update(options)
        yield entry


def deb822_entries(text):
    """Yields each stanza of a .sources file as a field dictionary; values
    that run over several lines (an inline Signed-By key) keep their lines."""
    stanza, last = {}, None
    for raw in text.splitlines() + [""]:
        if raw.startswith("#"):
            continue
        if not raw.strip():
            if stanza:
                yield stanza
            stanza, last = {}, None
        elif raw[0] in " \t" and last:
            stanza[last] += "\n" + raw.rstrip()
        else:
            last, _, value = raw.partition(":")
            last = last.strip()
            stanza[last] = value.strip()


def binary_entries_for(entry, release):
    """The entry cut down to its binary sources of the release, or None."""
    fields = {key.lower(): key for key in entry}
    if entry.get(fields.get("enabled", ""), "yes").strip().lower() == "no":
        return None
    if "deb" not in entry.get(fields.get("types", ""), "").split():
        return None
    suites = [s for s in entry.get(fields.get("suites", ""), "").split() if for_release(s, release)]
    uris = [u for u in entry.get(fields.get("uris", ""), "").split() if not u.startswith("cdrom:")]
    if not suites or not uris:
        return None
    kept = dict(entry)
    kept[fields["types"]] = "deb"
    kept[fields["suites"]] = " ".join(suites)
    kept[fields["uris"]] = " ".join(uris)
    kept.pop(fields.get("enabled", ""), None)
    return kept


def machine_entries(sources_list, parts):
    files = [pathlib.Path(sources_list)]
    folder = pathlib.Path(parts)
    if folder.is_dir():
        # apt reads only these two endings and ignores everything else there.
        files += sorted(p for p in folder.iterdir() if p.suffix in (".list", ".sources"))
    for path in files:
        if not path.is_file():
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        yield from (deb822_entries(text) if path.suffix == ".sources" else one_line_entries(text))


def field(key, value):
    # A value that starts on the next line (an inline key) keeps no blank after the colon.
    return f"{key}:{value}" if value.startswith("\n") else f"{key}: {value}"


def main(argv):
    if len(argv) != 4:
        print("usage: apt-sources.py RELEASE SOURCES_LIST SOURCES_PARTS_DIR", file=sys.stderr)
        return 2
    release = argv[1]
    kept = [e for e in (binary_entries_for(e, release) for e in machine_entries(argv[2], argv[3])) if e]
    if not kept:
        print(f"apt-sources: no apt source for {release} on this machine", file=sys.stderr)
        return 1
    print("\n\n".join("\n".join(field(key, value) for key, value in e.items()) for e in kept))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
