"""An Xvfb display and a Wine prefix of its own whose desktop uses it, for the tests that look at
the program's or the installer's windows (the test run's shared prefix has its desktop without a
display)."""
import os
import shutil
import subprocess
import tempfile


class WineDisplay:
    def __init__(self, label, screen="1024x768x24", wineboot_timeout=300):
        self.server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.prefix = tempfile.mkdtemp(prefix=f"zorv-wine-{label}-")
        try:
            self.name = ":" + self.server.stdout.readline().decode().strip()
            self.env = dict(os.environ, DISPLAY=self.name, WINEPREFIX=self.prefix)
            subprocess.run(["wineboot", "-i"], env=self.env, capture_output=True, timeout=wineboot_timeout)
        except BaseException:
            self.close()
            raise

    def close(self):
        """Ends every Wine process of the prefix, removes it, and stops the display."""
        env = dict(os.environ, WINEPREFIX=self.prefix)
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=env, capture_output=True)
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.server.kill()
        self.server.wait()
        self.server.stdout.close()
