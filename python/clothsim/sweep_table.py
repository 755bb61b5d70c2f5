"""A sweep's results table: one CSV row per case, rewritten whole as each case finishes.

The file is replaced atomically (written beside, then renamed), so whoever watches a
long sweep, or a sweep stopped half way, always sees a complete table; rows of earlier
runs into the same folder are kept, which is what lets a sweep resume.
"""
import csv
import math
import os

LEADING_COLUMNS = ["case", "status", "attempts", "reason", "seed"]
METRIC_COLUMNS = ["fold_quality", "max_strain", "min_height", "finite", "wall_per_sim_second", "sim_seconds",
                  "wall_seconds"]
TRAILING_COLUMNS = ["recording", "worker", "finished"]


def _cell(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, float):
        return repr(v) if math.isfinite(v) else str(v)
    return str(v)


class ResultsTable:
    """Rows keyed by case name, in the order they finished."""

    def __init__(self, path):
        self.path = path
        self.rows = {}
        self.parameter_columns = []
        if os.path.exists(path):
            with open(path, newline="", encoding="utf-8") as f:
                reader = csv.DictReader(f)
                known = set(LEADING_COLUMNS + METRIC_COLUMNS + TRAILING_COLUMNS)
                self.parameter_columns = [c for c in reader.fieldnames or [] if c not in known]
                for row in reader:
                    self.rows[row["case"]] = row

    def finished(self, case_name, folder, needs_recording):
        """True when the case ran to the end before (and its recording is there if wanted)."""
        row = self.rows.get(case_name)
        if row is None or row.get("status") != "ok":
            return False
        if needs_recording:
            return bool(row.get("recording")) and os.path.exists(os.path.join(folder, row["recording"]))
        return True

    def add(self, row):
        """Adds or replaces a row (cells may be any value) and rewrites the file."""
        for name in row:
            if name not in LEADING_COLUMNS + METRIC_COLUMNS + TRAILING_COLUMNS and name not in self.parameter_columns:
                self.parameter_columns.append(name)
        self.rows.pop(row["case"], None)
        self.rows[row["case"]] = {k: _cell(v) for k, v in row.items()}
        self._write()

    def _write(self):
        columns = LEADING_COLUMNS + self.parameter_columns + METRIC_COLUMNS + TRAILING_COLUMNS
        temporary = self.path + ".part"
        with open(temporary, "w", newline="", encoding="utf-8") as f:
            writer = csv.DictWriter(f, fieldnames=columns, restval="")
            writer.writeheader()
            for row in self.rows.values():
                writer.writerow(row)
        os.replace(temporary, self.path)
