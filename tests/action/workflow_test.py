#!/usr/bin/env python3
"""The workflow that `vantorquill init --github-actions` writes fits the action in this repository.

Parses action.yml and the generated workflow as YAML: the workflow's step uses this action with
inputs the action declares and every required one, its command survives the folded block scalar
for commands full of YAML indicators, and the action passes inputs to its scripts only through
the environment.   usage: workflow_test.py VANTORQUILL_BINARY REPOSITORY_ROOT
Exits 77 (skipped) when PyYAML is not installed.
"""
import os
import subprocess
import sys
import tempfile

try:
    import yaml
except ImportError:
    print("PyYAML is not installed; skipping")
    sys.exit(77)

binary, root = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)


def generated_workflow(command):
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([binary, "init", "--github-actions", "--command", command], cwd=work,
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(work, ".github/workflows/vantorquill.yml"), encoding="utf-8") as f:
            return yaml.safe_load(f)


with open(os.path.join(root, "action.yml"), encoding="utf-8") as f:
    action = yaml.safe_load(f)
inputs = action["inputs"]
expect(set(inputs) == {"command", "baseline", "policy", "fail-on-review"},
       f"action inputs: {sorted(inputs)}")
expect(inputs["command"].get("required") is True, "command input is required")
expect(inputs["fail-on-review"].get("default") == "false", "fail-on-review defaults to false")
expect(action["runs"]["using"] == "composite", "composite action")
for step in action["runs"]["steps"]:
    run = step.get("run", "")
    # Interpolating an input into script text would let a command inject shell code.
    expect("${{" not in run, f"step {step.get('name')!r} interpolates into its script")
    for word in run.split():
        if "scripts/action/" in word:
            script = word.strip("\"'").replace("$GITHUB_ACTION_PATH/", "")
            path = os.path.join(root, script)
            expect(os.access(path, os.X_OK), f"{script} exists and is executable")
outputs = action["outputs"]
expect({"verdict", "json-path", "markdown-path"} <= set(outputs), f"outputs: {sorted(outputs)}")

# Block-scalar content keeps every YAML indicator; only leading blanks, which the shell ignores,
# go into the indentation.
commands = ["make test", "echo 'hi' && make", 'printf "%s\\n" a', "a: b # c", "- x", "*x", "&x",
            "!x", "%x", "@x", "|x", ">x", "{x}", "[x]", "#x", "x #y", "make   ", "\tmake",
            "cargo test --locked -- --nocapture", "\u00e9t\u00e9 \u2014 ok"]
for command in commands:
    workflow = generated_workflow(command)
    steps = workflow["jobs"]["vantorquill"]["steps"]
    step = steps[1]
    expect(step["uses"] == "OSKENVARLDING/vantorquill@v0.1", f"uses: {step['uses']}")
    given = step["with"]
    expect(given["command"] == command, f"command {command!r} became {given['command']!r}")
    expect(set(given) <= set(inputs), f"workflow passes undeclared inputs {sorted(given)}")
    expect(all(name in given for name, declared in inputs.items() if declared.get("required")),
           "workflow passes every required input")
    expect(given["fail-on-review"] == "false", "fail-on-review is the string false")
    expect(steps[0]["uses"].startswith("actions/checkout@"), "checkout comes first")
    # YAML 1.1 reads a bare `on` as true; GitHub reads the key as the trigger list.
    triggers = workflow.get("on", workflow.get(True))
    expect(set(triggers) == {"pull_request", "push"}, f"triggers: {triggers}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
