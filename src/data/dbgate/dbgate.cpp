// Database access for robot scripts: one SQLite file or one MySQL server behind a `Database`.
#include "kit.hpp"

#include <string>

namespace py = pybind11;
using kit::arg;
using kit::starstar;

namespace {

constexpr const char* kModuleDoc = "\ndbgate接口主要是针对数据的操作，如数据库的连接/断开、SQL语句的执行\n";
constexpr const char* kInitDoc =
    "\n        初始化数据库连接\n\n"
    "        :param db_type: 数据库类型 ('sqlite' 或 'mysql')\n"
    "        :param kwargs: 数据库连接参数\n"
    "            SQLite: db_name (数据库文件路径)\n"
    "            MySQL: host, user, password, database, port(可选)\n        ";
constexpr const char* kCreateTablesDoc =
    "\n        根据SQLAlchemy模型类创建数据表\n\n"
    "        :param models: SQLAlchemy模型类列表\n"
    "        :param drop_existing: 是否删除已存在的表\n        ";
constexpr const char* kExecuteSqlDoc =
    "\n        执行SQL语句\n\n"
    "        :param sql: SQL语句\n"
    "        :param params: 参数字典或列表\n"
    "        :param commit: 是否提交事务\n"
    "        :return: 对于查询返回结果列表，其他操作返回受影响行数\n        ";
constexpr const char* kInsertDataframeDoc =
    "\n        将DataFrame数据插入数据库\n\n"
    "        :param table_name: 表名\n"
    "        :param df: 包含数据的DataFrame\n"
    "        :param if_exists: 如果表存在时的处理方式 {'fail', 'replace', 'append'}\n"
    "        :param index: 是否将DataFrame索引作为一列插入\n"
    "        :return: 插入的行数\n        ";

void log(kit::Call& c, const char* level, const py::object& message) { c.global("logger").attr(level)(message); }

py::str text_of(py::handle value) { return py::str(value); }

// Runs `body` on a connection taken from `engine` for this one use; the connection is closed on
// every way out, as a `with engine.connect()` block would close it.
template <class Body>
py::object with_connection(py::handle engine, Body&& body) {
    return kit::closing(engine.attr("connect")(), std::forward<Body>(body));
}

// The toolkit error behind `e`, or None: the only kind of error the operations log and absorb.
// pandas raises its own DatabaseError from the toolkit's error, so that one is looked through.
py::object toolkit_error(kit::Call& c, const py::error_already_set& e) {
    py::object base = c.global("SQLAlchemyError");
    if (e.matches(base)) return e.value();
    py::object cause = e.value().attr("__cause__");
    if (py::isinstance(e.value(), c.global("pd").attr("errors").attr("DatabaseError")) && py::isinstance(cause, base))
        return cause;
    return py::none();
}

// Runs `work`; a toolkit error (toolkit_error) is logged as `what` failed, and `fallback()` is
// the answer then. Any other error goes on.
template <class Work, class Fallback>
py::object absorbing_toolkit_errors(kit::Call& c, const char* what, Work&& work, Fallback&& fallback) {
    py::tuple kinds = py::make_tuple(c.global("SQLAlchemyError"), c.global("pd").attr("errors").attr("DatabaseError"));
    return kit::except(kinds, std::forward<Work>(work), [&](py::error_already_set& e) -> py::object {
        py::object error = toolkit_error(c, e);
        if (error.is_none()) throw;
        log(c, "error", py::str(what) + py::str(" failed: ") + text_of(error));
        return fallback();
    });
}

// ---- connection ----

py::object make_sqlite_engine(kit::Call& c, py::handle kwargs) {
    py::object db_name = kwargs.attr("get")("db_name", "default_sqlite.db");
    py::object path = c.global("os").attr("path");
    py::object folder = path.attr("dirname")(db_name);
    if (kit::truthy(folder)) c.global("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
    // Built from its parts: pasted into URL text, a '?' or '#' in the file name would end the
    // database part and open a truncated name instead.
    py::object url = c.global("URL").attr("create")("sqlite", py::arg("database") = text_of(db_name));
    py::object engine = c.global("create_engine")(url, py::arg("echo") = false, py::arg("hide_parameters") = true);
    log(c, "info", py::str("Connected to SQLite database: ") + text_of(db_name));
    return engine;
}

py::object make_mysql_engine(kit::Call& c, py::handle kwargs) {
    py::object get = kwargs.attr("get");
    py::object host = get("host");
    py::object user = get("user");
    py::object password = get("password");
    py::object database = get("database");
    py::object port = get("port", 3306);
    // Each part goes in on its own, so no character of a value can start another part of the URL.
    py::object url = c.global("URL").attr(
        "create")("mysql+pymysql", py::arg("username") = text_of(user), py::arg("password") = text_of(password),
                  py::arg("host") = text_of(host), py::arg("port") = c.global("int")(port),
                  py::arg("database") = text_of(database));
    // Bound values (often passwords or personal data) stay out of the error texts that get logged.
    py::object engine = c.global("create_engine")(url, py::arg("pool_pre_ping") = true, py::arg("pool_recycle") = 3600,
                                                  py::arg("hide_parameters") = true);
    log(c, "info", py::str("Connected to MySQL database: ") + text_of(database) + py::str("@") + text_of(host));
    return engine;
}

py::object connect(kit::Call& c) {
    py::object self = c.self();
    kit::except(
        PyExc_Exception,
        [&] {
            py::object db_type = self.attr("db_type");
            py::object kwargs = self.attr("kwargs");
            if (db_type.equal(py::str("sqlite"))) {
                self.attr("engine") = make_sqlite_engine(c, kwargs);
            } else if (db_type.equal(py::str("mysql"))) {
                self.attr("engine") = make_mysql_engine(c, kwargs);
            } else {
                kit::raise(PyExc_ValueError, kit::text("Unsupported database type: ", db_type));
            }
            self.attr("Session") = c.global("sessionmaker")(py::arg("bind") = self.attr("engine"));
            log(c, "info", py::str("Database session factory created"));
        },
        [&](py::error_already_set& e) {
            log(c, "error", py::str("Connection failed: ") + text_of(e.value()));
            throw;
        });
    return py::none();
}

py::object init(kit::Call& c) {
    py::object self = c.self();
    self.attr("db_type") = c["db_type"].attr("lower")();
    self.attr("engine") = py::none();
    self.attr("Session") = py::none();
    self.attr("kwargs") = c["kwargs"];
    self.attr("connect")();
    return py::none();
}

py::object close(kit::Call& c) {
    py::object self = c.self();
    if (!kit::truthy(self.attr("engine"))) return py::none();
    self.attr("engine").attr("dispose")();
    self.attr("engine") = py::none();
    self.attr("Session") = py::none();
    log(c, "info", py::str("Database connection closed"));
    return py::none();
}

py::object get_session(kit::Call& c) {
    py::object factory = c.self().attr("Session");
    if (!kit::truthy(factory)) kit::raise(PyExc_RuntimeError, kit::text("Database not connected"));
    return factory();
}

// ---- tables from models ----

// The reflected tables among `names`, each dropped before the tables its foreign keys refer to,
// and apart from that in the order of `names`: the reverse of the toolkit's creation order for
// the reversed list (its sort keeps the given order where no foreign key decides). That sort
// leaves out the foreign keys of a cycle (as the toolkit's own drop_all does) instead of warning
// about them; the server then says whether such a table can go.
py::list drop_order(kit::Call& c, py::list names, py::dict reflected) {
    py::list pending;
    for (auto name : names)
        if (reflected.contains(name)) pending.append(reflected[name]);
    pending.attr("reverse")();
    py::list order;
    for (auto step : c.global("sort_tables_and_constraints")(pending)) {
        py::object table = py::reinterpret_borrow<py::tuple>(step)[0];
        if (!table.is_none()) order.append(table);
    }
    order.attr("reverse")();
    return order;
}

void drop_existing(kit::Call& c, py::handle engine, py::list names) {
    py::object metadata = c.global("MetaData")();
    metadata.attr("reflect")(py::arg("bind") = engine);
    py::dict reflected = c.global("dict")(metadata.attr("tables"));
    for (auto table : drop_order(c, names, reflected)) {
        table.attr("drop")(py::arg("bind") = engine);
        log(c, "info", py::str("Dropped existing table: ") + text_of(table.attr("name")));
    }
}

py::object create_tables_from_models(kit::Call& c) {
    py::object engine = c.self().attr("engine");
    py::object models = c["models"];
    return kit::except(
        c.global("SQLAlchemyError"),
        [&]() -> py::object {
            py::list names;
            for (auto model : models) names.append(model.attr("__tablename__"));
            if (kit::truthy(c["drop_existing"])) drop_existing(c, engine, names);
            py::list tables;
            for (auto model : models) tables.append(model.attr("__table__"));
            c.global("Base").attr("metadata").attr("create_all")(py::arg("bind") = engine, py::arg("tables") = tables);
            log(c, "info", py::str("Created tables: ") + py::str(", ").attr("join")(names));
            return py::bool_(true);
        },
        [&](py::error_already_set& e) -> py::object {
            log(c, "error", py::str("Table creation failed: ") + text_of(e.value()));
            return py::bool_(false);
        });
}

// ---- SQL ----

// One statement on `conn`: its rows as dicts, or its row count.
py::object run_statement(kit::Call& c, py::handle conn, py::handle sql, py::handle params) {
    py::object statement = c.global("text")(sql);
    // An empty list or tuple holds no values at all: the toolkit takes an empty sequence of
    // parameter sets as a misuse (deprecated, to become an error), so none is passed.
    bool sequence = py::isinstance(params, c.global("list")) || py::isinstance(params, c.global("tuple"));
    bool with_values = py::isinstance(params, c.global("dict")) || (sequence && kit::truthy(params));
    py::object result = with_values ? conn.attr("execute")(statement, params) : conn.attr("execute")(statement);
    // Any statement that yields rows gives them back (WITH ..., PRAGMA, ... RETURNING), not only
    // one that starts with SELECT.
    if (!kit::truthy(result.attr("returns_rows"))) return result.attr("rowcount");
    py::list keys = c.global("list")(result.attr("keys")());
    py::object dict = c.global("dict"), zip = c.global("zip");
    py::list rows;
    for (auto row : result) rows.append(dict(zip(keys, row)));
    return rows;
}

py::object execute_sql(kit::Call& c) {
    py::object sql = c["sql"];
    return kit::except(
        c.global("SQLAlchemyError"),
        [&] {
            return with_connection(c.self().attr("engine"), [&](py::object conn) {
                // The rows and the count are read before the commit, so that no driver gets the
                // chance to drop a pending result with it.
                py::object out = run_statement(c, conn, sql, c["params"]);
                if (kit::truthy(c["commit"])) conn.attr("commit")();
                return out;
            });
        },
        [&](py::error_already_set& e) -> py::object {
            log(c, "error",
                py::str("SQL execution failed: ") + text_of(sql) + py::str(" | Error: ") + text_of(e.value()));
            throw;
        });
}

// The row count of one table, named as that one identifier whatever it holds: quoted always, and
// never parsed as SQL text (where a ':' would start a bound parameter).
py::object count_rows(kit::Call& c, py::handle engine, py::handle table_name) {
    py::object table = c.global("table")(c.global("quoted_name")(table_name, true));
    py::object statement = c.global("select")(c.global("func").attr("count")()).attr("select_from")(table);
    return with_connection(engine, [&](py::object conn) { return conn.attr("execute")(statement).attr("scalar")(); });
}

// Writes the frame on one connection in a transaction of our own: handed the engine, pandas
// commits the batches written before a failing one, and a failed write must leave the table as
// it was. `with_ddl`: the transaction also holds the DROP and CREATE of a replace, which the
// SQLite driver would otherwise commit at once (it opens a transaction only before a change of
// rows), so it is opened explicitly.
void write_frame(kit::Call& c, py::handle engine, py::handle df, py::handle name, py::handle if_exists,
                 bool with_ddl = false) {
    with_connection(engine, [&](py::object conn) {
        if (with_ddl) {
            conn.attr("exec_driver_sql")("BEGIN");
        } else {
            conn.attr("begin")();
        }
        df.attr("to_sql")(py::arg("name") = name, py::arg("con") = conn, py::arg("if_exists") = if_exists,
                          py::arg("index") = c["index"], py::arg("chunksize") = 1000);
        conn.attr("commit")();
        return py::none();
    });
}

void run_ddl(py::handle engine, py::handle sql) {
    with_connection(engine, [&](py::object conn) {
        conn.attr("exec_driver_sql")(sql);
        conn.attr("commit")();
        return py::none();
    });
}

// if_exists="replace" where DROP and CREATE commit by themselves (MySQL: pandas' own replace, on a
// failed insert, leaves the table empty and its old rows gone): the frame first goes into a
// staging table of its own, which takes the table's place only once every row is in.
void replace_through_staging(kit::Call& c, py::handle engine, py::handle df, py::handle table_name) {
    py::object tag = c.global("uuid").attr("uuid4")().attr("hex")[py::slice(0, 16, 1)];
    py::object staging = py::str("_rk_staging_") + tag, retired = py::str("_rk_replaced_") + tag;
    py::object quote = engine.attr("dialect").attr("identifier_preparer").attr("quote_identifier");
    // One RENAME TABLE swaps both names at once.
    auto swap = [&](py::handle first, py::handle second) {
        run_ddl(engine, kit::text("RENAME TABLE ", quote(table_name), " TO ", quote(first), ", ", quote(second), " TO ",
                                  quote(table_name)));
    };
    kit::on_error(
        [&] {
            write_frame(c, engine, df, staging, py::str("fail"));
            swap(retired, staging);
            // The server may refuse to drop the old table (a foreign key of another table follows
            // it through the rename), as pandas' own replace would have failed: the old table goes
            // back, and the new rows go with the staging table.
            kit::on_error([&] { run_ddl(engine, kit::text("DROP TABLE ", quote(retired))); },
                          [&] { swap(staging, retired); });
        },
        // The write's own error is the one to report; a staging table left behind is harmless.
        [&] { kit::best_effort([&] { run_ddl(engine, kit::text("DROP TABLE IF EXISTS ", quote(staging))); }); });
}

py::object insert_dataframe(kit::Call& c) {
    py::object self = c.self();
    py::object table_name = c["table_name"];
    py::object df = c["df"];
    if (kit::truthy(df.attr("empty"))) {
        log(c, "warning", py::str("Attempted to insert empty DataFrame"));
        return py::int_(0);
    }
    return absorbing_toolkit_errors(
        c, "Data insertion",
        [&]() -> py::object {
            py::object engine = self.attr("engine");
            py::object before = count_rows(c, engine, table_name);
            bool replaced = py::str("replace").equal(c["if_exists"]);
            if (replaced && py::str("sqlite").equal(engine.attr("dialect").attr("name"))) {
                // SQLite keeps DDL inside a transaction: pandas' own replace in one transaction keeps
                // the table's views and triggers working as that replace does.
                write_frame(c, engine, df, table_name, c["if_exists"], true);
            } else if (replaced) {
                replace_through_staging(c, engine, df, table_name);
            } else {
                write_frame(c, engine, df, table_name, c["if_exists"]);
            }
            py::object after = count_rows(c, engine, table_name);
            // A replaced table holds exactly the rows just written; the difference to the old count
            // would be negative whenever the new frame is smaller.
            py::object inserted = replaced ? after : py::object(after - before);
            log(c, "info", py::str("Inserted ") + text_of(inserted) + py::str(" rows into ") + text_of(table_name));
            return inserted;
        },
        [] { return py::int_(0); });
}

py::object export_to_dataframe(kit::Call& c) {
    py::object pd = c.global("pd");
    py::object params = c["params"];
    return absorbing_toolkit_errors(
        c, "Export to DataFrame",
        [&]() -> py::object {
            py::object statement = c.global("text")(c["sql"]);
            py::object engine = c.self().attr("engine");
            if (kit::truthy(params)) return pd.attr("read_sql_query")(statement, engine, py::arg("params") = params);
            return pd.attr("read_sql_query")(statement, engine);
        },
        [&] { return pd.attr("DataFrame")(); });
}

// ---- the class ----

py::object enter(kit::Call& c) { return c.self(); }

py::object exit(kit::Call& c) {
    c.self().attr("close")();
    return py::none();
}

py::object make_database(py::module_& m) {
    py::object str = kit::builtin("str");
    py::object boolean = kit::builtin("bool");
    py::object params_type = m.attr("Optional")[m.attr("Union")[py::make_tuple(m.attr("Dict"), m.attr("List"))]];
    py::object data_frame = m.attr("pd").attr("DataFrame");

    kit::ClassBuilder cls(m, "Database");
    cls.def("__init__", {arg("self"), arg("db_type").ann(str), starstar("kwargs")}, init, kInitDoc);
    cls.def("connect", {arg("self")}, connect, "建立数据库连接");
    cls.def("close", {arg("self")}, close, "关闭数据库连接");
    cls.def("create_tables_from_models",
            {arg("self"), arg("models").ann(m.attr("List")), arg("drop_existing").ann(boolean).def(false)},
            create_tables_from_models, kCreateTablesDoc);
    cls.def("get_session", {arg("self")}, get_session, "获取新的数据库会话");
    cls.def("execute_sql",
            {arg("self"), arg("sql").ann(str), arg("params").ann(params_type).def(py::none()),
             arg("commit").ann(boolean).def(false)},
            execute_sql, kExecuteSqlDoc);
    cls.def("insert_dataframe",
            {arg("self"), arg("table_name").ann(str), arg("df").ann(data_frame),
             arg("if_exists").ann(str).def("append"), arg("index").ann(boolean).def(false)},
            insert_dataframe, kInsertDataframeDoc);
    cls.def("export_to_dataframe", {arg("self"), arg("sql").ann(str), arg("params").ann(params_type).def(py::none())},
            export_to_dataframe, "执行SQL查询并将结果导出为DataFrame", data_frame);
    cls.def("__enter__", {arg("self")}, enter);
    cls.def("__exit__", {arg("self"), arg("exc_type"), arg("exc_val"), arg("exc_tb")}, exit);
    return cls.build();
}

}  // namespace

PYBIND11_MODULE(dbgate, m) {
    m.doc() = kModuleDoc;
    kit::bind_imports(m, {{"os", "os"},
                          {"uuid", "uuid"},
                          {"pd", "pandas"},
                          {"List", "typing", "List"},
                          {"Dict", "typing", "Dict"},
                          {"Optional", "typing", "Optional"},
                          {"Union", "typing", "Union"},
                          {"logger", "loguru", "logger"},
                          {"create_engine", "sqlalchemy", "create_engine"},
                          {"text", "sqlalchemy", "text"},
                          {"MetaData", "sqlalchemy", "MetaData"},
                          {"sort_tables_and_constraints", "sqlalchemy.schema", "sort_tables_and_constraints"},
                          {"select", "sqlalchemy", "select"},
                          {"func", "sqlalchemy", "func"},
                          {"table", "sqlalchemy", "table"},
                          {"quoted_name", "sqlalchemy", "quoted_name"},
                          {"URL", "sqlalchemy.engine", "URL"},
                          {"SQLAlchemyError", "sqlalchemy.exc", "SQLAlchemyError"},
                          {"sessionmaker", "sqlalchemy.orm", "sessionmaker"},
                          {"declarative_base", "sqlalchemy.orm", "declarative_base"}});

    m.attr("Base") = m.attr("declarative_base")();
    m.attr("Database") = make_database(m);
}
