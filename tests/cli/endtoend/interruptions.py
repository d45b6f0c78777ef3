"""Batches broken off: a link cut, either side killed, a cancel on either
side."""
import os
import signal
import time

from endtoend.hosts import sh, EndToEnd


class Interruptions(EndToEnd):
    resume_ms = 20000

    def test_killed_connection_resumes_as_one_job(self):
        a, b = self.pair()
        b.call("set", key="acceptAll", value=True)
        self.slow_link(0)
        path = self.file("movie.mkv", 40_000_000)
        a.add(path)
        job = self.send(a, b)
        b.wait(lambda s: any(t["done"] > 2_000_000 for t in s["transfers"]), "bytes flowing")
        sh("ip", "netns", "exec", b.ns, "ss", "-K", "sport", "=", ":53531")
        waiting = b.wait(lambda s: next((t for t in s["transfers"] if t["status"] == "waiting"), None),
                         "the receiver to wait")
        # Resumed, or (on a loaded machine, between two looks) already over.
        b.wait(lambda s: any(t["id"] == waiting["id"] and t["status"] == "active" for t in s["transfers"]) or
               any(h["id"] == waiting["id"] for h in s["history"]), "the resumption")
        self.assertEqual(a.history(job, timeout=60)["status"], "done")
        entries = b.wait(lambda s: s["history"] or None, "the receiver's history")
        self.assertEqual([(e["id"], e["status"]) for e in entries], [(waiting["id"], "done")])
        self.assert_arrived([path], b.downloads)

    def kill(self, node):
        node.process.send_signal(signal.SIGKILL)
        node.process.wait()

    @staticmethod
    def saved(node):
        return sorted(n for n in os.listdir(node.downloads) if n != ".zint-parts")

    def wait_saved(self, node, count):
        deadline = time.monotonic() + 30
        while len(self.saved(node)) < count and time.monotonic() < deadline:
            time.sleep(0.02)

    def test_a_receiver_killed_mid_batch_keeps_what_it_saved(self):
        a, b = self.pair()
        self.slow_link(0, "40mbit")
        paths = [self.file("part%d.bin" % i, 2_000_000) for i in range(8)]
        a.add(*paths)
        job = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=True)
        self.wait_saved(b, 3)
        self.kill(b)
        before = self.saved(b)
        self.assertGreaterEqual(len(before), 3)
        self.assertLess(len(before), len(paths))
        b.start()
        # The sender comes back with the same batch: the restarted receiver
        # neither asks again nor takes the saved files a second time.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any(h["id"] == job for h in a.state()["history"]):
            self.assertNotIn("incoming", b.state(), "the resumed batch was asked again")
            time.sleep(0.1)
        ended = a.history(job)
        self.assertEqual(ended["status"], "done")
        self.assertGreaterEqual(ended["from"], 2_000_000 * len(before), "the accept did not count the saved files")
        self.assert_arrived(paths, b.downloads)

    def test_a_sender_killed_mid_send_shows_it_and_sends_it_again(self):
        a, b = self.pair()
        b.call("set", key="acceptAll", value=True)
        self.slow_link(0, "40mbit")
        paths = [self.file("clip%d.bin" % i, 3_000_000) for i in range(5)]
        a.add(*paths)
        job = self.send(a, b)
        self.wait_saved(b, 2)
        self.kill(a)
        self.assertLess(len(self.saved(b)), len(paths))
        a.start()
        entry = a.wait(lambda s: next((h for h in s["history"] if h["id"] == job), None), "the interrupted send")
        self.assertEqual((entry["status"], entry["error"]), ("error", "Отправка прервалась: программа была закрыта"))
        self.assertEqual(entry["sources"], paths)
        a.peer(b)
        a.call("resend", id=job)
        # The batch continues: its end takes the interrupted entry's place.
        again = a.wait(lambda s: not s["transfers"] and [h for h in s["history"] if h["id"] != job], "the send again",
                       timeout=60)
        self.assertEqual([h["status"] for h in a.state()["history"]], ["done"])
        self.assertGreater(again[0]["from"], 0, "the send again did not continue")
        self.assert_arrived(paths, b.downloads)

    def test_cancel_on_either_side(self):
        a, b = self.pair()
        b.call("set", key="acceptAll", value=True)
        self.slow_link(0, "50mbit")
        a.add(self.file("big.bin", 30_000_000))
        job = self.send(a, b)
        b.wait(lambda s: any(t["done"] > 0 for t in s["transfers"]), "bytes flowing")
        a.call("cancel", id=job)
        self.assertEqual(a.history(job)["status"], "cancelled")
        b.wait(lambda s: not s["transfers"], "the first batch to end on the receiver")

        job = self.send(a, b)
        incoming = b.wait(lambda s: next((t for t in s["transfers"] if t["done"] > 0), None), "the second batch")
        b.call("cancel", id=incoming["id"])
        self.assertEqual(b.history(incoming["id"])["status"], "cancelled")
        # The sender's next attempt is refused: the cancel sticks, and the
        # sender says who stopped it.
        ended = a.history(job)
        self.assertEqual((ended["status"], ended["error"]), ("error", "Получатель отменил приём"))

    def test_a_receivers_cancel_of_a_trusted_device_sticks(self):
        a, b = self.pair()
        a.add(self.file("first.bin", 1000))
        first = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=True, trust=True)
        self.assertEqual(a.history(first)["status"], "done")
        self.slow_link(0, "50mbit")
        a.add(self.file("big.bin", 30_000_000))
        job = self.send(a, b)
        incoming = b.wait(lambda s: next((t for t in s["transfers"] if t["done"] > 0), None), "the trusted batch")
        b.call("cancel", id=incoming["id"])
        ended = a.history(job)
        self.assertEqual((ended["status"], ended["error"]), ("error", "Получатель отменил приём"))
        time.sleep(3)
        state = b.state()
        self.assertNotIn("incoming", state)
        self.assertEqual(state["transfers"], [])
        self.assertEqual([h["status"] for h in state["history"]], ["cancelled", "done"])
        self.assertNotIn("big.bin", os.listdir(b.downloads))
