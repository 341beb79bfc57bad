"""What the end-to-end checks share: counting checks, keeping failures, and
running rqvplay."""
import subprocess


class Checker:
    def __init__(self, rqvplay, timeout):
        self.rqvplay = rqvplay
        self.timeout = timeout
        self.failures = []
        self.checks = 0

    def expect(self, ok, what):
        self.checks += 1
        if not ok:
            self.failures.append(what)
            print("FAIL: " + what)
        return ok

    def run(self, *args, env=None, cwd=None):
        """rqvplay's exit status, standard output and standard error."""
        r = subprocess.run([self.rqvplay, *args], capture_output=True, timeout=self.timeout, env=env, cwd=cwd)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")
