# SPDX-License-Identifier: MIT
"""Runs the velkgate examples of docs/velkgate.md as a user would.

On a loopback address of its own each: the simulated bridge, and Debian's
mosquitto with TLS, a password file and the page's ACL. velkgate runs on the
page's config file, with only the site's names put in for the test's (the
bridge's and the broker's addresses, the files under /etc/velkgate/). Every
mosquitto_rr and mosquitto_sub line of the page's commands then runs as the
user alice and must print the line below it (the same JSON, or, where the
page cuts it short with "…", text that begins as it does).

Telegraf is not a Debian package: its example is read with Python's TOML
parser and checked against what velkgate publishes, as the example's own
user receives it through the ACL: the topic filter and the topic tags fit
the topic, the object path is in the payload, and the timestamp path names a
field that the format reads as the frame's time.

Exit status 77 (skipped) where mosquitto or openssl is not installed.
"""
import datetime
import json
import os
import pathlib
import random
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import tomllib

BRIDGE_PORT = 23129
# A page is a person's reading: more examples than this is a generated one.
MOST_EXAMPLES = 100
# Long enough for a busy machine by far; the daemons answer in milliseconds.
WAIT_S = 30
PASSWORD = "examples-only"


def blocks(page):
    """The page's code blocks: (language, first line number, lines)."""
    found, inside, language, start, lines = [], False, "", 0, []
    for number, line in enumerate(page.splitlines(), 1):
        if line.startswith("```"):
            if inside:
                found.append((language, start, lines))
            inside, language, start, lines = not inside, line[3:].strip(), number + 1, []
        elif inside:
            lines.append(line)
    return found


def one_block(page, what, test):
    chosen = [b for b in blocks(page) if test(b)]
    if len(chosen) != 1:
        sys.exit(f"docs/velkgate.md: expected one {what} block, found {len(chosen)}")
    return chosen[0]


def free_loopback(port):
    """A 127.x.y.z address on which `port` is free, drawn at random."""
    for _ in range(200):
        address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
        with socket.socket() as s:
            try:
                s.bind((address, port))
                return address
            except OSError:
                continue
    sys.exit(f"no free loopback address for port {port}")


def wait_accepting(address, port, process, name, log=None):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit(f"{name} ended with {process.returncode}" + (":\n" + log.read_text() if log else ""))
        with socket.socket() as s:
            if s.connect_ex((address, port)) == 0:
                return
        time.sleep(0.05)
    sys.exit(f"{name} does not accept on {address}:{port}")


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=WAIT_S, **kwargs)
    if done.returncode != 0:
        sys.exit(f"{shlex.join(command)} ended with {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def make_certificates(folder, broker):
    """A CA, and the broker's certificate for its address, signed by it."""
    ext = folder / "server.ext"
    ext.write_text(f"subjectAltName = IP:{broker}\n")
    openssl = ["openssl"]
    run(openssl + ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(folder / "ca.key"),
                   "-out", str(folder / "ca.crt"), "-subj", "/CN=velk examples CA", "-days", "2"])
    run(openssl + ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(folder / "server.key"),
                   "-out", str(folder / "server.csr"), "-subj", f"/CN={broker}"])
    run(openssl + ["x509", "-req", "-in", str(folder / "server.csr"), "-CA", str(folder / "ca.crt"),
                   "-CAkey", str(folder / "ca.key"), "-CAcreateserial", "-out", str(folder / "server.crt"),
                   "-days", "2", "-extfile", str(ext)])


def same_answer(printed, shown):
    """The page's line against what came out: JSON alike, or its beginning."""
    if "…" in shown:
        head = shown.split("…")[0].rstrip(", ")
        return printed.startswith(head)
    try:
        return json.loads(printed) == json.loads(shown)
    except json.JSONDecodeError:
        return printed == shown


def topic_matches(pattern, topic):
    """MQTT's topic filter rule: + one level, # the rest."""
    p, t = pattern.split("/"), topic.split("/")
    for i, level in enumerate(p):
        if level == "#":
            return True
        if i >= len(t) or (level != "+" and level != t[i]):
            return False
    return len(p) == len(t)


def gjson_path(payload, path):
    """The few GJSON paths an example may use: keys joined with '.'."""
    value = payload
    for key in path.split("."):
        if not isinstance(value, dict) or key not in value:
            return None
        value = value[key]
    return value


def frame_time(value, form):
    """A time as Telegraf's formats read it; None where the value does not fit."""
    scale = {"unix": 1, "unix_ms": 1e3, "unix_us": 1e6, "unix_ns": 1e9}
    if form in scale:
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            return None
        return datetime.datetime.fromtimestamp(value / scale[form], datetime.timezone.utc)
    if form in ("RFC3339", "RFC3339Nano", "2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05.999999999Z07:00"):
        try:
            return datetime.datetime.fromisoformat(value)
        except (TypeError, ValueError):
            return None
    sys.exit(f"the Telegraf example's timestamp_format {form!r} is not one this check reads")


