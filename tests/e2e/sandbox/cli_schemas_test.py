#!/usr/bin/python3
"""Every --json output of the CLI, and the replies it prints unchanged, against the JSON
Schemas in docs/schemas/, with python3-jsonschema; run inside scripts/sandbox against the
installed daemon. Each output also ends with a newline.
    cli_schemas_test.py <schemas dir>"""
import json
import pathlib
import subprocess
import sys
import time

try:
    import jsonschema
except ImportError:
    print("FAIL: python3-jsonschema is missing (scripts/install-deps installs it)", file=sys.stderr)
    sys.exit(1)

schemas = pathlib.Path(sys.argv[1])
failures = []
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def run(*arguments, user=()):
    done = subprocess.run([*user, "/usr/bin/tessary", *arguments], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def check(label, schema_name, arguments, status=0, user=()):
    """Runs the CLI and validates its output; the parsed output, or None."""
    code, out, err = run(*arguments, user=user)
    if code != status:
        failures.append(f"{label}: exit status {code}, not {status}: {err.strip()}")
    if not out.endswith("\n"):
        failures.append(f"{label}: the output does not end with a newline: {out[-40:]!r}")
    try:
        value = json.loads(out)
        schema = json.loads((schemas / f"{schema_name}.schema.json").read_text())
        jsonschema.validate(value, schema, cls=jsonschema.Draft202012Validator)
    except (ValueError, jsonschema.ValidationError) as error:
        failures.append(f"{label}: {str(error).splitlines()[0]}: {out[:200]!r}")
        return None
    print(f"{label}: valid against {schema_name}.schema.json")
    return value


check("version --json", "version", ["version", "--json"])
rows = check("counters --json", "counters", ["counters", "--json"], user=AS_NOBODY)
if rows is not None:
    if not rows or not any(row.get("user") == "root" for row in rows):
        failures.append("counters --json: no process of root in the rows")
    # The schema is strict: the name this output had before is not a name of it now.
    renamed = [dict(rows[0], memory=1)]
    try:
        jsonschema.validate(renamed, json.loads((schemas / "counters.schema.json").read_text()))
        failures.append("counters schema: a row with a key of another name passed")
    except jsonschema.ValidationError:
        pass

# The first energy request starts the sampler: {} until its first report.
check("energy (before a report)", "energy", ["energy"], status=3)
deadline = time.monotonic() + 20
report = None
while time.monotonic() < deadline:
    code, out, _ = run("energy", "--frequent")
    if code == 0:
        report = out
        break
    time.sleep(0.5)
if report is None:
    failures.append("energy --frequent: no report within 20 s")
else:
    value = check("energy --frequent", "energy", ["energy", "--frequent"])
    if value is not None and "processes" not in value:
        failures.append("energy --frequent: a report without processes")
    check("energy --frequent --pretty", "energy", ["energy", "--frequent", "--pretty"])

hardware = check("hardware", "hardware", ["hardware"])
check("hardware --pretty", "hardware", ["hardware", "--pretty"])
if hardware is not None and "temperature" not in hardware:
    failures.append("hardware: no temperature from the fixture sensor")

# Refused: the service's false on stdout, why on stderr, status 1.
removed = check("uninstall --json (as nobody)", "uninstall", ["uninstall", "--json"], status=1, user=AS_NOBODY)
if removed is not None and removed != {"removed": False}:
    failures.append(f"uninstall --json as nobody: {removed}")
_, _, err = run("uninstall", user=AS_NOBODY)
if "declined to uninstall itself" not in err:
    failures.append(f"a refused uninstall does not say why: {err!r}")

for failure in failures:
    print(f"FAIL: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)
