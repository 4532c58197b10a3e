import inspect
import os
import subprocess
import sys
import warnings

import pandas as pd
import pytest
from sqlalchemy import Column, ForeignKey, Integer, String
from sqlalchemy.exc import OperationalError, SQLAlchemyError

from robokit import dbgate
from robokit.dbgate import Base, Database


class Parent(Base):
    __tablename__ = "rk_parent"
    id = Column(Integer, primary_key=True)
    name = Column(String(50))


class Child(Base):
    __tablename__ = "rk_child"
    id = Column(Integer, primary_key=True)
    parent_id = Column(Integer, ForeignKey("rk_parent.id"))


class Note(Base):
    __tablename__ = "rk_note"
    id = Column(Integer, primary_key=True)


class Dangling(Base):
    """Refers to a table that no model defines: the toolkit cannot build its DDL."""
    __tablename__ = "rk_dangling"
    id = Column(Integer, primary_key=True)
    other_id = Column(Integer, ForeignKey("rk_nowhere.id"))


@pytest.fixture
def db(backend):
    database = Database(backend.kind, **backend.kwargs)
    yield database
    database.close()


def frame(ids):
    return pd.DataFrame({"id": list(ids), "name": [f"n{i}" for i in ids]})


# ---- the module ----

def test_module_surface():
    assert dbgate.__doc__ == "\ndbgate接口主要是针对数据的操作，如数据库的连接/断开、SQL语句的执行\n"
    assert Base.metadata is Parent.metadata
    assert Database.__doc__ is None and Database.__enter__.__doc__ is None
    docs = {
        "__init__": "初始化数据库连接\n\n:param db_type: 数据库类型 ('sqlite' 或 'mysql')\n:param kwargs: 数据库连接参数\n"
                    "    SQLite: db_name (数据库文件路径)\n    MySQL: host, user, password, database, port(可选)",
        "connect": "建立数据库连接",
        "close": "关闭数据库连接",
        "create_tables_from_models": "根据SQLAlchemy模型类创建数据表\n\n:param models: SQLAlchemy模型类列表\n"
                                     ":param drop_existing: 是否删除已存在的表",
        "get_session": "获取新的数据库会话",
        "execute_sql": "执行SQL语句\n\n:param sql: SQL语句\n:param params: 参数字典或列表\n:param commit: 是否提交事务\n"
                       ":return: 对于查询返回结果列表，其他操作返回受影响行数",
        "insert_dataframe": "将DataFrame数据插入数据库\n\n:param table_name: 表名\n:param df: 包含数据的DataFrame\n"
                            ":param if_exists: 如果表存在时的处理方式 {'fail', 'replace', 'append'}\n"
                            ":param index: 是否将DataFrame索引作为一列插入\n:return: 插入的行数",
        "export_to_dataframe": "执行SQL查询并将结果导出为DataFrame",
    }
    for name, doc in docs.items():
        assert inspect.getdoc(getattr(Database, name)) == doc, name
    assert str(inspect.signature(Database.insert_dataframe)) == (
        "(self, table_name: str, df: pandas.DataFrame, if_exists: str = 'append', index: bool = False)")
    assert str(inspect.signature(Database.execute_sql)) == (
        "(self, sql: str, params: Union[Dict, List, NoneType] = None, commit: bool = False)")


def test_import_creates_no_file(tmp_path):
    out = subprocess.run([sys.executable, "-c", "import robokit.dbgate as d; print(len(d.Base.metadata.tables))"],
                         cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "0"
    assert os.listdir(tmp_path) == []


# ---- connecting ----

def test_sqlite_with_block(tmp_path, logs):
    path = str(tmp_path / "data/app.db")
    with Database("SQLite", db_name=path) as db:
        assert db.db_type == "sqlite"
        assert (tmp_path / "data").is_dir()
        assert logs == [("INFO", f"Connected to SQLite database: {path}"), ("INFO", "Database session factory created")]
        db.execute_sql("create table t (id integer)")
    assert db.engine is None and db.Session is None
    assert logs[-1] == ("INFO", "Database connection closed")
    assert os.path.isfile(path)

    logs.clear()
    db.close()
    assert logs == []
    with pytest.raises(RuntimeError, match="^Database not connected$"):
        db.get_session()
    db.connect()
    assert db.execute_sql("select count(*) as n from t") == [{"n": 0}]
    db.close()


def test_sqlite_default_file_in_current_folder(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    with Database("sqlite") as db:
        assert os.listdir(tmp_path) == []  # nothing is opened before the first use
        db.execute_sql("create table t (id integer)")
    assert os.listdir(tmp_path) == ["default_sqlite.db"]
    assert logs[0] == ("INFO", "Connected to SQLite database: default_sqlite.db")


@pytest.mark.parametrize("name", ["we?ird#name.db", "odd?folder#/x.db", "50%3F.db"])
def test_sqlite_file_name_is_taken_whole(tmp_path, name):
    with Database("sqlite", db_name=str(tmp_path / name)) as db:
        db.execute_sql("create table t (id integer)")
    assert os.path.isfile(tmp_path / name)
    assert sorted(os.listdir(tmp_path)) == [name.split("/")[0]]


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("Oracle",), {}, ValueError, "Unsupported database type: oracle"),
    (("mysql",), {"database": "d", "port": "33o6"}, ValueError, "invalid literal for int()"),
    (("sqlite",), {"db_name": "blocker/sub/x.db"}, OSError, ""),
])
def test_connect_failure_is_logged_and_raised(tmp_path, monkeypatch, logs, args, kwargs, error, text):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "blocker").write_text("a file where a folder should go")
    with pytest.raises(error) as caught:
        Database(*args, **kwargs)
    assert text in str(caught.value)
    assert logs == [("ERROR", f"Connection failed: {caught.value}")]


