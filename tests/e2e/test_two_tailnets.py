"""Two development tailnets on one machine at once, each with a daemon serving an app: each
tailnet's owner reaches its own app through its front door, and neither tailnet knows the other's
callers."""

import json
import os

from devices import App, Caller, tls_port, wait_for
from harness import Daemon, DaemonTest, Loopctl


class Tailnet:
    """A loopctl tailnet with an owner, an API token, and a daemon publishing one app on it."""

    def __init__(self, test, name, owner):
        self.test = test
        self.owner = owner
        root = os.path.join(test.tmp, name)
        self.net = Loopctl(test, os.path.join(root, "devnet"))
        self.net.control("users", {"loginName": owner})
        token = f"tskey-api-{name}0123456789"
        self.net.control("tokens", {"user": owner, "token": token})
        self.app = App(test)
        conf = os.path.join(root, "conf")
        os.makedirs(conf)
        with open(os.path.join(conf, "config.json"), "w") as f:
            json.dump({"owner": owner, "apps": [{"name": "Notes", "slug": "notes", "port": self.app.port}]}, f)
        fd = os.open(os.path.join(conf, "credentials.json"), os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"type": "token", "token": token, "baseURL": self.net.url}, f)
        state = os.path.join(root, "state")
        self.d = Daemon(test, state, ["--config", os.path.join(conf, "config.json"), "--state", state,
                                      "--control-url", self.net.url], test.env(ZANTROBEL_DEV="1"))
        test.addCleanup(self.d.kill)
        self.ca = os.path.join(root, "devnet", "ca.pem")

    def serving(self):
        def ready():
            apps = self.d.call({"cmd": "status"}).get("apps") or []
            return apps[0] if apps and apps[0].get("state") == "serving" and apps[0].get("certificate") == "ready" \
                else None
        self.name = wait_for("serving with a certificate", ready, describe=self.d.describe)["dnsName"]
        node = next(d for d in self.net.control("devices", method="GET")["devices"] if d["hostname"] == "notes")
        self.node = node["loopback"]
        self.port = tls_port(self.node)

    def phone(self):
        return Caller(self.net.control("devices", {"user": self.owner, "hostname": "pixel"})["loopback"], self.ca)

    def get(self, caller, path):
        return caller.get(self.name, self.node, path, port=self.port)


class TwoTailnets(DaemonTest):
    def test_each_owner_reaches_the_app_of_its_own_tailnet(self):
        a = Tailnet(self, "a", "amelie@example.com")
        b = Tailnet(self, "b", "bruno@example.com")
        blocks = [t.net.addresses() for t in (a, b)]
        for got in blocks:
            self.assertRegex(got["nodes"], r"^127\.77\.\d+\.0/24$")
            self.assertRegex(got["phones"], r"^127\.77\.\d+\.0/24$")
        self.assertEqual(len({blocks[0]["nodes"], blocks[0]["phones"], blocks[1]["nodes"], blocks[1]["phones"]}), 4,
                         blocks)

        for t in (a, b):
            t.d.wait_ready()
        for t in (a, b):
            t.serving()
        self.assertNotEqual(a.node, b.node)
        for t, block in ((a, blocks[0]), (b, blocks[1])):
            self.assertTrue(t.node.startswith(block["nodes"].rsplit(".", 1)[0] + "."), (t.node, block))

        phones = {}
        for t in (a, b):
            phones[t.owner] = t.phone()
            r = t.get(phones[t.owner], "/__zantrobel/whoami")
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual((r.json()["userId"], r.json()["role"]), (t.owner, "owner"))
            r = t.get(phones[t.owner], "/echo")
            self.assertEqual(r.status, 200, r.body)
            self.assertIn(("zantrobel-user-id", t.owner), [(k.lower(), v) for k, v in t.app.requests[-1][2]])

        # The other tailnet's phone is a stranger here, and an unused address of the phones' range too.
        for t, stranger in ((a, phones[b.owner].source), (b, b.net.unknown_caller())):
            stranger = Caller(stranger, t.ca)
            r = t.get(stranger, "/echo")
            self.assertEqual((r.status, r.header("Zantrobel-Error")), (403, "unknown_caller"), r.body)
        for t in (a, b):
            self.assertEqual(t.d.count("[notes] can't serve :443 yet: ", prefix=True), 0, t.d.describe())
            self.assertEqual(t.d.stop(), 0, t.d.describe())


if __name__ == "__main__":
    import unittest
    unittest.main()
