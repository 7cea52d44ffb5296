# Parses a Prometheus text exposition with the prometheus_client parser and prints every
# sample as one line: family type, family name, name{label=value,...}, value (labels sorted).
# Exits non-zero when the text does not parse.
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
for family in text_string_to_metric_families(text):
    for sample in family.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
        print(f"{family.type} {family.name} {sample.name}{{{labels}}} {sample.value!r}")
