"""A sweep's description: reading, checking and expanding it into cases.

Everything is checked here, on the machine that starts the sweep, so that a mistake
is reported before a single case runs; a case that reaches a worker only needs to run.
"""
import inspect
import itertools
import json
import os
import re

from . import sweep_scenes


class PlanError(ValueError):
    """A sweep description that cannot run; the message starts with the field at fault."""

    def __init__(self, field, problem):
        super().__init__("%s: %s" % (field, problem))
        self.field = field


SEED_MAX = 2**32 - 1  # the world's generator takes a 32-bit seed
PLAN_FIELDS = ("name", "scene", "policy", "grid", "cases", "seeds", "seconds", "time_limit", "record")
DEFAULT_TIME_LIMIT = 600.0


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _number(plan, field, default, positive=True, meaning=""):
    if field not in plan and default is None:
        raise PlanError(field, "missing: %s" % meaning)
    v = plan.get(field, default)
    if not _is_number(v):
        raise PlanError(field, "expected a number, got %s" % json.dumps(v))
    if v != v or v in (float("inf"), float("-inf")) or (positive and v <= 0):
        raise PlanError(field, "expected a finite number > 0, got %s" % json.dumps(v))
    return float(v)


def _check_value(field, kind, value, bounds=None):
    """Checks one parameter value against its kind (float, int, or a tuple of choices)
    and its allowed range, when it has one."""
    if kind is float:
        ok = _is_number(value) and value == value and abs(value) != float("inf")
        expected = "a finite number"
    elif kind is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
        expected = "an integer"
    elif kind is object:
        ok = isinstance(value, (int, float, str, bool)) or value is None
        expected = "a number, string, boolean or null"
    else:
        ok = value in kind
        expected = "one of %s" % ", ".join(json.dumps(c) for c in kind)
    if not ok:
        raise PlanError(field, "expected %s, got %s" % (expected, json.dumps(value)))
    if bounds is not None and not sweep_scenes.in_range(value, bounds):
        raise PlanError(field, "%s is out of range: allowed %s" % (json.dumps(value), sweep_scenes.range_text(bounds)))


def _load_policy(plan, base_dir):
    """Returns (policy description sent to workers, parameter kinds) for the fold scene."""
    policy = plan.get("policy", "scripted")
    if not isinstance(policy, str) or not policy:
        raise PlanError("policy", "expected \"scripted\", a .py file or a module name, got %s" % json.dumps(policy))
    if policy == "scripted":
        return {"kind": "scripted"}, {}
    if policy.endswith(".py"):
        path = policy if os.path.isabs(policy) else os.path.join(base_dir, policy)
        try:
            with open(path, encoding="utf-8") as f:
                source = f.read()
        except OSError as e:
            raise PlanError("policy", "cannot read %s: %s" % (path, e.strerror)) from None
        description = {"kind": "source", "name": os.path.basename(path), "source": source}
    else:
        description = {"kind": "module", "name": policy}
    try:
        module = sweep_scenes.policy_module(description)
    except Exception as e:  # anything the policy's own code raises on import
        raise PlanError("policy", "cannot load %s: %s: %s" % (policy, type(e).__name__, e)) from None
    factory = getattr(module, "make_policy", None)
    if not callable(factory):
        raise PlanError("policy", "%s defines no make_policy(seed, **parameters)" % policy)
    kinds = {}
    for p in list(inspect.signature(factory).parameters.values())[1:]:
        if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
            kinds[p.name] = object
    return description, kinds


def _unknown(scene, kinds):
    return "unknown parameter of scene \"%s\" (known: %s)" % (scene, ", ".join(sorted(kinds)) or "none")


def _parameter_sets(plan, kinds, scene, ranges):
    """The parameter dicts of the sweep, in order: the grid's product or the case list."""
    if "grid" in plan and "cases" in plan:
        raise PlanError("cases", "give either \"grid\" or \"cases\", not both")
    if "grid" in plan:
        grid = plan["grid"]
        if not isinstance(grid, dict):
            raise PlanError("grid", "expected an object of parameter: [values]")
        if not grid:
            raise PlanError("grid", "empty: name at least one parameter and its values")
        names = list(grid)
        for name in names:
            field = "grid.%s" % name
            if name not in kinds:
                raise PlanError(field, _unknown(scene, kinds))
            values = grid[name]
            if not isinstance(values, list):
                values = [values]
            if not values:
                raise PlanError(field, "empty list of values")
            for v in values:
                _check_value(field, kinds[name], v, ranges.get(name))
            grid[name] = values
        return [dict(zip(names, combo)) for combo in itertools.product(*(grid[n] for n in names))]
    if "cases" in plan:
        cases = plan["cases"]
        if not isinstance(cases, list):
            raise PlanError("cases", "expected a list of {parameter: value} objects")
        if not cases:
            raise PlanError("cases", "empty list")
        for i, case in enumerate(cases):
            if not isinstance(case, dict):
                raise PlanError("cases[%d]" % i, "expected an object of parameter: value")
            for name, v in case.items():
                field = "cases[%d].%s" % (i, name)
                if name not in kinds:
                    raise PlanError(field, _unknown(scene, kinds))
                _check_value(field, kinds[name], v, ranges.get(name))
        return [dict(c) for c in cases]
    return [{}]