def check_telegraf(toml_text, sites, payloads, failures):
    """The example's mqtt_consumer against the PDOs it received."""
    config = tomllib.loads(toml_text)
    consumers = config.get("inputs", {}).get("mqtt_consumer", [])
    if len(consumers) != 1:
        failures.append(f"Telegraf: expected one [[inputs.mqtt_consumer]], found {len(consumers)}")
        return
    c = consumers[0]
    scheme, _, where = c["servers"][0].partition("://")
    host, _, port = where.rpartition(":")
    if (scheme, host, int(port)) != ("ssl", sites["host"], sites["port"]):
        failures.append(f"Telegraf: servers {c['servers']} is not the broker of the config ({sites})")
    if not c.get("tls_ca"):
        failures.append("Telegraf: no tls_ca for a TLS broker")
    if c.get("data_format") != "json_v2":
        failures.append(f"Telegraf: data_format {c.get('data_format')!r}: the checks below read json_v2")
        return
    for topic, payload in payloads:
        where = f"Telegraf on {topic}"
        if not any(topic_matches(t, topic) for t in c["topics"]):
            failures.append(f"{where}: no filter of {c['topics']} matches the topic")
        for parsing in c.get("topic_parsing", []):
            if topic_matches(parsing["topic"], topic):
                tags = parsing["tags"].split("/")
                if len(tags) != len(topic.split("/")):
                    failures.append(f"{where}: tags {parsing['tags']!r} do not cut the topic in its levels")
                elif dict(zip(tags, topic.split("/"))).get("rig") != sites["rig"]:
                    failures.append(f"{where}: tag 'rig' is not the rig")
        for j in c["json_v2"]:
            if not j.get("timestamp_path"):
                failures.append(f"{where}: no timestamp_path: Telegraf would stamp the time it received the frame")
                continue
            stamp = gjson_path(payload, j["timestamp_path"])
            if stamp is None:
                failures.append(f"{where}: timestamp_path {j.get('timestamp_path')!r} is not in the payload")
                continue
            read = frame_time(stamp, j.get("timestamp_format", ""))
            written = datetime.datetime.fromisoformat(payload["time"])
            if read is None or abs((read - written).total_seconds()) > 1e-3:
                failures.append(f"{where}: {j.get('timestamp_format')!r} reads {stamp!r} as {read}, "
                                f"not the frame's time {payload['time']}")
            for obj in j.get("object", []):
                fields = gjson_path(payload, obj["path"])
                if not isinstance(fields, dict) or not fields:
                    failures.append(f"{where}: object path {obj['path']!r} holds no values: {payload}")


