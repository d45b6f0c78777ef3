"""What arrives: a folder as one archive, a text as a message, files with
the same name."""
import os
import zipfile

from endtoend.hosts import EndToEnd


class Content(EndToEnd):
    def setUp(self):
        super().setUp()
        self.a, self.b = self.pair()
        self.b.call("set", key="acceptAll", value=True)

    def test_folder_arrives_as_zip_with_the_folder_on_top(self):
        self.file("one.jpg", 5000, "pick/Photos")
        self.file("deeper/two.jpg", 7000, "pick/Photos")
        state = self.a.add(os.path.join(self.root, "pick", "Photos"))
        self.assertEqual(state["files"], [{"name": "Photos.zip", "size": state["files"][0]["size"]}])
        job = self.send(self.a, self.b)
        self.assertEqual(self.a.history(job)["status"], "done")
        saved = self.b.wait(lambda s: s["history"] and s["history"][0]["saved"], "the archive")
        self.assertEqual(saved, [os.path.join(self.b.downloads, "Photos.zip")])
        with zipfile.ZipFile(saved[0]) as archive:
            names = archive.namelist()
            self.assertTrue(all(n.startswith("Photos/") for n in names), names)
            self.assertIn("Photos/deeper/two.jpg", names)
            self.assertEqual(len(archive.read("Photos/one.jpg")), 5000)

    def test_text_becomes_a_message_and_leaves_no_file(self):
        text = "Привет! " * 30
        job = self.send(self.a, self.b, text=text)
        sent = self.a.history(job)
        self.assertEqual((sent["status"], sent["text"], sent["title"]), ("done", text, text[:80]))
        entry = self.b.wait(lambda s: s["history"] and s["history"][0], "the message")
        self.assertEqual((entry["text"], entry["title"], entry["saved"]), (text, text[:80], []))
        self.assertEqual([n for n in os.listdir(self.b.downloads) if n != ".zint-parts"], [])
        self.assertEqual(os.listdir(os.path.join(self.b.downloads, ".zint-parts")), [])
        # Only the run's own private folder stays while it runs, and it is empty.
        leftovers = [os.path.relpath(os.path.join(folder, name), self.a.tmp)
                     for folder, _, names in os.walk(self.a.tmp) for name in names if name != ".lock"]
        self.assertEqual(leftovers, [])

    def test_same_names_get_counters(self):
        for folder in ("r1", "r2", "r3"):
            self.file("report.pdf", 100, folder)
        self.a.add(*[os.path.join(self.root, f, "report.pdf") for f in ("r1", "r2", "r3")])
        job = self.send(self.a, self.b)
        self.assertEqual(self.a.history(job)["status"], "done")
        saved = self.b.wait(lambda s: s["history"] and s["history"][0]["saved"], "three files")
        self.assertEqual([os.path.basename(p) for p in saved], ["report.pdf", "report 2.pdf", "report 3.pdf"])
