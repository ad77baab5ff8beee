#!/usr/bin/env python3
"""Parses a Prometheus text exposition (0.0.4) from standard input with the
prometheus_client library's own parser and prints every sample as JSON:
{"families": {name: type}, "samples": [[name, labels, value], ...]}.
A text the parser refuses ends with its error and exit status 1."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    families = {}
    samples = []
    try:
        for family in text_string_to_metric_families(text):
            families[family.name] = family.type
            for sample in family.samples:
                samples.append([sample.name, sample.labels, sample.value])
    except Exception as error:  # the parser's complaint is the test's finding
        print(f"parse error: {error}", file=sys.stderr)
        return 1
    json.dump({"families": families, "samples": samples}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
