"""Offers between two devices: the code, accepting, declining, trust,
and a host that announces another device's id."""
import os
import time

from endtoend.hosts import on_host, EndToEnd


class Offers(EndToEnd):
    def test_found_wired_same_code_and_accept(self):
        a, b = self.pair()
        path = self.file("photo.jpg", 3_000_000)
        a.add(path)
        job = self.send(a, b)
        offer = b.incoming()
        self.assertEqual(offer["peer"], a.state()["me"]["name"])
        self.assertEqual([f["name"] for f in offer["files"]], ["photo.jpg"])
        self.assertEqual(offer["total"], 3_000_000)
        shown = a.wait(lambda s: next((t["code"] for t in s["transfers"] if t["id"] == job and t["code"]), None),
                       "sender's code")
        self.assertRegex(offer["code"], r"^\d{4}$")
        self.assertEqual(shown, offer["code"])
        b.call("answer", id=offer["id"], accept=True)
        self.assertEqual(a.history(job)["status"], "done")
        entry = b.wait(lambda s: s["history"] and s["history"][0], "receiver's history")
        self.assertEqual(entry["status"], "done")
        self.assertEqual(entry["dir"], "in")
        self.assertEqual(entry["saved"], [os.path.join(b.downloads, "photo.jpg")])
        self.assert_arrived([path], b.downloads)

    def test_decline_and_time_out(self):
        a = self.node(0, "alice")
        b = self.node(1, "bob", ask_ms=1500)
        a.peer(b)
        a.add(self.file("a.txt", 10))
        job = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=False)
        ended = a.history(job)
        self.assertEqual((ended["status"], ended["error"]), ("error", "Получатель отклонил"))

        job = self.send(a, b)
        b.incoming()
        b.wait(lambda s: "incoming" not in s, "the offer to expire")
        ended = a.history(job)
        self.assertEqual((ended["status"], ended["error"]), ("error", "Получатель отклонил"))
        # Nobody answered: the receiver's history says so.
        self.assertEqual([(h["status"], h["error"], h["title"]) for h in b.state()["history"]],
                         [("error", "Нет ответа за 2 с: предложение отклонено", "a.txt")])
        self.assertEqual(os.listdir(b.downloads), [])

    def test_trust_lets_the_next_batch_through(self):
        a, b = self.pair()
        one = self.file("one.bin", 1000)
        a.add(one)
        job = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=True, trust=True)
        self.assertEqual(a.history(job)["status"], "done")
        self.assertEqual(a.state()["files"], [], "what arrived leaves the selection")
        self.assertEqual(b.state()["trusted"], [{"id": a.id, "name": a.state()["me"]["name"]}])
        b.peer(a)
        self.assertTrue(next(p for p in b.state()["peers"] if p["id"] == a.id)["trusted"])

        a.add(one)
        job = self.send(a, b)
        self.assertEqual(a.history(job)["status"], "done")
        self.assertEqual(sorted(os.listdir(b.downloads)), [".zint-parts", "one 2.bin", "one.bin"])

        b.call("untrust", id=a.id)
        a.add(one)
        job = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=False)
        self.assertEqual(a.history(job)["status"], "error")

    def test_one_device_may_fill_the_waiting_offers_and_a_refusal_is_told(self):
        a, b = self.pair()
        a.add(self.file("x.bin", 100))
        jobs = [self.send(a, b) for _ in range(6)]
        rejected = a.wait(lambda s: len([h for h in s["history"] if h["error"] == "Получатель отклонил"]) == 1 and
                          s["history"], "one refusal")
        self.assertEqual(len(rejected), 1)
        a.wait(lambda s: sum(1 for t in s["transfers"] if t["code"]) == 5, "five offers shown")
        told = b.wait(lambda s: s["history"] or None, "the refusal told")
        self.assertEqual([(h["status"], h["error"]) for h in told],
                         [("error", "Не показано: ответа уже ждут 5 предложений")])
        seen = set()
        for _ in range(5):
            offer = b.wait(lambda s: s.get("incoming") if s.get("incoming", {}).get("id") not in seen else None,
                           "the next offer")
            seen.add(offer["id"])
            b.call("answer", id=offer["id"], accept=True)
        for job in jobs:
            a.history(job)
        statuses = sorted(h["status"] for h in a.state()["history"])
        self.assertEqual(statuses, ["done"] * 5 + ["error"])
        self.assertEqual(len(os.listdir(b.downloads)), 6)  # five copies and the parts folder


class Impostor(EndToEnd):
    def test_a_host_announcing_another_devices_id_gets_no_offer(self):
        a, b = self.pair()
        b.call("set", key="acceptAll", value=True)
        mallory = self.node(2, "mallory")
        mallory_port = self.listening_port(mallory)
        # Bob's id with Mallory's address, again and again, as Bob announces himself.
        script = ("import socket,sys,time,json\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "end=time.time()+float(sys.argv[4])\n"
                  "while time.time()<end:\n"
                  " s.sendto(json.dumps({'zint':1,'id':sys.argv[2],'name':'Bob','port':int(sys.argv[3])}).encode(),(sys.argv[1],53530)); time.sleep(0.2)\n")
        forging = on_host((mallory.ns, mallory.address), "/usr/bin/python3", "-c", script, a.address, b.id,
                          str(mallory_port), "25")
        try:
            for i in range(4):
                a.add(self.file("f%d.bin" % i, 1000))
                job = self.send(a, b)
                self.assertEqual(a.history(job)["status"], "done")
                time.sleep(1)
        finally:
            forging.kill()
            forging.wait()
        state = mallory.state()
        self.assertNotIn("incoming", state)
        self.assertEqual(state["history"], [])
        self.assertEqual(next(p for p in a.state()["peers"] if p["id"] == b.id)["address"], b.address)
