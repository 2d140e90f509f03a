"""kelvane as a program: its files, exit codes and output, checked with tools
nobody here wrote (ipmi-fru, gzip, xmllint)."""
import fcntl
import gzip
import os
import resource
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

KELVANE = os.environ.get("KELVANE_BIN", "kelvane")
SOURCE = os.environ.get("TW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(SOURCE, "examples", "sku", "SKU.xml")

LOCK_FILE = ".kelvane.lock"
NOBODY = 65534

DONE_ARGS = ["CSN=C1234", "BSN=B5678", "PSN=P9012", "ASSET=A1", "PN=Widget",
             "MainMAC=001122334455"]


def u24(b, at):
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16


def entry(image, index):
    """(name, offset, size, checksum) of entry 0..2."""
    e = image[160 + 32 * index:192 + 32 * index]
    return e[:24].rstrip(b"\0").decode(), u24(e, 24), u24(e, 27), struct.unpack("<H", e[30:32])[0]


class KelvaneCase(unittest.TestCase):
    """kelvane run in a fresh directory of its own."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvane-py-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def sku(self, text=None):
        if text is None:
            shutil.copy(EXAMPLE, os.path.join(self.dir, "SKU.xml"))
        else:
            with open(os.path.join(self.dir, "SKU.xml"), "w", encoding="utf-8") as f:
                f.write(text)

    def example_text(self):
        with open(EXAMPLE, encoding="utf-8") as f:
            return f.read()

    def run_kelvane(self, *args):
        p = subprocess.run([KELVANE, *args], cwd=self.dir, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(p.stderr.strip(), "", p.stderr)
        return p.returncode, p.stdout

    def files(self):
        return sorted(os.listdir(self.dir))

    def image(self):
        with open(os.path.join(self.dir, "SKU.BIN"), "rb") as f:
            return f.read()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def ipmi_fru(self, fru):
        path = self.write("fru.bin", fru)
        p = subprocess.run(["ipmi-fru", "--fru-file=" + path], capture_output=True, text=True,
                           timeout=60)
        os.remove(path)
        out = p.stdout + p.stderr
        # ipmi-fru exits 0 even on checksum errors: its text is what counts.
        self.assertNotIn("Error", out, out)
        return out

class KelvaneProgram(KelvaneCase):
    def test_done_when_run(self):
        self.sku()
        rc, out = self.run_kelvane(*DONE_ARGS)
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.files(), ["SKU.BIN", "SKU.xml"])
        img = self.image()

        self.assertEqual(img[:8], b"TRESKOVA")
        self.assertEqual(img[8], 3)
        self.assertEqual(u24(img, 9), len(img))
        self.assertEqual(len(img) % 64, 0)
        self.assertLessEqual(len(img), 32768)
        self.assertEqual(struct.unpack("<H", img[14:16])[0], sum(img[:14]) & 0xFFFF)
        self.assertEqual(img[16:160], bytes(144))
        self.assertEqual(entry(img, 0), ("NVRAM_MAC00.dat", 0, 0, 0))
        name, fru_off, fru_len, fru_sum = entry(img, 1)
        self.assertEqual((name, fru_off), ("NVRAM_FRU00.dat", 256))
        self.assertEqual(fru_len % 8, 0)
        fru = img[fru_off:fru_off + fru_len]
        self.assertEqual(fru_sum, sum(fru) & 0xFFFF)
        name, gz_off, gz_len, gz_sum = entry(img, 2)
        self.assertEqual(name, "sku.xml.gz")
        self.assertEqual(gz_off, (256 + fru_len + 63) & ~63)
        self.assertEqual(len(img), (gz_off + gz_len + 63) & ~63)
        gz = img[gz_off:gz_off + gz_len]
        self.assertEqual(gz_sum, sum(gz) & 0xFFFF)
        self.assertEqual(img[256 + fru_len:gz_off], bytes(gz_off - 256 - fru_len))
        self.assertEqual(img[gz_off + gz_len:], bytes(len(img) - gz_off - gz_len))

        text = self.ipmi_fru(fru)
        for line in ("FRU Chassis Serial Number: C1234", "FRU Board Serial Number: B5678",
                     "FRU Product Serial Number: P9012", "FRU Product Asset Tag: A1",
                     "FRU Product Name: Widget", "FRU Chassis Part Number: HG-CH-1U-04",
                     "FRU Board Custom Info: Rev B", "FRU Product Version: A1"):
            self.assertIn(line, text)

        gz_path = self.write("doc.gz", gz)
        subprocess.run(["gzip", "-t", gz_path], check=True, timeout=60)
        self.assertEqual(gz[3] & 0x08, 0x08)  # the stored name
        self.assertTrue(gz[10:].startswith(b"mysku.xml\0"))
        doc = subprocess.run(["gzip", "-dc", gz_path], check=True, capture_output=True,
                             timeout=60).stdout.decode()
        xml_path = self.write("doc.xml", doc.encode())
        subprocess.run(["xmllint", "--noout", xml_path], check=True, timeout=60)
        for element in ("<ChassisSerialNumber>C1234</ChassisSerialNumber>",
                        "<BoardSerialNumber>B5678</BoardSerialNumber>",
                        "<ProductSerialNumber>P9012</ProductSerialNumber>",
                        "<AssetTag>A1</AssetTag>", "<ProductName>Widget</ProductName>",
                        "<MacAddr0>00:11:22:33:44:55</MacAddr0>"):
            self.assertIn(element, doc)
        self.assertTrue(doc.startswith('<?xml version="1.0" encoding="UTF-8"?>\n\n'))

        self.assertIn("              Board ID     : HG-2S1U\n"
                      "             Rand Code     : R7Q2X9\n"
                      "      Main MAC Address     : 00:11:22:33:44:55\n"
                      "\n"
                      " Chassis Serial Number *   : C1234\n"
                      " Board Serial Number *     : B5678\n"
                      " Product Serial Number *   : P9012\n"
                      " ASSET TAG *   : A1\n"
                      " Product Name *   : Widget\n", out)
        self.assertTrue(out.endswith(" Product Name *   : Widget\n"), out)

    def test_one_character_values_keep_every_later_field(self):
        self.sku()
        rc, out = self.run_kelvane("CSN=7", "PN=W", "PSN=P", "ASSET=Z")
        self.assertEqual(rc, 0, out)
        img = self.image()
        _, off, size, _ = entry(img, 1)
        text = self.ipmi_fru(img[off:off + size])
        for line in ("FRU Chassis Serial Number: 7\n", "FRU Product Name: W\n",
                     "FRU Product Part/Model Number: HG-R120-A", "FRU Product Version: A1",
                     "FRU Product Serial Number: P\n", "FRU Product Asset Tag: Z\n"):
            self.assertIn(line, text)

    def test_usage_without_work(self):
        for args in ([], ["unknown=1", "csn=lowercase"]):
            rc, out = self.run_kelvane(*args)
            self.assertEqual(rc, 6, args)
            self.assertTrue(out.startswith(
                "\nkelvane.exe Version 0.16\n\nkelvane.exe is used for TRESKOVA BMC firmware \n"
                "configuration under DOS/Linux. It helps production line \n"
                "to program FRU, MAC Address and Fan Policy into BMC.\n\n"
                "\nUsage: kelvane [OPTION]\nexample:\n"), out)
            self.assertTrue(out.endswith("                    LOGO_AREA\n"
                                         "                    UPDATE\n"), out)
            self.assertEqual(self.files(), [])

    def test_version_gate(self):
        self.sku(self.example_text().replace("<Kelvane>0.16<", "<Kelvane>0.17<"))
        rc, out = self.run_kelvane(*DONE_ARGS)
        self.assertEqual(rc, 5)
        self.assertTrue(out.endswith("Error! kelvane.exe Version 0.16 is old\n"
                                     "Error! The SKU.xml requires kelvane.exe Version 0.17\n"),
                        out)
        self.assertEqual(self.files(), ["SKU.xml"])

    def test_failures_show_as_exit_status(self):
        rc, out = self.run_kelvane("RU=1")
        self.assertEqual(rc, 254)  # -2
        self.assertTrue(out.endswith("SKU.xml: No Such File or Directory!\n"), out)

        self.sku(self.example_text().replace("<ChassisSerialNumber>CSN-UNSET</ChassisSerialNumber>",
                                             ""))
        rc, out = self.run_kelvane("CSN=C1")
        self.assertEqual(rc, 2)
        self.assertTrue(out.endswith("Error! Not found Chassis Serial Number in SKU.xml\n"), out)
        self.assertEqual(self.files(), ["SKU.xml"])

        self.sku()
        rc, out = self.run_kelvane("PSN=" + "9" * 64)
        self.assertEqual(rc, 2)
        self.assertIn("Error! ProductSerialNumber", out)
        self.assertEqual(self.files(), ["SKU.xml"])

    def test_failed_run_leaves_no_image(self):
        # A write that fails (here: past the file size limit) ends the run
        # with its message; the earlier image is gone, no new one appears.
        self.sku()
        self.write("SKU.BIN", b"earlier image")
        limit = 512
        p = subprocess.run([KELVANE, "PSN=P1"], cwd=self.dir, capture_output=True, text=True, timeout=60,
                           restore_signals=False,  # SIGXFSZ stays ignored: the write fails instead
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertTrue(p.stdout.endswith("Error! Can't create SKU.xml"), p.stdout)
        self.assertEqual(self.files(), ["SKU.xml"])

    def test_stale_outputs_never_reach_the_image(self):
        self.sku()
        self.write("SKU.BIN", b"old image" * 1000)
        self.write("mysku.xml.gz", gzip.compress(b"<Old/>"))
        self.write("mysku.xml", b"<Old/>")
        rc, out = self.run_kelvane("RU=3")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.files(), ["SKU.BIN", "SKU.xml"])
        img = self.image()
        _, off, size, _ = entry(img, 2)
        doc = gzip.decompress(img[off:off + size]).decode()
        self.assertIn("<RMCUnit>3</RMCUnit>", doc)
        self.assertNotIn("<Old/>", doc)
        self.assertEqual(u24(img, 9), len(img))


def fru_and_document(image):
    """The FRU image and the packed document's text of a SKU.BIN; fails the
    caller (an exception) when the image is not whole."""
    assert image[:8] == b"TRESKOVA" and u24(image, 9) == len(image), "not a whole image"
    _, fru_off, fru_len, fru_sum = entry(image, 1)
    _, gz_off, gz_len, gz_sum = entry(image, 2)
    fru, gz = image[fru_off:fru_off + fru_len], image[gz_off:gz_off + gz_len]
    assert (sum(fru) & 0xFFFF, sum(gz) & 0xFFFF) == (fru_sum, gz_sum), "bad checksums"
    return fru, gzip.decompress(gz).decode()


class KelvaneSideBySide(KelvaneCase):
    """Station scripts that start kelvane twice in one directory."""

    def start(self, *args):
        return subprocess.Popen([KELVANE, *args], cwd=self.dir, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def test_paired_runs_each_pack_their_own_image(self):
        # A large document widens the window in which two runs could mix.
        self.sku(self.example_text().replace("</QMSKU>", "<Notes>%s</Notes></QMSKU>" % ("x" * 600000)))
        seen = 0
        for i in range(30):
            runs = [self.start("PSN=A%d" % i), self.start("PSN=B%d" % i)]
            # What a station reads meanwhile: no SKU.BIN, or a whole one.
            while any(p.poll() is None for p in runs):
                try:
                    fru_and_document(self.image())
                    seen += 1
                except FileNotFoundError:
                    pass
            results = [(p.wait(60), p.communicate()) for p in runs]
            for rc, (out, err) in results:
                self.assertEqual((rc, err), (0, ""), out)
            self.assertEqual(self.files(), ["SKU.BIN", "SKU.xml"], i)
            fru, doc = fru_and_document(self.image())
            serials = [s for s in ("A%d" % i, "B%d" % i)
                       if "<ProductSerialNumber>%s</ProductSerialNumber>" % s in doc]
            self.assertEqual(len(serials), 1, i)
            self.assertIn("FRU Product Serial Number: %s\n" % serials[0], self.ipmi_fru(fru))
            self.assertIn("<Notes>x", doc)
        self.assertGreater(seen, 0)

    def hold_directory(self):
        """Holds the directory as a run does, by the lock on its lock file."""
        fd = os.open(os.path.join(self.dir, LOCK_FILE), os.O_RDONLY | os.O_CREAT, 0o644)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def test_a_second_run_waits_for_the_first(self):
        self.sku()
        fd = self.hold_directory()
        p = self.start("PSN=P1")
        time.sleep(1)
        self.assertIsNone(p.poll(), "did not wait for the run before it")
        self.assertEqual(self.files(), [LOCK_FILE, "SKU.xml"])
        fcntl.flock(fd, fcntl.LOCK_UN)
        self.assertEqual(p.wait(60), 0, p.communicate())
        self.assertEqual(self.files(), ["SKU.BIN", "SKU.xml"])  # the lock file goes with the run
        self.assertIn("<ProductSerialNumber>P1<", fru_and_document(self.image())[1])

    def test_a_run_that_waits_too_long_refuses(self):
        self.sku()
        self.write("SKU.BIN", b"the other run's image")
        self.hold_directory()
        started = time.monotonic()
        rc, out = self.run_kelvane("PSN=P1")
        self.assertGreaterEqual(time.monotonic() - started, 9)
        self.assertEqual(rc, 3, out)
        self.assertTrue(out.endswith("Error! Another kelvane run is using this directory\n"), out)
        self.assertEqual(self.image(), b"the other run's image")  # not touched


def read_only_mount_works():
    """None when a private read-only bind mount can be made here, else why not."""
    if os.geteuid() != 0:
        return "mounting needs root (the CI runs these tests as root)"
    d = tempfile.mkdtemp(prefix="kelvane-ro-")
    try:
        p = subprocess.run(["unshare", "-m", "sh", "-c",
                            'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"', "sh", d],
                           capture_output=True, text=True, timeout=60)
        return None if p.returncode == 0 else "no read-only bind mount here: " + p.stderr.strip()
    except OSError as e:
        return "no unshare here: %s" % e
    finally:
        os.rmdir(d)


READ_ONLY_MOUNT = read_only_mount_works()


class KelvaneDirectoryRights(KelvaneCase):
    """Directories a run may use only in part: on a read-only file system, or
    writable and searchable but not listable by the user running it."""

    @unittest.skipIf(READ_ONLY_MOUNT, READ_ONLY_MOUNT)
    def test_read_only_file_system(self):
        # On a read-only file system unlink fails with EROFS even for a name
        # that does not exist: only a file that is there stays behind.
        for old_files, status, last_line in (
                ([], 7, "Error! Can't write the outputs in this directory: Read-only file system\n"),
                (["SKU.BIN"], 4, "Error! Can't remove the old SKU.BIN: Read-only file system\n"),
                # A lock file left behind opens and locks there all the same.
                ([LOCK_FILE], 7, "Error! Can't write the outputs in this directory: Read-only file system\n")):
            with self.subTest(old_files=old_files):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                self.sku()
                for name in old_files:
                    self.write(name, b"old")
                # The mount lives in a namespace of its own and goes with it.
                p = subprocess.run(["unshare", "-m", "sh", "-c",
                                    'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$1" '
                                    '&& shift && exec "$@"', "sh", self.dir, KELVANE, "PSN=P1"],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(p.stderr, "")
                self.assertEqual(p.returncode, status, p.stdout)
                self.assertTrue(p.stdout.endswith(last_line), p.stdout)
                self.assertEqual(p.stdout.count("Error!"), 1, p.stdout)
                self.assertEqual(self.files(), sorted(["SKU.xml"] + old_files))
                self.assertNotIn("Can't create", p.stdout)

    @unittest.skipIf(os.geteuid() != 0, "switching to an ordinary user needs root (the CI runs as root)")
    def test_directory_the_user_cannot_list(self):
        # Mode 0300: the user may create, remove and open named files, which
        # is all a run needs, but may not list or read the directory itself.
        os.chmod(self.dir, 0o711)
        station = os.path.join(self.dir, "station")
        os.mkdir(station)
        shutil.copy(EXAMPLE, os.path.join(station, "SKU.xml"))
        with open(os.path.join(station, "SKU.BIN"), "wb") as f:
            f.write(b"old image")
        for name in ("SKU.xml", "SKU.BIN", ""):
            os.chown(os.path.join(station, name), NOBODY, NOBODY)
        os.chmod(station, 0o300)

        def as_nobody():
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)

        p = subprocess.run([os.path.abspath(KELVANE) if os.sep in KELVANE else KELVANE, "PSN=P1"],
                           cwd=station, capture_output=True, text=True, timeout=60, preexec_fn=as_nobody)
        self.assertEqual((p.returncode, p.stderr), (0, ""), p.stdout)
        self.assertEqual(sorted(os.listdir(station)), ["SKU.BIN", "SKU.xml"])
        with open(os.path.join(station, "SKU.BIN"), "rb") as f:
            self.assertIn("<ProductSerialNumber>P1<", fru_and_document(f.read())[1])


class KelvaneDemo(unittest.TestCase):
    def test_demo_script_shows_the_packed_result(self):
        env = dict(os.environ, KELVANE_BIN=os.path.abspath(KELVANE) if os.sep in KELVANE
                   else shutil.which(KELVANE) or KELVANE)
        p = subprocess.run([os.path.join(SOURCE, "scripts", "kelvane-demo")], env=env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("kelvane exit status: 0", p.stdout)
        self.assertIn("FRU Chassis Serial Number: HGC-0001", p.stdout)
        self.assertIn("<ChassisSerialNumber>HGC-0001</ChassisSerialNumber>", p.stdout)
        self.assertNotIn("Error", p.stdout)


if __name__ == "__main__":
    unittest.main()
