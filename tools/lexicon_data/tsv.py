"""Reading and writing the lexicon TSV files.

UTF-8, one entry a line, fields separated by tabs; lines that start with
"#" and blank lines are comments. Output bytes outside printable ASCII are
written as \\xNN and a backslash as \\\\.
"""

import re

_ESCAPE = re.compile(r'\\(\\|x[0-9a-fA-F]{2})')


def unescape(text):
    """TSV field -> bytes (the field is ASCII apart from its escapes)."""
    out = bytearray()
    pos = 0
    for m in _ESCAPE.finditer(text):
        out += text[pos:m.start()].encode('utf-8')
        tok = m.group(1)
        out.append(0x5C if tok == '\\' else int(tok[1:], 16))
        pos = m.end()
    rest = text[pos:]
    if '\\' in rest:
        raise ValueError('stray backslash in %r' % text)
    out += rest.encode('utf-8')
    return bytes(out)


def escape(data):
    """bytes -> TSV field."""
    out = []
    for b in data:
        if b == 0x5C:
            out.append('\\\\')
        elif 33 <= b <= 126:
            out.append(chr(b))
        else:
            out.append('\\x%02x' % b)
    return ''.join(out)


def read_rows(path, min_fields=2):
    """Yields (line number, fields) for every entry line of a TSV file.

    A field that starts with "#" after a tab ends the entry: the rest of the
    line is a comment.
    """
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            fields = line.split('\t')
            for i, field in enumerate(fields):
                if i >= min_fields and field.startswith('#'):
                    fields = fields[:i]
                    break
            if len(fields) < min_fields:
                raise ValueError('%s:%d: expected %d fields' % (path, n, min_fields))
            yield n, fields


def write_rows(path, header, rows):
    with open(path, 'w', encoding='utf-8', newline='\n') as f:
        for line in header:
            f.write(('# ' + line).rstrip() + '\n')
        for row in rows:
            f.write('\t'.join(row) + '\n')
