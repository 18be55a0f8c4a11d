#!/usr/bin/python3
"""Validates the documents vantorquill writes against schemas/ (JSON Schema draft 2020-12).

Three sets of documents:
  1. every JSON file and JSON standard output of the CLI golden cases that is one of the five
     documents (raw observation, lockfile, diff report, verdict report, policy);
  2. documents the built binary writes here and now: observe on fixtures, learn, check --json,
     check --json-output, check --diff-only --json, render-error, init;
  3. broken variants of those, which the schemas must reject;
  4. the policies shipped as examples (examples/, the worked examples of vantorquill-policy(5)).

usage: validate.py SCHEMA_DIR CASES_DIR VANTORQUILL FIXTURE_DIR
"""
import copy
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import jsonschema

SCHEMAS = {
    "observation": "observation.schema.json",
    "lockfile": "lockfile.schema.json",
    "diff": "diff-report.schema.json",
    "verdict": "verdict-report.schema.json",
    "policy": "policy.schema.json",
}

# Golden inputs that are meant to be refused by check; the schemas refuse them too.
GOLDEN_INVALID = {
    "check_invalid_policy/input/policy.json": "duplicate id and an empty matcher",
    "check_invalid_policy/expected.files/work/policy.json": "duplicate id and an empty matcher",
    "check_unparsable_policy/input/policy.json": "unknown key",
    "check_unparsable_policy/expected.files/work/policy.json": "unknown key",
    "check_lockfile_string_controls_in_error/input/vantorquill.lock.json": "unknown path class",
    "suggest_invalid_given_policy/input/policy.json": "duplicate id and an empty matcher",
    "suggest_report_unknown_version/input/drift.json": "diff report schema version 3",
    "explain_unknown_verdict_schema/input/verdict.json": "verdict report schema version 3",
    "explain_unknown_observation_schema/input/obs.json": "observation schema version 1",
}

failures = []


def fail(text):
    failures.append(text)
    print("FAIL " + text)


def load_validators(schema_dir):
    base = pathlib.Path(schema_dir).resolve()
    store = {}
    for path in sorted(base.glob("*.schema.json")):
        schema = json.loads(path.read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        store[path.as_uri()] = schema
    validators = {}
    for kind, name in SCHEMAS.items():
        uri = (base / name).as_uri()
        resolver = jsonschema.RefResolver(base_uri=uri, referrer=store[uri], store=store)
        validators[kind] = jsonschema.Draft202012Validator(store[uri], resolver=resolver)
    return validators


def kind_of(doc):
    """The document kind by its top-level keys, or None for anything else (collector reports)."""
    if not isinstance(doc, dict) or "schema_version" not in doc:
        return None
    keys = set(doc)
    if "payload" in keys:
        return "lockfile"
    if "verdict" in keys:
        return "verdict"
    if "added" in keys or "changed" in keys:
        return "diff"
    if "events" in keys or "backend" in keys:
        return "observation"
    if "rules" in keys or "default_action" in keys:
        return "policy"
    return None


def errors(validators, kind, doc):
    return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}"
            for e in validators[kind].iter_errors(doc)]


def expect_valid(validators, kind, doc, where):
    found = errors(validators, kind, doc)
    if found:
        fail(f"{where} ({kind}): " + "; ".join(found[:3]))
    return not found


def expect_invalid(validators, kind, doc, where):
    if not errors(validators, kind, doc):
        fail(f"{where} ({kind}): accepted, but it is broken")


def golden(validators, cases_dir):
    counts = dict.fromkeys(SCHEMAS, 0)
    for path in sorted(pathlib.Path(cases_dir).rglob("*")):
        if not path.is_file() or not (path.suffix == ".json" or path.name == "expected.stdout"):
            continue
        rel = path.relative_to(cases_dir).as_posix()
        try:
            doc = json.loads(path.read_bytes())
        except ValueError:
            continue  # text output, or a deliberately unparsable input
        kind = kind_of(doc)
        if kind is None:
            continue
        counts[kind] += 1
        if rel in GOLDEN_INVALID:
            expect_invalid(validators, kind, doc, rel)
        else:
            expect_valid(validators, kind, doc, rel)
    for rel in GOLDEN_INVALID:
        if not (pathlib.Path(cases_dir) / rel).exists():
            fail(f"{rel}: listed as a deliberately broken golden input but missing")
    print("golden documents: " + ", ".join(f"{k} {n}" for k, n in counts.items()))
    for kind in ("lockfile", "diff", "verdict", "policy"):
        if counts[kind] == 0:
            fail(f"no golden {kind} document found under {cases_dir}")