def test_db_type_that_is_not_text_fails_before_connecting(logs):
    with pytest.raises(AttributeError):
        Database(3)
    assert logs == []


def test_mysql_url_is_built_from_parts(logs):
    password = "pw@evil.example:1/other?x#y"
    db = Database("MySQL", database="shop", user="u@x", password=password)
    assert (db.engine.url.host, db.engine.url.port, db.engine.url.database) == ("None", 3306, "shop")
    assert (db.engine.url.username, db.engine.url.password) == ("u@x", password)
    assert logs == [("INFO", "Connected to MySQL database: shop@None"), ("INFO", "Database session factory created")]
    assert Database("mysql", host="h", port="3307", database="d").engine.url.port == 3307
    assert not any(password in line for line in logs.text)


# ---- SQL ----

def test_execute_sql_rows_and_counts(backend, db):
    assert db.execute_sql("create table t (id integer primary key, name varchar(20))") in (0, -1)
    added = db.execute_sql("insert into t (id, name) values (:id, :name)",
                           [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}], commit=True)
    assert added == 2
    assert backend.query("select id, name from t order by id") == [(1, "a"), (2, "b")]
    assert db.execute_sql("insert into t (id, name) values (:id, :name)", ({"id": 3, "name": "c"},),
                          commit=True) == 1

    assert db.execute_sql("select * from t where id = :id", {"id": 1}) == [{"id": 1, "name": "a"}]
    assert db.execute_sql("  \n SeLeCt name, id from t order by id desc") == [
        {"name": "c", "id": 3}, {"name": "b", "id": 2}, {"name": "a", "id": 1}]
    # Anything but a dict, list or tuple runs the statement without values, and so does an empty
    # list or tuple (the toolkit warns of an empty sequence of parameter sets).
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for params in ("text", {"x"}, 5, [], ()):
            assert db.execute_sql("select count(*) as n from t", params) == [{"n": 3}]
    assert db.execute_sql("update t set name = :n where id > :id", {"n": "z", "id": 1}, commit=True) == 2
    assert backend.query("select name from t order by id") == [("a",), ("z",), ("z",)]


@pytest.mark.parametrize("sql, rows", [
    ("with q as (select 7 as a) select a from q", [{"a": 7}]),
    ("/* first */ select 9 as a", [{"a": 9}]),
    ("insert into t (id) values (5) returning id", [{"id": 5}]),
])
def test_execute_sql_returns_rows_of_any_row_statement(db, sql, rows):
    db.execute_sql("create table t (id integer primary key)")
    assert db.execute_sql(sql, commit=True) == rows


def test_execute_sql_without_commit_changes_nothing(backend, db):
    db.execute_sql("create table t (id integer)")
    assert db.execute_sql("insert into t (id) values (1)") == 1
    assert backend.query("select count(*) from t") == [(0,)]


def test_execute_sql_failure_is_logged_without_values(backend, db, logs):
    db.execute_sql("create table t (id integer primary key, secret varchar(40))")
    db.execute_sql("insert into t values (1, 'x')", commit=True)
    logs.clear()
    sql = "insert into t values (:id, :secret)"
    with pytest.raises(SQLAlchemyError) as caught:
        db.execute_sql(sql, {"id": 1, "secret": "hunter2-secret"}, commit=True)
    assert logs == [("ERROR", f"SQL execution failed: {sql} | Error: {caught.value}")]
    assert "hunter2-secret" not in logs.text[0]

    with pytest.raises(SQLAlchemyError):
        db.execute_sql("select * from missing_table")
    assert logs[-1][1].startswith("SQL execution failed: select * from missing_table | Error: ")


def test_operations_after_close_raise_unlogged(db, logs):
    db.close()
    logs.clear()
    with pytest.raises(AttributeError):
        db.execute_sql("select 1")
    with pytest.raises(AttributeError):
        db.insert_dataframe("t", frame([1]))
    assert logs == []


