"""How Tarnwick's runs end, as a user's script sees them: the line saying
why and the exit status agree with the README's table; an option naming a
medium that is already mapped leaves its mapping alone."""

import signal
import tempfile
import unittest

import tarnwick_harness as h
from appliance import wire

CERT_DIR = None
setUpModule, tearDownModule = h.cert_dir_fixtures(globals())


class Endings(unittest.TestCase):
    def setUp(self):
        can = h.library_abilities(CERT_DIR)
        if not (can["session"] and can["drives"]):
            self.skipTest("the library's facade cannot run sessions with drives yet")
        self._dir = tempfile.TemporaryDirectory(prefix="tarnwick-endings-")
        self.dir = self._dir.name
        self.addCleanup(self._dir.cleanup)

    def appliance(self, **settings):
        app = h.start_appliance(CERT_DIR, **settings)
        self.addCleanup(app.stop)
        return app

    def tarnwick(self, args):
        t = h.Tarnwick(args, self.dir)
        self.addCleanup(t.kill)
        return t

    def test_same_image_under_two_options_stays_writable(self):
        image = h.make_image(self.dir, "same.img", h.FLOPPY_SIZE, seed=4)
        app = self.appliance()
        t = self.tarnwick(h.tarnwick_args(app, "-fw", image, "-r", image))
        self.assertTrue(t.wait_for(" removable r...\n"), t.out.text())  # the second option is settled
        self.assertEqual(h.wait_mapped(app, h.FLOPPY)["read_only"], 0)
        new = h.pattern(512, seed=9)
        self.assertEqual(app.write_blocks(h.FLOPPY, 3, 1, new), 0)
        self.assertEqual(h.read_file(image)[3 * 512:4 * 512], new)
        t.signal(signal.SIGINT)
        rc, out = t.finish()
        self.assertEqual(rc, 0, out)
        self.assertIn("Local Device is already mapped: %s\nCannot validate removable r...\n" % image,
                      h.front_end_text(out))
        self.assertNotIn(h.REMOVABLE, app.mapped)

    def test_login_refused_during_the_session_fails_the_run(self):
        # A login answer the server sends again, under a status the session
        # cannot serve on: each says so on a line of its own and fails.
        cases = [(2, "LOGIN_FAILED_INVALID_PASSWORD"), (104, "RECONNECT_FAILED"), (200, "login status 200")]
        for status, name in cases:
            with self.subTest(status=status):
                iso = h.make_iso(self.dir, "disc%d.iso" % status)
                app = self.appliance()
                t = self.tarnwick(h.tarnwick_args(app, "-c", iso))
                self.assertTrue(t.wait_for("Mapped CD!\n"), t.out.text())
                app.send(wire.login_response(status))
                rc, out = t.finish()
                lines = out.splitlines()
                self.assertIn("The server refused the login (%s)" % name, lines, out)
                self.assertEqual(lines[-1], "Stopping due to errors", out)
                self.assertEqual(rc, 1, out)

    def test_ctrl_c_while_the_login_answer_is_awaited(self):
        iso = h.make_iso(self.dir)
        app = self.appliance(answer_login=False)
        t = self.tarnwick(h.tarnwick_args(app, "-c", iso))
        self.assertIsNotNone(app.wait_for("LoginMessage"), t.out.text())
        t.signal(signal.SIGINT)
        rc, out = t.finish()
        self.assertEqual(rc, 130, out)
        self.assertTrue(out.endswith("\nTerminating\n"), out)
        self.assertNotIn("Connection Failed", out)

    def test_ctrl_c_behind_a_slowly_reading_server(self):
        # Three media mapped and forty reads of 1 MiB pipelined by a server
        # that reads 1.5 MB/s; Ctrl-C once its first answer has arrived, with
        # many more queued behind it.
        floppy = h.make_image(self.dir, "floppy.img", h.FLOPPY_SIZE)
        stick = h.make_image(self.dir, "stick.img", h.REMOVABLE_SIZE, seed=2)
        iso = h.make_iso(self.dir)
        app = self.appliance(drives=list(h.DRIVES), keep_read_data=False, read_rate=1.5e6)
        t = self.tarnwick(h.tarnwick_args(app, "-f", floppy, "-r", stick, "-c", iso))
        self.assertTrue(t.wait_for("Mapped CD!\n"), t.out.text())
        for drive in (h.CD, h.FLOPPY, h.REMOVABLE):
            self.assertIsNotNone(h.wait_mapped(app, drive), drive)
        app.send_reads(h.REMOVABLE, 0, 2048, 2048, 40)
        self.assertIsNotNone(app.wait_for("ReadResponse", timeout=h.TIMEOUT), t.out.text())
        t.signal(signal.SIGINT)
        rc, out = t.finish()
        # The answers not yet begun are dropped; the releases follow the one
        # being written, and the stream ends between packets.
        self.assertIsNotNone(app.wait_for("VDiskRelease", 3, timeout=h.TIMEOUT), out)
        self.assertEqual(sorted(r.param for r in app.packets("VDiskRelease")), [h.CD, h.FLOPPY, h.REMOVABLE])
        self.assertIsNotNone(app.wait_for("end", timeout=h.TIMEOUT, direction="event"), out)
        self.assertEqual([e.fields for e in app.events("error")], [])
        self.assertLess(len(app.packets("ClientStatusMessage")), 40)
        self.assertIn("All drives released.", out.splitlines(), out)
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