def _value_text(v):
    # repr: the shortest text that reads back as the same float, so names never collide.
    return repr(v) if isinstance(v, float) else str(v)


def case_name(parameters, seed):
    """A case's name, also its recording's file name: its parameters and seed, readable."""
    parts = ["%s=%s" % (k, _value_text(v)) for k, v in parameters.items()] + ["seed=%d" % seed]
    return re.sub(r"[^A-Za-z0-9._=+-]", "_", "_".join(parts))


def load(plan, base_dir=None):
    """Checks a sweep description (a dict, or the path of a JSON file) and returns
    (settings, cases). Raises PlanError naming the field at fault."""
    if isinstance(plan, (str, os.PathLike)):
        path = os.fspath(plan)
        try:
            with open(path, encoding="utf-8") as f:
                plan = json.load(f)
        except OSError as e:
            raise PlanError("plan", "cannot read %s: %s" % (path, e.strerror)) from None
        except json.JSONDecodeError as e:
            raise PlanError("plan", "%s is not valid JSON: %s" % (path, e)) from None
        if base_dir is None:
            base_dir = os.path.dirname(os.path.abspath(path))
    if not isinstance(plan, dict):
        raise PlanError("plan", "expected a JSON object")
    plan = json.loads(json.dumps(plan))  # a private copy; also refuses what JSON cannot hold
    base_dir = base_dir or os.getcwd()
    for field in plan:
        if field not in PLAN_FIELDS:
            raise PlanError(field, "unknown field (known: %s)" % ", ".join(PLAN_FIELDS))

    scene = plan.get("scene")
    if scene not in sweep_scenes.SCENES:
        raise PlanError("scene", "unknown scene %s (known: %s)" % (json.dumps(scene), ", ".join(sweep_scenes.SCENES)))
    if scene == "fold":
        policy, kinds = _load_policy(plan, base_dir)
        ranges = {}  # a policy's parameters are its own to check
    else:
        if "policy" in plan:
            raise PlanError("policy", "only the fold scene takes a policy")
        policy, kinds, ranges = None, sweep_scenes.DRAPE_PARAMETERS, sweep_scenes.DRAPE_RANGES

    name = plan.get("name", "")
    if not isinstance(name, str):
        raise PlanError("name", "expected a string")
    seconds = _number(plan, "seconds", None, meaning="the simulated time of every case, in seconds (> 0)")
    time_limit = _number(plan, "time_limit", DEFAULT_TIME_LIMIT)

    seeds = plan.get("seeds", [1])
    if not isinstance(seeds, list):
        seeds = [seeds]
    if not seeds:
        raise PlanError("seeds", "empty list")
    for s in seeds:
        if not isinstance(s, int) or isinstance(s, bool) or not 0 <= s <= SEED_MAX:
            raise PlanError("seeds", "expected integers between 0 and %d, got %s" % (SEED_MAX, json.dumps(s)))

    record = plan.get("record", False)
    if isinstance(record, bool):
        record_every = 1 if record else 0
    elif isinstance(record, dict) and set(record) <= {"every"} and isinstance(record.get("every", 1), int) \
            and not isinstance(record.get("every", 1), bool) and record.get("every", 1) >= 1:
        record_every = record.get("every", 1)
    else:
        raise PlanError("record", "expected true, false or {\"every\": frames >= 1}, got %s" % json.dumps(record))

    settings = {"name": name, "scene": scene, "seconds": seconds, "time_limit": time_limit,
                "record_every": record_every, "policy": plan.get("policy", "scripted") if scene == "fold" else None}
    cases = []
    parameter_sets = _parameter_sets(plan, kinds, scene, ranges)
    if scene == "drape":
        for i, parameters in enumerate(parameter_sets):
            problem = sweep_scenes.drape_problem(parameters)
            if problem:
                where = ("cases[%d]." % i) if "cases" in plan else ("grid." if problem[0] in plan.get("grid", {}) else "")
                raise PlanError(where + problem[0], "%s (case %s)" % (problem[1], case_name(parameters, seeds[0])))
    for parameters in parameter_sets:
        for seed in seeds:
            cases.append({"name": case_name(parameters, seed), "scene": scene, "parameters": parameters,
                          "seed": seed, "seconds": seconds, "time_limit": time_limit,
                          "record_every": record_every, "policy": policy})
    names = [c["name"] for c in cases]
    if len(set(names)) != len(names):
        dup = next(n for n in names if names.count(n) > 1)
        raise PlanError("cases" if "cases" in plan else "seeds", "case %s is listed twice" % dup)
    return settings, cases
