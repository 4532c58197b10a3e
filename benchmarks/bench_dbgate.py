"""dbgate's Database against the same work written directly on pandas and SQLAlchemy, alternated in
one run, on an SQLite file and on a MariaDB server that the benchmark starts for itself.

Each side writes its own table, so both always meet the same amount of data. Appends are timed
into an empty table and into a large one, since robokit counts the table's rows around an append.

    .venv/bin/python benchmarks/bench_dbgate.py [--quick] [--rounds N] [--rows N] [--large N]
"""
import os
import shutil
import tempfile

from sidebyside import Table, arguments


def frame(pd, rows):
    return pd.DataFrame({"id": range(rows), "name": [f"name {i}" for i in range(rows)],
                         "amount": [i * 0.25 for i in range(rows)]})


def run(kind, kwargs, url, rows, large, rounds):
    import pandas as pd
    from sqlalchemy import create_engine, text

    from robokit.dbgate import Database

    db = Database(kind, **kwargs)
    engine = create_engine(url)
    df = frame(pd, rows)
    try:
        for name in ("rk", "direct"):
            df.head(1).to_sql(name, engine, if_exists="replace", index=False)
        table = Table(f"dbgate ({kind}): frames of {rows} rows", rounds)
        # The gathered table of bench.sh shows the operation, not the block: the database goes in front.
        def compare(name, *sides, **options):
            return table.compare(f"{kind}: {name}", *sides, **options)

        def append_robokit():
            db.insert_dataframe("rk", df)

        def append_direct():
            df.to_sql("direct", engine, if_exists="append", index=False, chunksize=1000)

        def empty_tables():
            for name in ("rk", "direct"):
                df.head(0).to_sql(name, engine, if_exists="replace", index=False)
        compare("insert_dataframe append, into an empty table", append_robokit, append_direct,
                      setup=empty_tables, size=f"{rows} rows", note="robokit also counts the rows before and after")
        big = frame(pd, large)
        for name in ("rk", "direct"):
            big.to_sql(name, engine, if_exists="replace", index=False, chunksize=10_000)
        compare(f"insert_dataframe append, into {large} rows", append_robokit, append_direct,
                      size=f"{rows} rows", note="each call adds its rows to the large table")
        compare("insert_dataframe replace", lambda: db.insert_dataframe("rk", df, if_exists="replace"),
                      lambda: df.to_sql("direct", engine, if_exists="replace", index=False, chunksize=1000),
                      size=f"{rows} rows",
                      note="robokit: in one transaction" if kind == "sqlite"
                      else "robokit writes a staging table, then swaps it in")
        query = "select * from {} where id < :n"
        compare("export_to_dataframe", lambda: db.export_to_dataframe(query.format("rk"), {"n": rows}),
                      lambda: pd.read_sql_query(text(query.format("direct")), engine, params={"n": rows}),
                      size=f"{rows} rows")

        def direct_rows():
            with engine.connect() as conn:
                return [dict(row._mapping) for row in conn.execute(text(query.format("direct")), {"n": 200})]
        compare("execute_sql select", lambda: db.execute_sql(query.format("rk"), {"n": 200}),
                      direct_rows, number=5, size="200 rows")
        compare("execute_sql update, committed",
                      lambda: db.execute_sql("update rk set amount = amount + 1 where id = 1", commit=True),
                      lambda: _update(engine, text("update direct set amount = amount + 1 where id = 1")),
                      number=5)
    finally:
        db.close()
        engine.dispose()


def _update(engine, statement):
    with engine.connect() as conn:
        count = conn.execute(statement).rowcount
        conn.commit()
        return count


def main():
    args = arguments(__doc__, rows=(int, 20_000, "rows per frame (default 20000)"),
                     large=(int, 200_000, "rows of the large table appended to (default 200000)"))
    rows, large = (500, 5_000) if args.quick else (args.rows, args.large)
    # dbgate logs every operation through loguru; the log lines would drown the table.
    from loguru import logger
    logger.remove()

    from support.mariadb import MariaDB

    work = tempfile.mkdtemp(prefix="bench-dbgate-")
    server = None
    try:
        path = os.path.join(work, "bench.db")
        run("sqlite", {"db_name": path}, f"sqlite:///{path}", rows, large, args.rounds)

        server = MariaDB(os.path.join(work, "mariadb"))
        with server.admin() as conn, conn.cursor() as cur:
            cur.execute("CREATE DATABASE bench CHARACTER SET utf8mb4")
        from sqlalchemy.engine import URL
        url = URL.create("mysql+pymysql", username=server.user, password=server.password, host=server.host,
                         port=server.port, database="bench")
        kwargs = {"host": server.host, "port": server.port, "user": server.user, "password": server.password,
                  "database": "bench"}
        run("mysql", kwargs, url, rows, large, args.rounds)
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
