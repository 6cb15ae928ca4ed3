#!/usr/bin/env python3
"""The package's alerting rules (examples/republish-alerts.yml) under
`promtool test rules`, fed with the series as the service writes them: each
night's metrics are what republish-check --log --format prometheus writes
for a build log of that night, labelled as the service's are, and scraped
hourly as node_exporter's textfile collector exposes them, with the
instance and job labels a scrape adds. The series of --verify
(republish_last_run_tags_unverified) are added where the checker writes
none, and node_textfile_scrape_error is the exporter's own.

Usage: alerts_test.py REPUBLISH_CHECK RULES_FILE
"""
import os
import re
import subprocess
import sys
import tempfile

import yaml

CHECK, RULES = sys.argv[1], os.path.abspath(sys.argv[2])
RUN = "/var/lib/republish"
SCRAPE = {"instance": "host-1:9100", "job": "node"}
# Scraped every minute: an alert's "for" holds only while each evaluation
# finds a sample within Prometheus's five minutes of lookback.
SAMPLES_AN_HOUR = 60


def night_log(kind, day):
    """A build log of one night's run, started at 00:30 UTC on day `day`
    after the epoch (promtool's tests start at the epoch)."""
    def at(seconds):
        return "1970-01-%02dT00:%02d:%02dZ" % (day + 1, 30 + seconds // 60, seconds % 60)
    lines = ["Process started at: " + at(0)]
    lines.append(at(5) + " | Image: app | Tag: 1.0 | Platforms: linux/amd64,linux/arm64 | "
                 "Pushed to: registry.internal/mirror/app:1.0 | Duration: 4.5s")
    if kind == "failed":
        lines.append(at(9) + " | Error building image app:2.0 for platforms linux/amd64: "
                     "exit status 1")
    lines += ["Build completed at: " + at(10), "Total images built: 1",
              "Total tags processed: %d" % (2 if kind == "failed" else 1),
              "Total execution time: 10s"]
    return "\n".join(lines) + "\n"


def night_metrics(kind, day, work):
    """name{labels} -> value, as the checker writes them for the night."""
    path = os.path.join(work, "build_1970%02d%02d.log" % (1, day + 1))
    with open(path, "w") as log:
        log.write(night_log(kind, day))
    out = subprocess.run([CHECK, "--log", "--format", "prometheus", "--label", RUN, path],
                         capture_output=True, text=True, check=False).stdout
    series = {}
    for line in out.splitlines():
        if line.startswith("#") or not line:
            continue
        key, value = line.rsplit(" ", 1)
        series[key] = float(value)
    unverified = 'republish_last_run_tags_unverified{run="%s"}' % RUN
    series.setdefault(unverified, 2.0 if kind == "unverified" else 0.0)
    return series


def with_scrape(key):
    name, labels = re.fullmatch(r"([a-z_]+)(?:\{(.*)\})?", key).groups("")
    extra = ",".join('%s="%s"' % item for item in SCRAPE.items())
    return "%s{%s}" % (name, ",".join(part for part in (labels, extra) if part))


def values_text(values):
    """promtool's expanding notation: a run of one value as "VxN"."""
    out = []
    i = 0
    while i < len(values):
        j = i
        while j + 1 < len(values) and values[j + 1] == values[i]:
            j += 1
        text = "_" if values[i] is None else "%g" % values[i]
        out.append(text if j == i else "%sx%d" % (text, j - i) if values[i] is not None
                   else " ".join(["_"] * (j - i + 1)))
        i = j + 1
    return " ".join(out)


def input_series(nights, work, hours_after=0):
    """The series of a run of nights (each a kind of night's run), as the
    collector exposes the file, which keeps a night's metrics until the
    next run replaces them."""
    snapshots = []
    last = None
    for day, kind in enumerate(nights):
        last = night_metrics(kind, day, work)
        snapshots += [last] * (24 * SAMPLES_AN_HOUR)
    snapshots += [last] * (hours_after * SAMPLES_AN_HOUR)
    keys = sorted({key for snapshot in snapshots for key in snapshot})
    out = [{"series": with_scrape(key),
            "values": values_text([snapshot.get(key) for snapshot in snapshots])}
           for key in keys]
    out.append({"series": with_scrape("node_textfile_scrape_error{}"),
                "values": values_text([0.0] * len(snapshots))})
    return out


def expected(rules, name, labels, value):
    """The alert as the rules give it: its labels, and its annotations with
    the series' labels and the value (as the template shows it) put in."""
    rule = next(r for group in rules["groups"] for r in group["rules"] if r.get("alert") == name)
    exp_labels = dict(labels, **rule.get("labels", {}))

    def filled(text):
        text = re.sub(r"\{\{ \$labels\.(\w+) \}\}", lambda m: labels[m.group(1)], text)
        return re.sub(r"\{\{ \$value[^}]*\}\}", lambda m: value, text)
    annotations = {key: filled(text) for key, text in rule.get("annotations", {}).items()}
    return {"exp_labels": exp_labels, "exp_annotations": annotations}


def main():
    with open(RULES) as f:
        rules = yaml.safe_load(f)
    run_labels = dict(SCRAPE, run=RUN)
    with tempfile.TemporaryDirectory() as work:
        def alert(name, at, fires, value="", labels=run_labels):
            return {"eval_time": at, "alertname": name,
                    "exp_alerts": [expected(rules, name, labels, value)] if fires else []}

        tests = [
            # A good night, then none: quiet for a day and a bit, then missed.
            {"interval": "1m", "input_series": input_series(["good"], work, hours_after=16),
             "alert_rule_test": [alert("RepublishRunFailed", "2h", False),
                                 alert("RepublishRunMissed", "27h", False),
                                 alert("RepublishRunMissed", "29h", True, "1d 4h 30m 0s"),
                                 alert("RepublishTagsNotCurrent", "39h", False),
                                 alert("RepublishMetricsUnreadable", "39h", False)]},
            # Good nights, one after the other: nothing fires.
            {"interval": "1m", "input_series": input_series(["good"] * 4, work),
             "alert_rule_test": [alert(name, at, False)
                                 for at in ("23h", "50h", "95h")
                                 for name in ("RepublishRunFailed", "RepublishRunMissed",
                                              "RepublishTagsUnverified",
                                              "RepublishTagsNotCurrent")]},
            # Three failed nights: each fails at once; the third makes them
            # tags not current for several nights; a good fourth ends both.
            {"interval": "1m",
             "input_series": input_series(["failed"] * 3 + ["good"], work),
             "alert_rule_test": [alert("RepublishRunFailed", "1h", True, "1"),
                                 alert("RepublishTagsNotCurrent", "47h", False),
                                 alert("RepublishTagsNotCurrent", "49h", True, "1"),
                                 alert("RepublishRunMissed", "70h", False),
                                 alert("RepublishRunFailed", "73h", False),
                                 alert("RepublishTagsNotCurrent", "73h", False)]},
            # A good night between failed ones: not several nights running.
            {"interval": "1m",
             "input_series": input_series(["failed", "good", "failed"], work, hours_after=4),
             "alert_rule_test": [alert("RepublishRunFailed", "30h", False),
                                 alert("RepublishRunFailed", "50h", True, "1"),
                                 alert("RepublishTagsNotCurrent", "75h", False)]},
            # Tags not verified: at once; three nights of it, not current.
            {"interval": "1m",
             "input_series": input_series(["unverified"] * 3, work, hours_after=2),
             "alert_rule_test": [alert("RepublishTagsUnverified", "1h", True, "2"),
                                 alert("RepublishRunFailed", "1h", False),
                                 alert("RepublishTagsNotCurrent", "49h", True, "2")]},
            # The collector cannot read the file (a mode it may not read).
            {"interval": "1m",
             "input_series": [{"series": with_scrape("node_textfile_scrape_error{}"),
                               "values": "0x14 1x44 0x30"}],
             "alert_rule_test": [alert("RepublishMetricsUnreadable", "25m", False, labels=SCRAPE),
                                 alert("RepublishMetricsUnreadable", "45m", True, labels=SCRAPE),
                                 alert("RepublishMetricsUnreadable", "75m", False, labels=SCRAPE)]},
        ]
        test_file = os.path.join(work, "republish-alerts.test.yml")
        with open(test_file, "w") as f:
            yaml.safe_dump({"rule_files": [RULES], "evaluation_interval": "1m",
                            "tests": tests}, f, sort_keys=False)
        # The series must be the checker's: its metrics of a failed night
        # name every gauge the rules read.
        wrote = night_metrics("failed", 0, work)
        for name in ("republish_last_run_verdict", "republish_last_run_start_timestamp_seconds",
                     "republish_last_run_tags_failed"):
            if not any(key.startswith(name + '{run="%s"}' % RUN) for key in wrote):
                print("the checker wrote no %s{run=%r}: %s" % (name, RUN, sorted(wrote)))
                return 1
        result = subprocess.run(["promtool", "test", "rules", test_file], check=False)
        return result.returncode


if __name__ == "__main__":
    sys.exit(main())
