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
        iso = h.make_iso(self.dir)
        app = self.appliance()
        t = self.tarnwick(h.tarnwick_args(app, "-c", iso))
        self.assertTrue(t.wait_for("Mapped CD!\n"), t.out.text())
        app.send(wire.login_response(2))
        rc, out = t.finish()
        self.assertIn("\nThe server refused the login (LOGIN_FAILED_INVALID_PASSWORD)\nStopping due to errors\n",
                      out)
        self.assertEqual(rc, 1, out)

    def test_ctrl_c_while_waiting_for_the_drive_list(self):
        iso = h.make_iso(self.dir)
        app = self.appliance(answer_drive_list=False)
        t = self.tarnwick(h.tarnwick_args(app, "-c", iso))
        self.assertIsNotNone(app.wait_for("GetVDiskInfo"), t.out.text())
        t.signal(signal.SIGINT)
        rc, out = t.finish()
        self.assertEqual(rc, 0, out)
        self.assertIn("\nTerminating\n", out)
        self.assertNotIn("Stopping due to errors", out)


if __name__ == "__main__":
    unittest.main()
