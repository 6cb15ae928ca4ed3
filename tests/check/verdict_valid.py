#!/usr/bin/env python3
"""Validates republish-check's JSON documents against schema/verdict.schema.json.
Usage: verdict_valid.py SCHEMA FILE...   Prints each error; exits 1 on any."""
import json
import sys

import jsonschema

with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
failures = 0
for path in sys.argv[2:]:
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    for error in validator.iter_errors(document):
        failures += 1
        print(f"FAIL: {path}: {error.json_path}: {error.message}")
sys.exit(1 if failures else 0)
