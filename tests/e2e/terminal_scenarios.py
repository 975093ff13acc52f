"""The program in a real terminal, as an administrator runs it: Orvane.Setup.exe under Wine in
a tmux pane (a console, not pipes) inside the test network. Keys are typed with send-keys and
the screen is read with capture-pane."""
import os
import shlex
import subprocess
import time

from e2e import TIMESTAMP, ScenarioFailure, check, config_of, expect_exit, main
from install_scenarios import publish_v1

KEY = "K\u00e9y\u20ac1\u0436"  # beyond ASCII and beyond Latin-1
SECRET = "S3cr\u00eat-2"
# The pane's command: the program, then its exit code into a file (whole once it exists); the
# pane stays open so that its screen can still be read.
RUN_IN_PANE = 'wine "$0"; echo $? > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 600'


class Terminal:
    """A tmux server of the test's own (inside the namespace) with one pane."""

    def __init__(self, net):
        self.socket = os.path.join(net.work, "tmux.sock")
        self.env = dict(net.env, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.env.pop("TMUX", None)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-S", self.socket, "-f", "/dev/null", *args],
                              env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30, check=True).stdout.decode("utf-8")

    def start(self, command):
        self.tmux("new-session", "-d", "-x", "220", "-y", "60", "-s", "setup", command)

    def screen(self):
        """The pane's lines, history included, wrapped lines joined, trailing blanks dropped."""
        text = self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "setup")
        return [line.rstrip() for line in text.split("\n")]

    def type(self, text):
        self.tmux("send-keys", "-t", "setup", "-l", text)
        self.tmux("send-keys", "-t", "setup", "Enter")

    def wait_for(self, wanted, timeout=60):
        """Waits until a screen line starts with `wanted` (trailing blanks aside); returns the
        screen."""
        wanted = wanted.rstrip()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen()
            if any(line.startswith(wanted) for line in screen):
                return screen
            time.sleep(0.1)
        raise ScenarioFailure(f"{wanted!r} not on the screen within {timeout} s:\n" +
                              "\n".join(self.screen()))

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], env=self.env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)


def raw_log_lines(run):
    """The lines of the prefix's Orvane.Setup.log as written, timestamps included."""
    path = os.path.join(run.net.temp_folder, "Orvane.Setup.log")
    if not os.path.exists(path):
        return []
    return open(path, "rb").read().decode("utf-8").split("\n")[:-1]


def scenario_install_in_terminal(run):
    publish_v1(run)
    before = raw_log_lines(run)
    code_file = os.path.join(run.net.work, "exit-code")
    terminal = Terminal(run.net)
    terminal.start(shlex.join(["sh", "-c", RUN_IN_PANE, run.setup_exe, code_file]))
    try:
        # Each prompt is on the screen before anything is typed for it.
        screen = terminal.wait_for("Enter Key: ")
        check(not any("Enter Secret" in line for line in screen), "second prompt too early")
        terminal.type(KEY)
        terminal.wait_for("Enter Secret: ")
        terminal.type(SECRET)

        deadline = time.monotonic() + 300
        while not os.path.exists(code_file) and time.monotonic() < deadline:
            time.sleep(0.2)
        check(os.path.exists(code_file), "the run did not end:\n" + "\n".join(terminal.screen()))
        code = int(open(code_file).read().strip())
        screen = terminal.screen()
    finally:
        terminal.close()

    logged = raw_log_lines(run)[len(before):]
    expect_exit(code, 0, [TIMESTAMP.sub("", line) for line in logged])
    check(logged[-1].endswith("[INFO] Installation finished successfully."), logged[-1])
    # The screen holds every line of the run (with its timestamp, a message's own line breaks
    # making rows of their own) exactly once and in order, and the prompts with the typed
    # answers echoed, right after the line that starts the installation; nothing else.
    start = next(i for i, line in enumerate(logged)
                 if line.endswith("[INFO] Service not found. Starting first-time installation."))
    rows = "\n".join(logged[:start + 1] + ["Enter Key: " + KEY, "Enter Secret: " + SECRET] +
                     logged[start + 1:]).replace("\r\n", "\n").split("\n")
    expected = [row.rstrip() for row in rows]
    while screen and not screen[-1]:
        screen.pop()
    check(screen == expected, "screen:\n" + "\n".join(screen) + "\nexpected:\n" +
          "\n".join(expected))

    farm = config_of(run.read("C:\\Orvaner\\appsettings.json"))["FarmConfig"]
    check(farm["ApiKey"] == KEY and farm["ApiSecret"] == SECRET, f"FarmConfig: {farm}")


if __name__ == "__main__":
    main(globals())