def shipped(validators, root):
    """The policies shipped as examples: examples/*/ and the worked examples of the man page."""
    found = []
    for path in sorted(root.glob("examples/*/vantorquill-policy.json")):
        found.append((str(path.relative_to(root)), json.loads(path.read_bytes())))
    page = (root / "docs/man/vantorquill-policy.5").read_text()
    for number, block in enumerate(page.split("\n.EX\n")[1:], 1):
        text = block.split("\n.EE\n")[0].replace("\\-", "-").replace("\\e", "\\")
        if not text.lstrip().startswith("{"):
            continue
        where = f"vantorquill-policy.5 example {number}"
        try:
            found.append((where, json.loads(text)))
        except ValueError as error:
            fail(f"{where}: not JSON: {error}")
    for where, doc in found:
        expect_valid(validators, "policy", doc, where)
    if len(found) < 5:
        fail(f"only {len(found)} shipped policies found; expected the examples' and the man page's")
    print(f"shipped policies: {len(found)}")
    return found


def run(argv, cwd, ok=(0,)):
    result = subprocess.run(argv, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL)
    if result.returncode not in ok:
        raise SystemExit(f"{argv} exited {result.returncode}: {result.stderr.decode()}")
    return result.stdout


JOB = """#!/bin/sh
# First run: write, rename and read; the second run (mode file says 2) drifts in each.
mode=$(cat mode)
mkdir -p out
echo "$mode" > out/a.txt
if [ "$mode" = 1 ]; then mv out/a.txt out/b.txt; else mv out/a.txt out/c.txt; echo x > out/new.txt; fi
cat input.txt > /dev/null
"$1" - "$mode" <<'PY'
import socket, sys
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.connect(("127.0.0.1", 8 + int(sys.argv[1])))
try:
    socket.socket(socket.AF_UNIX).connect("sock")
except OSError:
    pass
PY
"""

POLICY = {
    "schema_version": 2,
    "default_action": "review",
    "rules": [
        {"id": "outputs", "action": "allow", "match": {"path_prefix": "$WORKSPACE/out"}},
        {"id": "new-file", "action": "block",
         "match": {"change": "added", "effect": "file_open",
                   "path_prefix": "$WORKSPACE/out/new.txt"}},
        {"id": "loopback", "action": "allow",
         "match": {"effect": "network_connect", "network_ip": "127.0.0.1", "network_port": 9}},
        {"id": "shell", "action": "review", "match": {"executable_family": "sh"}},
    ],
}


