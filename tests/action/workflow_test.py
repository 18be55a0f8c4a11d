#!/usr/bin/env python3
"""The workflow that `vantorquill init --github-actions` writes fits the action in this repository.

Parses action.yml and the generated workflow as YAML: the workflow's step uses this action with
inputs the action declares and every required one, its command survives the folded block scalar
for commands full of YAML indicators, and the action passes every input to its scripts only
through the environment, pins the actions it uses, uploads the lockfile in learn mode and
downloads the learn matrix's lockfiles in merge mode.   usage: workflow_test.py VANTORQUILL_BINARY REPOSITORY_ROOT
Exits 77 (skipped) when PyYAML is not installed.
"""
import fnmatch
import os
import re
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


def generated_workflow(command, *options):
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([binary, "init", "--github-actions", *options, "--command", command],
                       cwd=work, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(work, ".github/workflows/vantorquill.yml"), encoding="utf-8") as f:
            return yaml.safe_load(f)


with open(os.path.join(root, "action.yml"), encoding="utf-8") as f:
    action = yaml.safe_load(f)
inputs = action["inputs"]
defaults = {"mode": "check", "baseline": "vantorquill.lock.json", "policy": "",
            "fail-on-review": "false", "fail-on-target-failure": "true", "evidence": "true",
            "certify-threads": "false", "record-dns": "false",
            "prefilter": "false", "matrix": ""}
expect(set(inputs) == {"command"} | set(defaults), f"action inputs: {sorted(inputs)}")
# Required in check and learn mode only; the script refuses an empty one there, and a merge job
# must not have to pass a command that linters would otherwise demand.
expect(inputs["command"].get("required") is False, "command input is not required by merge mode")
for name, default in defaults.items():
    expect(inputs[name].get("default") == default, f"{name} defaults to {default!r}")
expect(action["runs"]["using"] == "composite", "composite action")
steps = action["runs"]["steps"]
# Every input reaches the run step, each as its own INPUT_ variable.
run_step = next(step for step in steps if step.get("id") == "run")
expect(run_step["env"] == {"VANTORQUILL": "${{ steps.build.outputs.binary }}"} | {
    "INPUT_" + name.upper().replace("-", "_"): "${{ inputs.%s }}" % name for name in inputs},
    f"run step environment: {run_step['env']}")
# Actions of others are pinned by full commit hash, with the release in a comment.
with open(os.path.join(root, "action.yml"), encoding="utf-8") as f:
    uses_lines = [line.strip() for line in f if line.strip().startswith("uses:")]
pinned = re.compile(r"^uses: (actions/[a-z-]+(/[a-z]+)?)@[0-9a-f]{40} # v\d+\.\d+\.\d+$")
expect(len(uses_lines) == 5 and all(pinned.match(line) for line in uses_lines),
       f"pinned actions: {uses_lines}")
expect([pinned.match(line).group(1) for line in uses_lines if pinned.match(line)] ==
       ["actions/cache/restore", "actions/cache/save", "actions/download-artifact",
        "actions/upload-artifact", "actions/upload-artifact"],
       f"actions used: {uses_lines}")
expect(all("# v4." in line for line in uses_lines), f"v4 releases: {uses_lines}")
uploads = [step for step in steps if "upload-artifact" in step.get("uses", "")]
verdict_upload, upload = uploads
# The verdict files go up in check mode, whatever the step's result.
expect(verdict_upload["with"]["path"] == "${{ steps.run.outputs.verdict-files }}",
       "uploads the verdict files")
expect(verdict_upload["with"]["name"] == "${{ steps.run.outputs.verdict-artifact-name }}",
       "the verdict upload takes the name the run step chose")
expect(verdict_upload.get("if", "").startswith("always() && inputs.mode != 'learn'"),
       f"verdict upload condition: {verdict_upload.get('if')}")
expect(upload["with"]["path"] == "${{ steps.run.outputs.lockfile-path }}", "uploads the lockfile")
expect(upload.get("if", "").startswith("(inputs.mode == 'learn' || inputs.mode == 'merge') &&"),
       f"uploads in learn and merge mode only: {upload.get('if')}")
