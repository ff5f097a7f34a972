#!/usr/bin/env python3
"""A private PostgreSQL cluster for the OBO tests.

  pg_harness.py start <state dir>    initdb, start on 127.0.0.1 at a free port, load
                                     the test schema, write <state dir>/info.json
  pg_harness.py stop <state dir>     stop the cluster and remove the directory
  pg_harness.py restart <state dir>  stop and start the same cluster again

The cluster runs as the invoking user, or as `postgres` when invoked as root
(initdb refuses root). Logins use scram-sha-256 over TCP only. Two roles exist:
the owner of the test schema, and the login role the code under test uses,
which may only execute the three stored functions.
"""

import glob
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "obo_test_schema.sql")
DATABASE = "obo_harness"
ADMIN = "obo_admin"
LOGIN = "obo_login"


def bin_dir():
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: int(p.split("/")[-2]))
    for path in reversed(candidates):
        if os.path.exists(os.path.join(path, "initdb")):
            return path
    found = shutil.which("pg_config")
    if found:
        return subprocess.check_output([found, "--bindir"], text=True).strip()
    sys.exit("pg_harness: no PostgreSQL server binaries found (install the postgresql package)")


def run_as_prefix():
    if os.geteuid() != 0:
        return []
    return ["runuser", "-u", "postgres", "--"]


def chown_to_server(path):
    if os.geteuid() == 0:
        entry = pwd.getpwnam("postgres")
        os.chown(path, entry.pw_uid, entry.pw_gid)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pg_ctl(info, *args):
    cmd = run_as_prefix() + [os.path.join(info["bindir"], "pg_ctl"), "-D", info["datadir"]] + list(args)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, cwd="/")


def start_server(info):
    options = (f"-c listen_addresses=127.0.0.1 -p {info['port']} -c unix_socket_directories='' "
               "-c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off")
    pg_ctl(info, "-w", "-t", "60", "-l", info["logfile"], "-o", options, "start")


def psql(info, user, password, sql, database=None):
    env = dict(os.environ, PGPASSWORD=password)
    cmd = [os.path.join(info["bindir"], "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
           "-h", "127.0.0.1", "-p", str(info["port"]), "-U", user, "-d", database or info["database"]]
    subprocess.run(cmd, input=sql, text=True, check=True, env=env, stdout=subprocess.DEVNULL)


def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


def start(state_dir):
    if os.path.exists(os.path.join(state_dir, "info.json")):
        stop(state_dir)
    os.makedirs(state_dir, exist_ok=True)
    os.chmod(state_dir, 0o755)
    info = {
        "bindir": bin_dir(),
        "state_dir": state_dir,
        # A fresh temporary directory the server's user can reach whatever the
        # permissions of the directories above the build tree.
        "datadir": None,
        "logfile": None,
        "host": "127.0.0.1",
        "port": free_port(),
        "database": DATABASE,
        "admin_user": ADMIN,
        "admin_password": secrets.token_hex(12),
        # Characters that break a URL built by splicing: the code must pass
        # the password as its own keyword.
        "login_user": LOGIN,
        "login_password": "pw@" + secrets.token_hex(6) + ":/x",
    }
    work = tempfile.mkdtemp(prefix="obo-pg-")
    os.chmod(work, 0o700)
    chown_to_server(work)
    info["workdir"] = work
    info["datadir"] = os.path.join(work, "data")
    info["logfile"] = os.path.join(work, "server.log")
    pwfile = os.path.join(work, "pwfile")
    with open(pwfile, "w") as f:
        f.write(info["admin_password"] + "\n")
    open(info["logfile"], "a").close()
    for path in (pwfile, info["logfile"]):
        chown_to_server(path)
    subprocess.run(run_as_prefix() + [os.path.join(info["bindir"], "initdb"), "-D", info["datadir"], "-U", ADMIN,
                                      "--pwfile", pwfile, "--auth=scram-sha-256", "-E", "UTF8", "--no-locale",
                                      "--no-sync"],
                   check=True, stdout=subprocess.DEVNULL, cwd="/")
    os.remove(pwfile)
    start_server(info)
    psql(info, ADMIN, info["admin_password"], f"CREATE DATABASE {DATABASE};", database="postgres")
    with open(SCHEMA) as f:
        schema = f.read()
    setup = (f"CREATE ROLE {LOGIN} LOGIN PASSWORD {sql_literal(info['login_password'])};\n" + schema +
             f"GRANT EXECUTE ON FUNCTION public.request_obo(bigint[], text, text) TO {LOGIN};\n"
             f"GRANT EXECUTE ON FUNCTION public.response_obo(bigint[], text, text, text, text) TO {LOGIN};\n"
             f"GRANT EXECUTE ON FUNCTION public.original_call_terminated(text, text) TO {LOGIN};\n")
    psql(info, ADMIN, info["admin_password"], setup)
    tmp = os.path.join(state_dir, "info.json.tmp")
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.replace(tmp, os.path.join(state_dir, "info.json"))


def load(state_dir):
    with open(os.path.join(state_dir, "info.json")) as f:
        return json.load(f)


def stop(state_dir):
    try:
        info = load(state_dir)
        pg_ctl(info, "-m", "immediate", "-w", "stop")
    except (OSError, ValueError, KeyError, subprocess.CalledProcessError) as e:
        print(f"pg_harness: stop: {e}", file=sys.stderr)
        info = None
    if info and info.get("workdir"):
        shutil.rmtree(info["workdir"], ignore_errors=True)
    shutil.rmtree(state_dir, ignore_errors=True)


def stop_server(info):
    """Stops the server of a started cluster; start_server starts it again."""
    pg_ctl(info, "-m", "fast", "-w", "stop")


def postmaster_pid(info):
    with open(os.path.join(info["datadir"], "postmaster.pid")) as f:
        return int(f.readline())


def server_pids(info):
    """The postmaster and every process it started."""
    postmaster = postmaster_pid(info)
    pids = [postmaster]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == postmaster:
            pids.append(int(entry))
    return pids


def pause_server(info):
    """Freezes the whole server (SIGSTOP): connections stay open and nothing
    answers. resume_server lets it go on."""
    # The postmaster first, so that it starts nothing after its children are listed.
    os.kill(postmaster_pid(info), signal.SIGSTOP)
    for pid in server_pids(info):
        os.kill(pid, signal.SIGSTOP)


def resume_server(info):
    for pid in server_pids(info):
        os.kill(pid, signal.SIGCONT)


def restart(state_dir):
    info = load(state_dir)
    pg_ctl(info, "-m", "fast", "-w", "stop")
    time.sleep(0.1)
    start_server(info)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop", "restart"):
        sys.exit(__doc__)
    action, state_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    {"start": start, "stop": stop, "restart": restart}[action](state_dir)


if __name__ == "__main__":
    main()
