"""Prints one line per test suite of a ctest run: how many of its tests passed and failed and
how long they took (the sum of their times; ctest runs them one after another).

Usage: test-summary.py BUILD_DIR JUNIT_XML LABEL=TITLE...
BUILD_DIR is the ctest build folder (for the tests' labels), JUNIT_XML the file ctest wrote
with --output-junit; each LABEL=TITLE makes the line TITLE for the tests labelled LABEL."""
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


def main():
    build_dir, junit, *suites = sys.argv[1:]
    titles = dict(suite.split("=", 1) for suite in suites)
    width = max([38] + [len(title) for title in titles.values()])  # one column for all suites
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
        print(f"{title:<{width}}  {total['passed']:4d} passed  {total['failed']:3d} failed  "
              f"{duration(total['seconds'])}")


if __name__ == "__main__":
    main()
