"""The main job on one file: validate it, then show one group as a typed Arrow table."""
import sys

from quendril import _quendril_native as native


def main(path: str) -> int:
    print(f"engine {native.engine_version()} ({native.engine_fingerprint()})")
    result = native.run_check(path=path, include_warnings=True, include_fyi=True)
    if not result["ok"]:
        print(f"{result['error_kind']}: {result['error']}")
        return result["exit_code"]
    verdict = "valid" if result["valid"] else "INVALID"
    print(f"{path}: {verdict} against AGS {result['dict_version']} ({result['resolution']}); "
          f"{result['errors']} errors, {result['warnings']} warnings, {result['fyi']} FYI")
    for finding in result["findings"][:20]:
        print(f"  line {finding['line']}: {finding['rule']}: {finding['desc']}")
    parsed = native.parse_arrow(path=path)
    code = "LOCA" if "LOCA" in parsed["groups"] else parsed["group_order"][0]
    print(f"\ngroups: {', '.join(parsed['group_order'])}\n\n{code} as a typed table:")
    print(parsed["_handle"].table_for(code))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/ags/sample.ags"))