def test_session_is_new_each_call(backend, db):
    db.create_tables_from_models([Parent])
    with db.get_session() as first, db.get_session() as second:
        assert first is not second
        first.add(Parent(id=1, name="p"))
        first.commit()
        assert second.get(Parent, 1).name == "p"
    assert backend.query("select name from rk_parent") == [("p",)]


# ---- data frames ----

def test_insert_dataframe_append_and_replace(backend, db, logs):
    db.execute_sql("create table t (id integer, name varchar(20))")
    assert db.insert_dataframe("t", frame(range(5))) == 5
    assert db.insert_dataframe("t", frame(range(5, 8))) == 3
    assert logs[-1] == ("INFO", "Inserted 3 rows into t")
    assert backend.query("select count(*) from t") == [(8,)]
    assert db.insert_dataframe("t", frame(range(2)), if_exists="replace") == 2
    assert backend.query("select id from t order by id") == [(0,), (1,)]
    assert db.insert_dataframe("t", frame([3]), if_exists="replace", index=True) == 1
    assert backend.query("select " + backend.quote("index") + ", id from t") == [(0, 3)]


@pytest.mark.parametrize("name", ["my table", "a.b", 'dq"uote', "bq`uote", "x:y", "p%q", "Mixed"])
def test_insert_dataframe_counts_the_table_it_writes(backend, db, name):
    # Made outside the module: SQL text would take the ':y' of one name for a bound value.
    backend.query(f"create table {backend.quote(name)} (id integer, name varchar(20))")
    assert db.insert_dataframe(name, frame(range(4))) == 4
    assert backend.query(f"select count(*) from {backend.quote(name)}") == [(4,)]
    assert db.insert_dataframe(name, frame(range(2)), if_exists="replace") == 2
    assert backend.query(f"select count(*) from {backend.quote(name)}") == [(2,)]


def test_insert_dataframe_failures(backend, db, logs):
    assert db.insert_dataframe("missing", pd.DataFrame()) == 0
    assert logs[-1] == ("WARNING", "Attempted to insert empty DataFrame")
    assert db.insert_dataframe("missing", frame([1]), if_exists="replace") == 0
    assert logs[-1][0] == "ERROR" and logs[-1][1].startswith("Data insertion failed: ")
    assert db.export_to_dataframe("select * from missing").empty  # still not created

    # pandas wraps the toolkit's error of the write itself in its own DatabaseError.
    db.execute_sql("create table t (id integer primary key)")
    assert db.insert_dataframe("t", pd.DataFrame({"id": [1, 1]})) == 0
    assert logs[-1][0] == "ERROR" and logs[-1][1].startswith("Data insertion failed: (")
    assert backend.query("select count(*) from t") == [(0,)]


def test_a_failed_replace_keeps_the_old_rows(backend, db, logs):
    if backend.kind == "mysql":
        # MySQL commits DROP and CREATE by themselves; the new rows hold what latin1 cannot store.
        backend.query("alter database character set latin1")
        bad = pd.DataFrame({"id": [1, 2], "name": ["ok", "snow \N{SNOWMAN}\N{GRINNING FACE}"]})
    else:
        bad = pd.DataFrame({"id": [1, 2], "name": ["ok", {"a dict": "the driver cannot bind"}]})
    backend.query("create table t (id integer, name varchar(20))")
    backend.query("insert into t values (7, 'old'), (8, 'old')")
    backend.query("create view v as select id from t")
    assert db.insert_dataframe("t", bad, if_exists="replace") == 0
    assert logs[-1][0] == "ERROR" and logs[-1][1].startswith("Data insertion failed: ")
    assert backend.query("select id, name from t order by id") == [(7, "old"), (8, "old")]
    assert db.execute_sql("select * from t order by id") == [{"id": 7, "name": "old"}, {"id": 8, "name": "old"}]
    tables = ("select name from sqlite_master where type = 'table'" if backend.kind == "sqlite"
              else "show full tables where table_type = 'BASE TABLE'")
    assert [row[0] for row in backend.query(tables)] == ["t"]      # no staging table is left behind
    # A good replace afterwards: the view on the table shows the new rows, as with pandas' own.
    assert db.insert_dataframe("t", frame([1, 2, 3]), if_exists="replace") == 3
    assert backend.query("select id from v order by id") == [(1,), (2,), (3,)]


