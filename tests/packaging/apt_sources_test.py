#!/usr/bin/python3
"""scripts/apt-sources.py against apt configurations of both forms: what the
package test's clean root is made from."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "apt-sources.py"

KEY = """Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGQ
 -----END PGP PUBLIC KEY BLOCK-----"""


def stanzas(text):
    return [dict(line.split(": ", 1) if ": " in line else (line.rstrip(":"), "")
                 for line in block.splitlines() if not line.startswith(" "))
            for block in text.strip().split("\n\n")]


class AptSources(unittest.TestCase):
    def run_on(self, sources_list, parts):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "sources.list").write_text(sources_list)
            (root / "parts").mkdir()
            for name, text in parts.items():
                (root / "parts" / name).write_text(text)
            return subprocess.run([sys.executable, str(SCRIPT), "bookworm", str(root / "sources.list"),
                                   str(root / "parts")], capture_output=True, text=True)

    def test_both_forms_keep_the_release_binary_entries_and_their_options(self):
        result = self.run_on(
            "# the machine's mirror\n"
            "deb [arch=amd64,i386 signed-by=/k.gpg] http://m.test/debian bookworm main contrib # trailing\n"
            "deb-src http://m.test/debian bookworm main\n"
            "deb http://m.test/debian trixie main\n"
            "deb cdrom:[Debian 12]/ bookworm main\n",
            {"debian.sources": "Types: deb deb-src\nURIs: http://p.test/debian\n"
                               "Suites: bookworm bookworm-updates sid\nComponents: main\n" + KEY + "\n\n"
                               "# off for now\nTypes: deb\nURIs: http://off.test/debian\nSuites: bookworm\n"
                               "Components: main\nEnabled: no\n",
             "third.sources": "Types: deb\nURIs: http://vendor.test/apt\nSuites: nodistro\nComponents: main\n",
             "old.list.disabled": "deb http://disabled.test/debian bookworm main\n",
             "security.list": "deb [ trusted=yes ] http://s.test/debian-security bookworm-security main\n"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stanzas(result.stdout), [
            {"Types": "deb", "URIs": "http://m.test/debian", "Suites": "bookworm", "Components": "main contrib",
             "Architectures": "amd64 i386", "signed-by": "/k.gpg"},
            {"Types": "deb", "URIs": "http://p.test/debian", "Suites": "bookworm bookworm-updates",
             "Components": "main", "Signed-By": ""},
            {"Types": "deb", "URIs": "http://s.test/debian-security", "Suites": "bookworm-security",
             "Components": "main", "trusted": "yes"},
        ])
        # The inline key goes over whole, every line of it.
        self.assertIn(KEY, result.stdout)

    def test_a_machine_without_the_release_is_told_so(self):
        result = self.run_on("deb http://m.test/debian trixie main\n", {})
        self.assertEqual(result.returncode, 1)
        self.assertIn("no apt source for bookworm", result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
