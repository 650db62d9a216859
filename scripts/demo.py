"""The main job on one file: validate it and show one group as a typed table."""
import json
import sys

from quendril import _quendril_native as native


def main(path: str) -> int:
    print(f"engine {native.engine_version()} ({native.engine_fingerprint()})")
    try:
        result = native.run_check(path=path, include_warnings=True)
    except NotImplementedError as e:
        print(f"run_check: {e}")
        return 0
    if not result["ok"]:
        print(f"{result['error_kind']}: {result['error']}")
        return result["exit_code"]
    print(f"{path}: {result['verdict']}; counts {result['counts']}")
    for finding in json.loads(result["findings_json"])[:20]:
        print(" ", finding)
    parsed = native.parse_arrow(path=path)
    table = parsed["_handle"].table_for("LOCA")
    print(table)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/ags/sample.ags"))