# Merge mode downloads every learn artifact of the run, each into its own directory (the legs'
# lockfiles share one name), where the script looks, before the run step.
download, = [step for step in steps if "download-artifact" in step.get("uses", "")]
expect(download.get("if") == "inputs.mode == 'merge'", f"download condition: {download.get('if')}")
expect(download["with"] == {"pattern": "vantorquill-lockfile-*",
                            "path": "${{ runner.temp }}/vantorquill-lockfiles",
                            "merge-multiple": False}, f"download inputs: {download['with']}")
expect(steps.index(download) < steps.index(run_step), "downloads before the run step")
with open(os.path.join(root, "scripts/action/run-check.sh"), encoding="utf-8") as f:
    run_check_text = f.read()
# The script names the artifact (for its summary) and hands the name to the upload.
expect(upload["with"]["name"] == "${{ steps.run.outputs.artifact-name }}",
       "the upload takes the name the run step chose")
expect("set_output artifact-name \"$artifact\"" in run_check_text,
       "the learn summary names the uploaded artifact")
expect("${RUNNER_TEMP:-${TMPDIR:-/tmp}}/vantorquill-lockfiles}" in run_check_text,
       "the script merges what the download step fetched")
# A rerun of the merge job must not download the merged lockfile as one more leg.
merged_name = re.search(r"^merged_artifact=(\S+)$", run_check_text, re.M)
expect(merged_name is not None and not fnmatch.fnmatch(
    merged_name.group(1).replace("$identity", "job"), download["with"]["pattern"]),
    "the merged artifact's name is outside the learn pattern")
for step in steps:
    run = step.get("run", "")
    # Interpolating an input into script text would let a command inject shell code.
    expect("${{" not in run, f"step {step.get('name')!r} interpolates into its script")
    for word in run.split():
        if "scripts/action/" in word:
            script = word.strip("\"'").replace("$GITHUB_ACTION_PATH/", "")
            path = os.path.join(root, script)
            expect(os.access(path, os.X_OK), f"{script} exists and is executable")
outputs = action["outputs"]
expect(set(outputs) == {"verdict", "exit-code", "json-path", "markdown-path", "lockfile-path",
                        "digest", "artifact-name", "verdict-artifact-name"},
       f"outputs: {sorted(outputs)}")
for name, output in outputs.items():
    expect(output["value"] == "${{ steps.run.outputs.%s }}" % name, f"output {name}")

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

# The strict workflow: learn by hand, check on pull requests and pushes, failing on review, with
# certify-threads for a command that starts threads.
for command, threads in (("make test", False), ("cargo test --locked", True)):
    workflow = generated_workflow(command, "--strict")
    steps = workflow["jobs"]["vantorquill"]["steps"]
    learn, check = steps[1], steps[2]
    for step in (learn, check):
        given = step["with"]
        expect(step["uses"] == "OSKENVARLDING/vantorquill@v0.1", f"strict uses: {step['uses']}")
        expect(given["command"] == command, f"strict command became {given['command']!r}")
        expect(set(given) <= set(inputs), f"strict workflow passes undeclared inputs {sorted(given)}")
        expect(given.get("certify-threads", "false") == ("true" if threads else "false"),
               f"certify-threads for {command!r}: {given.get('certify-threads')}")
    expect(learn["with"]["mode"] == "learn" and "policy" not in learn["with"], "strict learn step")
    expect(learn["if"] == "github.event_name == 'workflow_dispatch'", f"learn if: {learn['if']}")
    expect(check["if"] == "github.event_name != 'workflow_dispatch'", f"check if: {check['if']}")
    expect(check["with"]["fail-on-review"] == "true", "strict check fails on review")
    expect(check["with"]["policy"] == "vantorquill-policy.json", "strict check takes the policy")
    triggers = workflow.get("on", workflow.get(True))
    expect(set(triggers) == {"pull_request", "push", "workflow_dispatch"},
           f"strict triggers: {triggers}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