def produced(validators, vq, fixtures, policies):
    """Runs the binary; returns one valid document per kind for the broken variants."""
    docs = {}
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp, "work")
        work.mkdir()
        fx = pathlib.Path(fixtures)
        observed = [
            [pathlib.Path("/bin/true")],
            [fx / "fixture_outcome", "3"],
            [fx / "fixture_connect_targets", work / "sock"],
            [fx / "fixture_rename_dir", work],
            [fx / "fixture_vfork_spawn", "/bin/true"],
            [fx / "fixture_reads", work],
            [fx / "fixture_write_fds", "2", "99"],
            [fx / "fixture_transfer", work],
            [fx / "fixture_bad_pointers"],
            [fx / "fixture_thread_io", work],
        ]
        (work / "src").write_text("source\n")
        for target in observed:
            # A threaded target is observed with --certify-threads, as learn would need it.
            options = ["--certify-threads"] if "thread" in target[0].name else []
            argv = [vq, "observe"] + options + ["--"] + [str(a) for a in target]
            doc = json.loads(run(argv, work))
            if expect_valid(validators, "observation", doc, f"observe -- {target[0]}"):
                docs.setdefault("observation" if doc["complete"] else "incomplete", doc)

        for kind in ("observation", "incomplete"):
            if kind not in docs:
                raise SystemExit(f"no fixture gave a valid {kind} record to break")
        (work / "job.sh").write_text(JOB)
        (work / "input.txt").write_text("in\n")
        (work / "mode").write_text("1\n")
        (work / "policy.json").write_text(json.dumps(POLICY))
        target = ["--", "/bin/sh", "job.sh", sys.executable]
        run([vq, "learn", "--label", "schema-job"] + target, work)
        docs["lockfile"] = json.loads((work / "vantorquill.lock.json").read_bytes())
        (work / "mode").write_text("2\n")
        outputs = [
            ("diff", [vq, "check", "--diff-only", "--json"] + target),
            ("verdict", [vq, "check", "--json"] + target),
            ("verdict", [vq, "check", "--policy", "policy.json", "--json",
                         "--json-output", "verdict.json"] + target),
        ]
        for kind, argv in outputs:
            doc = json.loads(run(argv, work, ok=(0, 10, 20)))
            expect_valid(validators, kind, doc, " ".join(map(str, argv[1:4])))
            docs.setdefault(kind, doc)
        docs["policy_verdict"] = json.loads((work / "verdict.json").read_bytes())
        changed = [f for f in docs["policy_verdict"]["findings"] if f["change"] == "changed"]
        if docs["policy_verdict"]["verdict"] != "block":
            fail("the test's policy did not block the drifting job")
        if not changed or not docs["diff"]["changed"]:
            fail("the drifting job produced no changed finding; the test lost its coverage")
        # suggest writes a policy from reports: here the diff and the verdict of the job.
        (work / "diff.json").write_text(json.dumps(docs["diff"]))
        suggested = json.loads(run([vq, "suggest", "--policy", "policy.json", "diff.json",
                                    "verdict.json"], work))
        expect_valid(validators, "policy", suggested, "suggest --policy policy.json REPORTS")
        # The shipped policies pass the binary's own reader and validation too.
        for where, doc in policies:
            (work / "shipped.json").write_text(json.dumps(doc))
            result = subprocess.run([vq, "suggest", "--policy", "shipped.json", "diff.json"],
                                    cwd=work, capture_output=True, stdin=subprocess.DEVNULL)
            if result.returncode != 0:
                fail(f"{where}: suggest refuses it: {result.stderr.decode().strip()}")
        run([vq, "render-error", "--message", "check did not start", "--json-output", "e.json",
             "--markdown-output", "e.md"], work)
        docs["error"] = json.loads((work / "e.json").read_bytes())
        run([vq, "init", "--command", "make test"], work)
        init_policy = json.loads((work / "vantorquill-policy.json").read_bytes())
        checks = [("lockfile", "lockfile"), ("verdict", "policy_verdict"),
                  ("verdict", "error"), ("policy", None)]
        for kind, key in checks:
            doc = init_policy if key is None else docs[key]
            expect_valid(validators, kind, doc, f"written {key or 'init policy'}")
        expect_valid(validators, "policy", POLICY, "the test's policy")
        docs["policy"] = POLICY
    return docs


