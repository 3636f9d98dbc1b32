"""The demo program as a user runs it, against a velmora-sandbox program.

  demo_processes.py DEMO SANDBOX parallel N   N demos at once against one sandbox: every one ends
                                              with its three receipts
  demo_processes.py DEMO SANDBOX unreachable  a gateway address where nothing listens: the demo
                                              fails with the transport error, not a timeout
  demo_processes.py DEMO SANDBOX untrusted    a sandbox whose certificate chains to another CA:
                                              the demo fails with the TLS error, not a timeout
"""
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import urllib.request

# Generous: under the sanitizers, twenty demos share two cores.
DEMO_TIMEOUT = 900


class Sandbox:
    def __init__(self, program, directory, name):
        self.ca = os.path.join(directory, name + "-ca.pem")
        self.process = subprocess.Popen([program, "--cert-out", self.ca], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.stop()
            raise SystemExit("the sandbox did not start: " + repr(line))
        self.url = line[len("listening on "):]

    def stats(self):
        context = ssl.create_default_context(cafile=self.ca)
        with urllib.request.urlopen(self.url + "/sandbox/stats", context=context, timeout=30) as answer:
            return json.load(answer)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def demo_environment(state):
    """The demo journals its payments under XDG_STATE_HOME: a folder of the test's, not the user's."""
    return dict(os.environ, XDG_STATE_HOME=state)


def run_demo(demo, url, ca, state):
    return subprocess.run([demo, "--gateway", url, "--ca", ca], capture_output=True, text=True, timeout=DEMO_TIMEOUT,
                          env=demo_environment(state))


def fail(message, outputs=()):
    for out in outputs:
        sys.stderr.write(out[-4000:] + "\n")
    raise SystemExit(message)


def parallel(demo, sandbox_program, directory, count):
    sandbox = Sandbox(sandbox_program, directory, "shared")
    try:
        logs = [open(os.path.join(directory, "demo-%d.log" % i), "w+") for i in range(count)]
        # All share one journal folder, as runs of one app do: none may take another's payment.
        state = os.path.join(directory, "state")
        demos = [subprocess.Popen([demo, "--gateway", sandbox.url, "--ca", sandbox.ca], stdout=log,
                                  stderr=subprocess.STDOUT, text=True, env=demo_environment(state)) for log in logs]
        failed = []
        for i, process in enumerate(demos):
            try:
                code = process.wait(timeout=DEMO_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                code = process.wait()
            logs[i].seek(0)
            output = logs[i].read()
            if code != 0 or "done: 3 receipts" not in output or "payments resumed from the journal: 0" not in output:
                failed.append("demo %d (exit %d):\n%s" % (i, code, output[-3000:]))
        left = [name for _, _, names in os.walk(state) for name in names]
        if left:
            failed.append("the journal kept files after every payment was told: %s" % left)
        stats = sandbox.stats()
        print("%d demos against one sandbox: %d requests, %d TLS handshakes" %
              (count, stats["requests"], stats["tls_handshakes"]))
        if failed:
            fail("%d of %d demos failed" % (len(failed), count), failed)
    finally:
        sandbox.stop()


def expect_failure(result, *wanted):
    output = result.stdout + result.stderr
    if result.returncode != 1:
        fail("the demo exited with %d, expected 1" % result.returncode, [output])
    if "timed out" in output:
        fail("the demo waited for a timeout instead of reporting the failure", [output])
    for text in wanted:
        if text.lower() not in output.lower():
            fail("the demo's output lacks %r" % text, [output])
    print(result.stderr.strip())


def unreachable(demo, sandbox_program, directory):
    # A port that is bound but not listening refuses every connection for as long as it is held.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
        held.bind(("127.0.0.1", 0))
        port = held.getsockname()[1]
        sandbox = Sandbox(sandbox_program, directory, "any")  # only for a CA file to trust
        try:
            result = run_demo(demo, "https://127.0.0.1:%d" % port, sandbox.ca, os.path.join(directory, "state"))
        finally:
            sandbox.stop()
    expect_failure(result, "the payment request failed: transport error -10")


def untrusted(demo, sandbox_program, directory):
    served = Sandbox(sandbox_program, directory, "served")
    other = Sandbox(sandbox_program, directory, "other")
    try:
        result = run_demo(demo, served.url, other.ca, os.path.join(directory, "state"))
        handshakes = served.stats()["tls_handshakes"]
    finally:
        served.stop()
        other.stop()
    expect_failure(result, "the payment request failed: transport error -10", "certificate")
    # Only this script's own check of the stats completed a handshake with the sandbox.
    if handshakes != 1:
        fail("expected no handshake to complete for the demo, the sandbox counted %d in all" % handshakes)


def main():
    demo, sandbox_program, mode = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="velmora-demos-") as directory:
        if mode == "parallel":
            parallel(demo, sandbox_program, directory, int(sys.argv[4]))
        elif mode == "unreachable":
            unreachable(demo, sandbox_program, directory)
        elif mode == "untrusted":
            untrusted(demo, sandbox_program, directory)
        else:
            raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
