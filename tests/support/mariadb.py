"""A private MariaDB server for the database tests: its own data folder, socket and loopback port,
stopped by its pid."""
import os
import socket
import subprocess
import time

from support.processes import require, stop

# The account the tests log in with. Every character that could end one part of a connection URL
# and start another is in the name and in the password, so a URL pasted together as text would
# reach the wrong place or fail to log in.
USER = "rk@user:a/b?c#d"
PASSWORD = "p@ss:w/rd?x#y"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


class MariaDB:
    """mariadb-install-db into `folder`, then mariadbd on 127.0.0.1 only, with the test account
    created by an init file at start-up (no client program needed)."""

    def __init__(self, folder, start_timeout=60):
        require("mariadb-install-db")
        mariadbd = require("mariadbd")
        self.folder = str(folder)
        self.datadir = os.path.join(self.folder, "data")
        self.socket = os.path.join(self.folder, "mysqld.sock")
        self.error_log = os.path.join(self.folder, "error.log")
        self.host = "127.0.0.1"
        self.user = USER
        self.password = PASSWORD
        self.proc = None

        install = subprocess.run(
            ["mariadb-install-db", "--no-defaults", f"--datadir={self.datadir}", f"--user={_os_user()}",
             "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve"],
            capture_output=True, text=True)
        if install.returncode != 0:
            raise RuntimeError(f"mariadb-install-db failed ({install.returncode}): "
                               f"{install.stdout[-2000:]}{install.stderr[-2000:]}")

        init_file = os.path.join(self.folder, "init.sql")
        quoted_user = USER.replace("'", "''")
        quoted_password = PASSWORD.replace("'", "''")
        with open(init_file, "w") as f:
            f.write(f"CREATE USER IF NOT EXISTS '{quoted_user}'@'%' IDENTIFIED BY '{quoted_password}';\n")
            f.write(f"GRANT ALL PRIVILEGES ON *.* TO '{quoted_user}'@'%';\n")

        # The port is picked free just before the start; another program may take it in between,
        # so a start that fails is tried again on a new port.
        last_error = None
        for _ in range(3):
            self.port = free_port()
            self.proc = subprocess.Popen(
                [mariadbd, "--no-defaults", f"--datadir={self.datadir}", f"--user={_os_user()}",
                 f"--port={self.port}", "--bind-address=127.0.0.1", f"--socket={self.socket}",
                 f"--pid-file={os.path.join(self.folder, 'mariadbd.pid')}", f"--log-error={self.error_log}",
                 f"--tmpdir={self.folder}", f"--init-file={init_file}", "--skip-log-bin",
                 "--skip-name-resolve", "--innodb-buffer-pool-size=32M", "--max-connections=50"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self._wait_ready(start_timeout)
                return
            except RuntimeError as exc:
                last_error = exc
                stop(self.proc, timeout=30)
        raise last_error

    def _wait_ready(self, timeout):
        import pymysql

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"mariadbd exited with {self.proc.returncode}:\n{_tail(self.error_log)}")
            try:
                self.admin().close()
                return
            except pymysql.err.OperationalError:
                time.sleep(0.1)
        raise RuntimeError(f"mariadbd did not accept connections within {timeout} s:\n{_tail(self.error_log)}")

    def admin(self, database=None):
        """A plain driver connection as the test account, outside the code under test."""
        import pymysql

        return pymysql.connect(host=self.host, port=self.port, user=self.user, password=self.password,
                               database=database, autocommit=True, connect_timeout=5)

    def stop(self):
        if self.proc is not None:
            stop(self.proc, timeout=30)


def _os_user():
    import pwd

    return pwd.getpwuid(os.getuid()).pw_name
