#!/usr/bin/python3
"""Validates every golden JSON output of the tool against the documents' JSON Schema.

Arguments: SCHEMA FILE... (FILE.jsonl: one document a line); exits 1 naming each file that
does not validate. A schema that
is not itself valid, or a document version that differs from the schema's, fails too.
"""
import json
import sys

import jsonschema


def main(argv):
    with open(argv[1]) as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    failed = 0
    for path in argv[2:]:
        with open(path) as f:
            # A .jsonl file holds one document a line (the rounds of --watch).
            documents = [json.loads(line) for line in f] if path.endswith(".jsonl") else [json.load(f)]
        errors = []
        for document in documents:
            errors += sorted(validator.iter_errors(document), key=lambda e: list(e.path))
        for error in errors:
            print(f"{path}: {'/'.join(map(str, error.path))}: {error.message}")
        failed += bool(errors) or not documents
    print(f"{len(argv) - 2 - failed} passed, {failed} failed")
    return 1 if failed or len(argv) < 3 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
