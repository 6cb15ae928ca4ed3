#!/usr/bin/env python3
"""Validates image lists against schema/images.schema.json the way an editor
would: the image lists of the README and the guides and the repository's
sample lists must pass, the typical typos must fail. Usage: schema_test.py SOURCE_DIR"""
import glob
import json
import os
import re
import sys

import jsonschema
import yaml

root = sys.argv[1]
with open(os.path.join(root, "schema", "images.schema.json"), encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
failures = 0


def errors_of(text):
    return [e.message for e in validator.iter_errors(yaml.safe_load(text))]


def expect_valid(what, text):
    global failures
    errors = errors_of(text)
    if errors:
        failures += 1
        print(f"FAIL: {what} does not validate: {errors}")


def expect_invalid(what, text, key):
    global failures
    errors = errors_of(text)
    if not any(repr(key) in e for e in errors):
        failures += 1
        print(f"FAIL: {what}: no error naming {key!r}, got {errors}")


# Every key has a description.
def described(node, where):
    global failures
    for key, value in node.get("properties", {}).items():
        if "description" not in value:
            failures += 1
            print(f"FAIL: {where}.{key} has no description")
    for name, value in node.get("$defs", {}).items():
        described(value, name)


described(schema, "top level")

# The image lists among the YAML blocks of the README and the guides (others
# are CI and Kubernetes files): those with a top-level target or images key.
documents = ["README.md"] + sorted(
    os.path.relpath(path, root) for path in glob.glob(os.path.join(root, "doc", "*.md")))
examples = []
for document in documents:
    with open(os.path.join(root, document), encoding="utf-8") as f:
        blocks = re.findall(r"```yaml\n(.*?)```", f.read(), re.S)
    examples += [(document, text) for text in blocks
                 if re.search(r"^(target|images):", text, re.M)]
with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
    readme = f.read()
if not any(document == "README.md" for document, _ in examples):
    failures += 1
    print("FAIL: the README has no yaml example")
for i, (document, text) in enumerate(examples, 1):
    expect_valid(f"{document} example {i}", text)
if "# yaml-language-server: $schema=" not in readme:
    failures += 1
    print("FAIL: the README does not show the yaml-language-server line")

samples = sorted(glob.glob(os.path.join(root, "examples", "*.yaml")))
samples += [os.path.join(root, "fuzz", "corpus", "decode", "typical.yaml")]
for path in samples:
    with open(path, encoding="utf-8") as f:
        expect_valid(os.path.relpath(path, root), f.read())

# What editors' readers make of plain values, and nulls, all pass.
expect_valid("numbers, booleans and nulls", """
target: 5000
images:
  - name: app
    from:
    tags:
      - tag: 1.20
        platforms: [linux/amd64, ~]
      - tag: yes
        platforms:
      - tag: 010
      -
  -
""")
expect_valid("an empty document", "")

base = """target: reg/mirror
images:
  - name: nginx
    from: docker.io/library/nginx
    tags:
      - tag: "1.25.3"
        platforms: [linux/amd64]
"""
expect_valid("the base of the typos", base)
expect_invalid("taget", base.replace("target:", "taget:"), "taget")
expect_invalid("form", base.replace("from:", "form:"), "form")
expect_invalid("platform", base.replace("platforms:", "platform:"), "platform")
expect_invalid("tag for tags", base.replace("tags:", "tag:"), "tag")
expect_invalid("Name", base.replace("name:", "Name:"), "Name")
expect_invalid("platforms as text", base.replace("[linux/amd64]", "linux/amd64"), "linux/amd64")
tracked = base.replace("    tags:", """    track:
      match: '^1\\.2[5-9]\\.[0-9]+$'
      semver: '>=1.25.0 <2'
      exclude: '-rc'
      latest: 3
      platforms: [linux/amd64]
    tags:""")
expect_valid("a track rule", tracked)
expect_invalid("track without platforms", tracked.replace("      platforms: [linux/amd64]\n    tags:", "    tags:"), "platforms")
expect_invalid("track's mach", tracked.replace("match:", "mach:"), "mach")
expect_invalid("latest as a word", tracked.replace("latest: 3", "latest: many"), "many")
expect_invalid("tags as a mapping", "images:\n  - name: a\n    tags: {tag: x}\n", "tag")

if failures:
    print(f"{failures} check(s) failed")
    sys.exit(1)
print(f"schema: {len(examples)} example(s) of the README and guides, {len(samples)} sample list(s) valid; typos rejected")
