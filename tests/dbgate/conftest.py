import sqlite3
import uuid

import pytest
from loguru import logger

from support.mariadb import MariaDB


@pytest.fixture(scope="session")
def mariadb(tmp_path_factory):
    """One MariaDB server for the whole session; a test that needs it fails when it cannot start."""
    server = MariaDB(tmp_path_factory.mktemp("mariadb"))
    yield server
    server.stop()


@pytest.fixture
def mysql_database(mariadb):
    """A fresh database on the session's server, dropped after the test; the connection
    parameters that `Database("mysql", ...)` takes."""
    name = f"rk_{uuid.uuid4().hex[:12]}"
    with mariadb.admin() as conn, conn.cursor() as cur:
        cur.execute(f"CREATE DATABASE `{name}`")
    yield {"host": mariadb.host, "port": mariadb.port, "user": mariadb.user, "password": mariadb.password,
           "database": name}
    with mariadb.admin() as conn, conn.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS `{name}`")


class Backend:
    """One test database of one kind, plus a plain driver connection to look at it from outside
    the module under test."""

    def __init__(self, kind, kwargs, peek):
        self.kind = kind
        self.kwargs = kwargs
        self._peek = peek

    def query(self, sql):
        return self._peek(sql)

    def quote(self, name):
        q = '"' if self.kind == "sqlite" else "`"
        return q + name.replace(q, q + q) + q


@pytest.fixture(params=["sqlite", "mysql"])
def backend(request, tmp_path):
    if request.param == "sqlite":
        path = str(tmp_path / "test.db")

        def peek(sql):
            with sqlite3.connect(path) as conn:
                return conn.execute(sql).fetchall()
        return Backend("sqlite", {"db_name": path}, peek)

    params = request.getfixturevalue("mysql_database")
    server = request.getfixturevalue("mariadb")

    def peek(sql):
        with server.admin(params["database"]) as conn, conn.cursor() as cur:
            cur.execute(sql)
            return [tuple(row) for row in cur.fetchall()]
    return Backend("mysql", params, peek)


class Logs(list):
    """Records of loguru's global logger, as (level, message) pairs; `text` keeps each record as
    a sink writes it, traceback included."""

    def __init__(self):
        super().__init__()
        self.text = []

    def record(self, message):
        self.append((message.record["level"].name, message.record["message"]))
        self.text.append(str(message))

    def messages(self, level=None):
        return [m for lv, m in self if level is None or lv == level]


@pytest.fixture
def logs():
    records = Logs()
    sink_id = logger.add(records.record, level="DEBUG", format="{level} | {message}")
    yield records
    logger.remove(sink_id)
