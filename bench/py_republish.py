#!/usr/bin/python3
"""The tool's job as a user might script it instead: PyYAML's C loader and
subprocess. Used by the benchmarks for comparison only; it keeps the same
log lines, but not every byte of them (YAML numbers such as 1.20 come back
as floats and print as 1.2, and type errors carry no line numbers)."""

import datetime
import os
import subprocess
import sys
import time

import yaml


def stamp(moment):
    text = moment.strftime("%Y-%m-%dT%H:%M:%S")
    offset = moment.utcoffset()
    minutes = int(offset.total_seconds() / 60) if offset else 0
    if minutes == 0:
        return text + "Z"
    sign = "+" if minutes > 0 else "-"
    minutes = abs(minutes)
    return "%s%s%02d:%02d" % (text, sign, minutes // 60, minutes % 60)


def duration(ns):
    if ns < 1_000_000_000:
        return "%d.%06dms" % (ns // 1_000_000, ns % 1_000_000)
    return "%d.%09ds" % (ns // 1_000_000_000, ns % 1_000_000_000)


def now():
    return datetime.datetime.now().astimezone()


def shape_errors(config):
    """Checks the decoded document against the expected records."""
    errors = []
    if config is None:
        return errors
    if not isinstance(config, dict):
        return ["cannot unmarshal %s into main.Config" % type(config).__name__]
    images = config.get("images") or []
    if not isinstance(images, list):
        return ["cannot unmarshal %r into []main.Image" % images]
    for image in images:
        if image is None:
            continue
        if not isinstance(image, dict):
            errors.append("cannot unmarshal %r into main.Image" % image)
            continue
        tags = image.get("tags") or []
        if not isinstance(tags, list):
            errors.append("cannot unmarshal %r into []main.Tag" % tags)
            continue
        for tag in tags:
            if tag is not None and not isinstance(tag, dict):
                errors.append("cannot unmarshal %r into main.Tag" % tag)
            elif tag is not None and not isinstance(tag.get("platforms") or [], list):
                errors.append("cannot unmarshal %r into []string" % tag.get("platforms"))
    return errors


def text(value):
    return "" if value is None else str(value)


def main():
    run_start = now()
    run_start_ns = time.monotonic_ns()
    log = os.open("build_%s.log" % run_start.strftime("%Y%m%d"),
                  os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)

    def line(content):
        os.write(log, (content + "\n").encode())

    line("Process started at: %s" % stamp(run_start))
    try:
        with open("images.yaml", "rb") as f:
            data = f.read()
    except OSError as e:
        line("%s | Error reading YAML file: %s" % (stamp(now()), e))
        return 0
    try:
        config = yaml.load(data, Loader=yaml.CSafeLoader)
    except yaml.YAMLError as e:
        line("%s | Error parsing YAML: yaml: %s" % (stamp(now()), e))
        return 0
    errors = shape_errors(config)
    if errors:
        line("%s | Error parsing YAML: yaml: unmarshal errors:\n  %s"
             % (stamp(now()), "\n  ".join(errors)))
        return 0
    config = config or {}
    target = text(config.get("target"))
    total_images = 0
    total_tags = 0
    for image in config.get("images") or []:
        image = image or {}
        name = text(image.get("name"))
        source = text(image.get("from")) or name
        built = False
        for entry in image.get("tags") or []:
            entry = entry or {}
            total_tags += 1
            tag = text(entry.get("tag"))
            path = os.path.normpath("Dockerfile.%s:%s" % (name, tag))
            try:
                with open(path, "w") as f:
                    f.write("FROM %s:%s\n" % (source, tag))
            except OSError as e:
                line("%s | Error generating Dockerfile for %s:%s: %s" % (stamp(now()), name, tag, e))
                continue
            platforms = ",".join(text(p) for p in entry.get("platforms") or [])
            reference = "%s/%s:%s" % (target, name, tag)
            build_start = now()
            build_start_ns = time.monotonic_ns()
            result = subprocess.run(["docker", "buildx", "build", "--push", "--platform", platforms,
                                     "-t", reference, "-f", path, "."], stdin=subprocess.DEVNULL)
            if result.returncode != 0:
                line("%s | Error building image %s:%s for platforms %s: exit status %d"
                     % (stamp(now()), name, tag, platforms, result.returncode))
                continue
            line("%s | Image: %s | Tag: %s | Platforms: %s | Pushed to: %s | Duration: %s"
                 % (stamp(build_start), name, tag, platforms, reference,
                    duration(time.monotonic_ns() - build_start_ns)))
            try:
                os.unlink(path)
            except OSError as e:
                line("%s | Error deleting Dockerfile %s: %s" % (stamp(now()), path, e))
            built = True
        if built:
            total_images += 1
    line("Build completed at: %s" % stamp(now()))
    line("Total images built: %d" % total_images)
    line("Total tags processed: %d" % total_tags)
    line("Total execution time: %s" % duration(time.monotonic_ns() - run_start_ns))
    os.close(log)
    return 0


if __name__ == "__main__":
    sys.exit(main())