def test_a_replace_the_server_cannot_finish_keeps_the_old_table(mysql_database, mariadb, logs):
    # A foreign key of another table follows the old table through the rename, and then forbids
    # dropping it: pandas' own replace fails on that drop, so this one must fail as cleanly.
    with mariadb.admin(mysql_database["database"]) as conn, conn.cursor() as cur:
        cur.execute("create table t (id integer primary key, name varchar(20))")
        cur.execute("insert into t values (7, 'old')")
        cur.execute("create table child (tid integer, foreign key (tid) references t (id))")
        cur.execute("insert into child values (7)")
    db = Database("mysql", **mysql_database)
    try:
        assert db.insert_dataframe("t", frame([1, 2]), if_exists="replace") == 0
    finally:
        db.close()
    errors = logs.messages("ERROR")
    assert len(errors) == 1 and errors[0].startswith("Data insertion failed: ")
    with mariadb.admin(mysql_database["database"]) as conn, conn.cursor() as cur:
        cur.execute("select id, name from t")
        assert cur.fetchall() == ((7, "old"),)
        cur.execute("show tables")
        assert sorted(row[0] for row in cur.fetchall()) == ["child", "t"]
        cur.execute("show create table child")
        assert "REFERENCES `t`" in cur.fetchone()[1]


def test_insert_dataframe_refusals_of_pandas_pass_on(db):
    db.execute_sql("create table t (id integer, name varchar(20))")
    with pytest.raises(ValueError):
        db.insert_dataframe("t", frame([1]), if_exists="fail")
    with pytest.raises(ValueError):
        db.insert_dataframe("t", frame([1]), if_exists="merge")


def test_export_to_dataframe(db, logs):
    db.execute_sql("create table t (id integer, name varchar(20))")
    db.insert_dataframe("t", frame(range(3)))
    for params in (None, {}, []):
        assert db.export_to_dataframe("select id from t order by id", params)["id"].tolist() == [0, 1, 2]
    got = db.export_to_dataframe("select name from t where id = :id", {"id": 2})
    assert got["name"].tolist() == ["n2"]

    logs.clear()
    broken = db.export_to_dataframe("select nothing from nowhere")
    assert broken.empty and list(broken.columns) == []
    assert logs[0][0] == "ERROR" and logs[0][1].startswith("Export to DataFrame failed: ")


# ---- tables from models ----

def test_create_tables_from_models(backend, db, logs):
    assert db.create_tables_from_models([]) is True
    assert logs[-1] == ("INFO", "Created tables: ")

    models = [Parent, Child, Note]
    assert db.create_tables_from_models(models) is True
    db.execute_sql("insert into rk_parent (id, name) values (1, 'p')", commit=True)
    db.execute_sql("insert into rk_child (id, parent_id) values (1, 1)", commit=True)
    logs.clear()
    assert db.create_tables_from_models(models) is True  # all exist: kept as they are
    assert logs == [("INFO", "Created tables: rk_parent, rk_child, rk_note")]
    assert backend.query("select count(*) from rk_child") == [(1,)]

    # The child goes before the parent its foreign key refers to, whatever order the models are
    # given in, and a table that does not exist is passed over.
    db.execute_sql("drop table rk_note")
    for _ in range(2):
        logs.clear()
        assert db.create_tables_from_models(models, drop_existing=True) is True
        assert logs[:2] == [("INFO", "Dropped existing table: rk_child"),
                            ("INFO", "Dropped existing table: rk_parent")]
        assert logs[-1] == ("INFO", "Created tables: rk_parent, rk_child, rk_note")
    assert backend.query("select count(*) from rk_parent") == [(0,)]


def test_create_tables_toolkit_error_gives_false(db, logs):
    assert db.create_tables_from_models([Dangling]) is False
    assert logs[-1][0] == "ERROR" and logs[-1][1].startswith("Table creation failed: ")


# ---- a real MySQL server ----

def test_mysql_round_trip_keeps_password_out_of_logs(mysql_database, logs):
    params = mysql_database
    with Database("mysql", **params) as db:
        assert logs[0] == ("INFO", f"Connected to MySQL database: {params['database']}@127.0.0.1")
        who = db.execute_sql("select current_user() as u, database() as d")
        assert who == [{"u": f"{params['user']}@%", "d": params["database"]}]

        for _ in range(2):
            assert db.create_tables_from_models([Parent, Child], drop_existing=True) is True
        data = frame(range(1, 1001))  # an id of 0 would take the next auto-increment value
        assert db.insert_dataframe("rk_parent", data) == 1000
        back = db.export_to_dataframe("select id, name from rk_parent order by id")
        pd.testing.assert_frame_equal(back, data)
        assert db.create_tables_from_models([Parent, Child], drop_existing=True) is True

        with pytest.raises(SQLAlchemyError):
            db.execute_sql("insert into rk_parent (id, name) values (:id, :name)",
                           [{"id": 1, "name": params["password"]}, {"id": 1, "name": params["password"]}],
                           commit=True)

    with Database("mysql", **dict(params, password=params["password"] + "!")) as wrong:
        with pytest.raises(OperationalError):
            wrong.execute_sql("select 1")
    assert logs.messages("ERROR")
    assert not any(params["password"] in line for line in logs.text)
