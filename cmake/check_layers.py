#!/usr/bin/env python3
"""Fails when a file of one area of src/ includes a header of an area that it may not use.

usage: check_layers.py SRC_DIR STAMP AREA=,USED,USED ...

Every file under SRC_DIR/AREA/ may include headers of its own area and of the areas its rule
names; anything else is reported with file and line, and the build stops. STAMP is written when
all is well.
"""
import pathlib
import re
import sys


def main(src, stamp, rules):
    allowed = {}
    for rule in rules:
        area, _, uses = rule.partition('=')
        allowed[area] = {used for used in uses.split(',') if used} | {area}
    include = re.compile(r'^\s*#\s*include\s*"([^/"]+)/')
    faults = []
    for path in sorted(src.rglob('*')):
        if path.suffix not in ('.h', '.cpp'):
            continue
        area = path.relative_to(src).parts[0]
        if area not in allowed:
            faults.append(f'{path}: the area "{area}" has no layer rule in CMakeLists.txt')
            continue
        for number, line in enumerate(path.read_text(encoding='utf-8').splitlines(), 1):
            found = include.match(line)
            if found and found.group(1) not in allowed[area]:
                others = ', '.join(sorted(allowed[area] - {area})) or 'none'
                faults.append(f'{path}:{number}: error: the area "{area}" may not include "{found.group(1)}/" '
                              f'(it may use: {others})')
    if faults:
        print('\n'.join(faults), file=sys.stderr)
        return 1
    stamp.write_text('checked\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3:]))