def broken(validators, docs):
    """Each entry: a document kind, the valid document, a change that breaks it."""
    def drop(*path):
        def change(d):
            for key in path[:-1]:
                d = d[key]
            del d[path[-1]]
        return change

    def put(value, *path):
        def change(d):
            for key in path[:-1]:
                d = d[key]
            d[path[-1]] = value
        return change

    def rule(**match):
        return put([{"id": "r", "action": "allow", "match": match}], "rules")

    cases = [
        ("observation", "observation", drop("outcome"), "missing outcome"),
        ("observation", "observation", put("ptrace", "events", 0, "event_type"), "unknown event"),
        ("observation", "observation", put("0", "outcome", "exit_code"), "string exit code"),
        ("observation", "observation", put(False, "complete"), "incomplete without a warning"),
        ("observation", "incomplete", put(True, "complete"), "complete with warnings"),
        ("lockfile", "lockfile", drop("payload", "canonical_surface"), "missing surface"),
        ("lockfile", "lockfile", put("sha256:ABC", "baseline_digest"), "malformed digest"),
        ("lockfile", "lockfile", put(1, "schema_version"), "lock schema 1"),
        ("lockfile", "lockfile", put("Workspace", "payload", "command", "executable", "path",
                                     "class"), "path class in text form"),
        ("lockfile", "lockfile", put(-1, "payload", "command", "argument_count"),
         "negative argument count"),
        ("diff", "diff", drop("changed"), "missing changed"),
        ("diff", "diff", put({"exit_code": 0}, "target"), "target without signal"),
        ("diff", "diff", put("moved", "changed", 0, "subject", "subject_type"),
         "unknown subject type"),
        ("verdict", "verdict", put("maybe", "verdict"), "unknown verdict"),
        ("verdict", "verdict", put("error", "findings", 0, "action"), "error is no action"),
        ("verdict", "verdict", put("file", "findings", 0, "effect_kind"), "unknown effect kind"),
        ("verdict", "error", put(None, "error"), "ERROR report without message"),
        ("verdict", "verdict", put("oops", "error"), "error message on a decided verdict"),
        ("verdict", "verdict", put(None, "policy"), "decided verdict without its policy"),
        ("verdict", "verdict", put("pass", "verdict"), "pass over reviewed findings"),
        ("verdict", "policy_verdict", put("review", "verdict"), "review over a blocked finding"),
        ("verdict", "verdict", lambda d: d.update(verdict="block", findings=[]),
         "block without findings"),
        ("policy", "policy", drop("default_action"), "missing default action"),
        ("policy", "policy", put("error", "default_action"), "action error"),
        ("policy", "policy", put(4, "schema_version"), "schema 4"),
        ("policy", "policy", rule(dns_name=".example.com"), "dns_name before schema 3"),
        ("policy", "policy", rule(effect="dns_query"), "dns_query before schema 3"),
        ("policy", "policy", rule(path="$WORKSPACE"), "unknown matcher key"),
        ("policy", "policy", rule(network_port=70000), "port out of range"),
        ("policy", "policy", rule(network_port="443"), "port as string"),
        ("policy", "policy", rule(), "empty matcher"),
        ("policy", "policy", rule(change=None, effect=None), "matcher of nulls"),
        ("policy", "policy", rule(path_prefix=""), "empty path prefix"),
        ("policy", "policy", rule(effect="file_open", network_port=443),
         "network port on a file effect"),
        ("policy", "policy", put([{"id": "  ", "action": "allow", "match": {"change": "added"}}],
                                 "rules"), "blank id"),
    ]
    v1 = dict(docs["policy"], schema_version=1)
    docs["policy_v1"] = v1
    cases.append(("policy", "policy_v1", rule(effect="file_write"), "file_write in schema 1"))
    for kind, key, change, what in cases:
        doc = copy.deepcopy(docs[key])
        change(doc)
        expect_invalid(validators, kind, doc, f"broken {key}: {what}")
    # The near neighbours of some broken documents stay valid.
    accepted = [
        ("policy", "policy_v1", rule(effect="file_open"), "file_open in schema 1"),
        ("policy", "policy", rule(network_port=443), "network port alone"),
        ("policy", "policy", rule(effect="network_connect", network_ip="::1"), "ip on connect"),
        ("policy", "policy", rule(path_prefix=" "), "prefix of a space"),
        ("policy", "policy", put([], "rules"), "no rules"),
    ]
    for kind, key, change, what in accepted:
        doc = copy.deepcopy(docs[key])
        change(doc)
        expect_valid(validators, kind, doc, f"{key}: {what}")
    print(f"broken documents: {len(cases)} rejected cases, {len(accepted)} accepted neighbours")


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    schema_dir, cases_dir, vq, fixtures = sys.argv[1:]
    validators = load_validators(schema_dir)
    golden(validators, cases_dir)
    policies = shipped(validators, pathlib.Path(schema_dir).resolve().parent)
    docs = produced(validators, os.path.abspath(vq), os.path.abspath(fixtures), policies)
    broken(validators, docs)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all documents agree with the schemas")
    return 0


if __name__ == "__main__":
    sys.exit(main())