def main():
    velkgate, velkbridge, source = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    for program in ("mosquitto", "mosquitto_passwd", "mosquitto_rr", "mosquitto_sub", "openssl"):
        if not shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            print(f"{program} is not installed: skipped")
            sys.exit(77)
    page = (source / "docs" / "velkgate.md").read_text(encoding="utf-8")
    config_block = one_block(page, "config", lambda b: b[0] == "json" and '"bridge"' in "\n".join(b[2]))
    command_block = one_block(page, "command", lambda b: b[0] == "sh" and any(
        line.startswith("mosquitto_rr ") for line in b[2]))
    acl_block = one_block(page, "ACL", lambda b: any(line.startswith("user ") for line in b[2]))
    toml_block = one_block(page, "Telegraf", lambda b: b[0] == "toml")

    folder = pathlib.Path(tempfile.mkdtemp(prefix="velkgate-examples-"))
    processes = []
    try:
        config = json.loads("\n".join(config_block[2]))
        host, _, port = config["broker"].rpartition(":")
        sites = {"host": host, "port": int(port), "rig": config["rig"]}
        bridge = free_loopback(BRIDGE_PORT)
        broker = free_loopback(sites["port"])
        make_certificates(folder, broker)
        # The site's names, and the test's in their place.
        names = {config["bridge"]: bridge, host: broker, "/etc/velkgate/ca.crt": str(folder / "ca.crt"),
                 "/etc/velkgate/velk_io.eds": str(source / "data" / "eds" / "velk_io.eds"),
                 "/etc/velkgate/credentials": str(folder / "credentials")}

        def local(text):
            for site, here in names.items():
                text = text.replace(site, here)
            return text

        users = set(re.findall(r"^user (\S+)", "\n".join(acl_block[2]), re.M))
        telegraf_user = tomllib.loads("\n".join(toml_block[2]))["inputs"]["mqtt_consumer"][0].get("username")
        if telegraf_user:
            users.add(telegraf_user)
        passwords = folder / "passwords"
        for n, user in enumerate(sorted(users)):
            run(["mosquitto_passwd", "-b"] + (["-c"] if n == 0 else []) + [str(passwords), user, PASSWORD])
        (folder / "acl").write_text("\n".join(acl_block[2]) + "\n")
        (folder / "mosquitto.conf").write_text(
            f"listener {sites['port']} {broker}\ncafile {folder / 'ca.crt'}\ncertfile {folder / 'server.crt'}\n"
            f"keyfile {folder / 'server.key'}\nallow_anonymous false\npassword_file {passwords}\n"
            f"acl_file {folder / 'acl'}\npersistence false\n")
        # Started as root, mosquitto reads its files as the user mosquitto:
        # they are the test's throwaway ones, readable by all.
        folder.chmod(0o755)
        for made in folder.iterdir():
            made.chmod(0o644)
        mosquitto = shutil.which("mosquitto", path="/usr/sbin:" + os.environ.get("PATH", ""))
        broker_log = open(folder / "mosquitto.log", "w")
        processes.append(subprocess.Popen([mosquitto, "-c", str(folder / "mosquitto.conf")],
                                          stdout=broker_log, stderr=subprocess.STDOUT))
        wait_accepting(broker, sites["port"], processes[-1], "mosquitto", folder / "mosquitto.log")
        processes.append(subprocess.Popen([velkbridge, "--address", bridge], stdin=subprocess.PIPE,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_accepting(bridge, BRIDGE_PORT, processes[-1], "velkbridge")

        (folder / "credentials").write_text(f"velkgate:{PASSWORD}\n")
        (folder / "config.json").write_text(local("\n".join(config_block[2])))
        # A runtime folder of its own: "api_mutex" is not shared with other tests.
        runtime = folder / "runtime"
        runtime.mkdir(mode=0o700)
        client_config = folder / "config"
        client_config.mkdir()
        for client in ("mosquitto_rr", "mosquitto_sub"):
            (client_config / client).write_text(
                f"-h {broker}\n-p {sites['port']}\n--cafile {folder / 'ca.crt'}\n-u alice\n-P {PASSWORD}\n")
        environment = dict(os.environ, XDG_RUNTIME_DIR=str(runtime), XDG_CONFIG_HOME=str(client_config))
        log = open(folder / "velkgate.log", "w")
        processes.append(subprocess.Popen([velkgate, "--config", str(folder / "config.json")], env=environment,
                                          stdout=log, stderr=subprocess.STDOUT))
        # Commands wait for the link: its retained state says when it is open.
        link = topic_wait(environment, f"velk/{sites['rig']}/link", '"open"')
        if link is None:
            sys.exit(f"alice did not read velk/{sites['rig']}/link as open in {WAIT_S} s: velkgate's link is not "
                     "open, or the ACL does not let her read it. velkgate's log:\n"
                     + (folder / "velkgate.log").read_text())

        failures, ran = [], 0
        lines = command_block[2]
        for i, line in enumerate(lines):
            if not line.startswith(("mosquitto_rr ", "mosquitto_sub ", "mosquitto_pub ")):
                continue
            ran += 1
            if ran > MOST_EXAMPLES:
                sys.exit(f"more than {MOST_EXAMPLES} examples: is the page generated?")
            shown = lines[i + 1] if i + 1 < len(lines) else ""
            where = f"docs/velkgate.md:{command_block[1] + i}: {line}"
            words = shlex.split(local(line))
            if words[0] != "mosquitto_pub":
                words += ["-W", str(WAIT_S)]
            done = subprocess.run(words, capture_output=True, text=True, timeout=WAIT_S + 10, env=environment)
            printed = done.stdout.strip()
            if done.returncode != 0:
                failures.append(f"{where}\n  ended with {done.returncode}: {done.stderr.strip()}")
            elif not same_answer(printed, shown):
                failures.append(f"{where}\n  the page: {shown}\n  it gave:  {printed}")
        if ran == 0:
            sys.exit("no mosquitto_rr example found in docs/velkgate.md")

        # Telegraf's user receives what its filter asks for, through the ACL.
        consumer = tomllib.loads("\n".join(toml_block[2]))["inputs"]["mqtt_consumer"][0]
        payloads = []
        if not telegraf_user:
            failures.append("Telegraf: the example gives no username, which the ACL's broker needs")
        else:
            received = subprocess.run(
                ["mosquitto_sub", "-h", broker, "-p", str(sites["port"]), "--cafile", str(folder / "ca.crt"),
                 "-u", telegraf_user, "-P", PASSWORD, "-V", "5", "-v", "-C", "5", "-W", str(WAIT_S)]
                + [a for t in consumer["topics"] for a in ("-t", t)],
                capture_output=True, text=True, timeout=WAIT_S + 10)
            for line in received.stdout.splitlines():
                topic, _, payload = line.partition(" ")
                payloads.append((topic, json.loads(payload)))
            if not payloads:
                failures.append(f"Telegraf: {telegraf_user} received nothing on {consumer['topics']}")
        check_telegraf("\n".join(toml_block[2]), sites, payloads, failures)

        for failure in failures:
            print(failure)
        print(f"{ran} command examples and the Telegraf example on {len(payloads)} PDOs: "
              f"{len(failures)} failures")
        sys.exit(1 if failures else 0)
    finally:
        for p in reversed(processes):
            p.terminate()
            try:
                p.wait(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(folder, ignore_errors=True)


def topic_wait(environment, topic, words):
    """The retained payload of `topic` once it holds `words`, read as alice."""
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        done = subprocess.run(["mosquitto_sub", "-V", "5", "-t", topic, "-C", "1", "-W", "2"],
                              capture_output=True, text=True, timeout=WAIT_S, env=environment)
        if words in done.stdout:
            return done.stdout
        time.sleep(0.2)
    return None


if __name__ == "__main__":
    main()
