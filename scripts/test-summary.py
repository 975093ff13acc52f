"""Prints one line per test suite of a ctest run: how many of its tests passed and failed and
how long they took (the sum of their times; ctest runs them one after another).

Usage: test-summary.py BUILD_DIR JUNIT_XML LABEL=TITLE...
BUILD_DIR is the ctest build folder (for the tests' labels), JUNIT_XML the file ctest wrote
with --output-junit; each LABEL=TITLE makes the line TITLE for the tests labelled LABEL.

Usage: test-summary.py --demo RESULT_FILE
prints the line of the demo (scripts/demo.sh) as one test, from the file where .ci/run
recorded its exit code and its seconds ("CODE SECONDS")."""
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree


def test_labels(build_dir):
    """Test name -> its labels, as ctest lists them."""
    listing = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                             capture_output=True, check=True).stdout
    labels = {}
    for test in json.loads(listing)["tests"]:
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels[test["name"]] = prop["value"]
    return labels


def duration(seconds):
    minutes, rest = divmod(round(seconds), 60)
    return f"{minutes} min {rest:02d} s" if minutes else f"{seconds:.1f} s"


WIDTH = 38  # one column for the titles of all suites


def line(title, passed, failed, seconds, width=WIDTH):
    return f"{title:<{width}}  {passed:4d} passed  {failed:3d} failed  {duration(seconds)}"


def demo_line(result_file):
    title = "Demo (scripts/demo.sh)"
    try:
        code, seconds = open(result_file).read().split()
        code, seconds = int(code), float(seconds)
    except (OSError, ValueError):
        return f"{title:<{WIDTH}}  no result"
    text = line(title, int(code == 0), int(code != 0), seconds)
    return text if code == 0 else f"{text}  (exit code {code})"


def main():
    if sys.argv[1:2] == ["--demo"]:
        print(demo_line(sys.argv[2]))
        return
    build_dir, junit, *suites = sys.argv[1:]
    titles = dict(suite.split("=", 1) for suite in suites)
    width = max([WIDTH] + [len(title) for title in titles.values()])
    if not os.path.exists(junit):
        for title in titles.values():
            print(f"{title:<{width}}  no results")
        return
    labels = test_labels(build_dir)
    totals = {label: {"passed": 0, "failed": 0, "seconds": 0.0} for label in titles}
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        status = case.get("status")
        if status not in ("run", "fail"):
            continue  # not run or disabled
        for label in labels.get(case.get("name"), []):
            if label in totals:
                total = totals[label]
                total["passed" if status == "run" else "failed"] += 1
                total["seconds"] += float(case.get("time", 0))
    for label, title in titles.items():
        total = totals[label]
        if total["passed"] + total["failed"] == 0:
            print(f"{title:<{width}}  not run")
            continue
        print(line(title, total["passed"], total["failed"], total["seconds"], width))


if __name__ == "__main__":
    main()
