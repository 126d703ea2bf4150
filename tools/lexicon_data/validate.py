"""Checks of the four lexicon files against the limits of the packed format
and the conventions of the readings. Works on the committed files alone.
"""

import collections
import math
import os
import re

import pinyin
import tsv

WORD_MAX_ENTRIES = 65535
WORD_MAX_READING = 30
WORD_MAX_STRINGS = 256 * 1024
CHAR_ENTRIES = 7022
CHAR_MAX_OUTPUT = 12
DESC_MAX_OUTPUT = 129
DESC_MAX_KEYS = 64 * 1024
DESC_RANGE = (7000, 9000)
BOPO_ENTRIES = 410
BOPO_MAX_OUTPUT = 6

# Rows of the format's key samples, with their exact outputs.
SAMPLES = {
    'words': {'啊哈': 'a1ha4', '本本主义': 'ben3ben3zhu3yi4'},
    'chars': {'肤': b'fu1', 'A1A2': b',', 'A1C0': b'#19', 'A1E3': b'du4'},
    'bopomofo': {'ㄅㄚ': 'ba', 'ㄆㄧㄝ': 'pie'},
    'descriptions': {('啊', 'a1'): 'a1ha4de5a1', ('疮', 'chuang1'): 'chuang1ba1de5chuang1'},
}

# Byte outputs of CharLexicon: printable ASCII but the backquote, the
# vertical bar and the tilde, plus 0x9C, 0xAC and 0xAD.
CHAR_TERMINALS = (set(range(33, 127)) - {0x60, 0x7C, 0x7E}) | {0x9C, 0xAC, 0xAD}

SYMBOL_CODES = (
    [0xA100 | lo for lo in range(0xA2, 0xFF)]
    + [0xA200 | lo for lo in list(range(0xB1, 0xE3)) + list(range(0xE5, 0xEF))
       + list(range(0xF1, 0xFD))]
    + [0xA300 | lo for lo in range(0xA1, 0xFF)])


def is_gb_hanzi(ch):
    try:
        b = ch.encode('gb2312')
    except UnicodeEncodeError:
        return False
    return len(b) == 2 and 0xB0 <= b[0] <= 0xF7


def all_gb_hanzi():
    out = []
    for hi in range(0xB0, 0xF8):
        for lo in range(0xA1, 0xFF):
            try:
                out.append(bytes([hi, lo]).decode('gb2312'))
            except UnicodeDecodeError:
                pass
    return out


def packed_key_size(span, bits):
    return math.ceil(bits * (span - 1) / 8)


def estimate_pair_compression(strings, first_code, terminals):
    """Size of the strings (each with its terminator) after byte-pair
    substitution with the free codes from first_code to 254, as the builder
    does it; an estimate for the limit check, not the packed layout."""
    data = b'\x05'.join(strings) + b'\x05'
    free = [c for c in range(first_code, 255) if c not in terminals]
    for code in free:
        counts = collections.Counter(zip(data, data[1:]))
        pairs = [(n, p) for p, n in counts.items() if 5 not in p]
        if not pairs:
            break
        n, pair = max(pairs)
        if n < 2:
            break
        data = data.replace(bytes(pair), bytes([code]))
    return len(data)


class Report:
    def __init__(self):
        self.errors = []
        self.lines = []

    def error(self, msg):
        self.errors.append(msg)

    def info(self, msg):
        self.lines.append(msg)


def _syllables_ok(reading, inventory):
    if not pinyin.READING_RE.fullmatch(reading):
        return False
    return all(pinyin.toneless(s) in inventory for s in pinyin.split_reading(reading))


def check_words(path, inventory, rep, estimate=True):
    rows = list(tsv.read_rows(path))
    seen = set()
    by_len = collections.Counter()
    key_bytes = 0
    raw = 0
    strings = []
    for n, f in rows:
        word, reading = f[0], f[1]
        where = '%s:%d %s' % (os.path.basename(path), n, word)
        if word in seen:
            rep.error(where + ': duplicate word')
        seen.add(word)
        if not 1 <= len(word) <= 7 or not all(is_gb_hanzi(c) for c in word):
            rep.error(where + ': not 1 to 7 GB2312 hanzi')
            continue
        if not _syllables_ok(reading, inventory):
            rep.error(where + ': bad reading %r' % reading)
            continue
        if len(pinyin.split_reading(reading)) != len(word):
            rep.error(where + ': %r has not one syllable per character' % reading)
        if len(reading) > WORD_MAX_READING:
            rep.error(where + ': reading longer than %d bytes' % WORD_MAX_READING)
        by_len[len(word)] += 1
        key_bytes += packed_key_size(2 * len(word), 7)
        raw += len(reading) + 1
        strings.append(reading.encode('ascii'))
    total = sum(by_len.values())
    if total > WORD_MAX_ENTRIES:
        rep.error('words: %d entries, more than %d' % (total, WORD_MAX_ENTRIES))
    for w, r in SAMPLES['words'].items():
        got = {f[0]: f[1] for _, f in rows}.get(w)
        if got != r:
            rep.error('words: sample %s should read %s, has %s' % (w, r, got))
    rep.info('words.tsv: %d entries; by hanzi count %s; key area %d bytes; '
             'readings %d bytes raw' % (total, dict(sorted(by_len.items())), key_bytes, raw))
    if estimate:
        terminals = set(b"'12345abcdefghijklmnopqrstuvwxyz")
        size = estimate_pair_compression(strings, 33, terminals)
        rep.info('words.tsv: string area about %d bytes after pair compression '
                 '(limit %d)' % (size, WORD_MAX_STRINGS))
        if size >= WORD_MAX_STRINGS:
            rep.error('words: string area estimate %d exceeds 18-bit offsets' % size)
    return {f[0]: f[1] for _, f in rows}


def check_chars(path, inventory, rep):
    rows = list(tsv.read_rows(path))
    out = {}
    for n, f in rows:
        key, text = f[0], f[1]
        where = '%s:%d %s' % (os.path.basename(path), n, key)
        try:
            value = tsv.unescape(text)
        except ValueError as e:
            rep.error(where + ': ' + str(e))
            continue
        if key in out:
            rep.error(where + ': duplicate key')
        out[key] = value
        if not value or len(value) > CHAR_MAX_OUTPUT:
            rep.error(where + ': output empty or longer than %d bytes' % CHAR_MAX_OUTPUT)
        if any(b not in CHAR_TERMINALS for b in value):
            rep.error(where + ': output byte outside the terminal set')
        if len(key) == 1:
            if not is_gb_hanzi(key):
                rep.error(where + ': not a GB2312 hanzi')
            elif not (_syllables_ok(value.decode('latin-1'), inventory)
                      and len(pinyin.split_reading(value.decode('latin-1'))) == 1):
                rep.error(where + ': hanzi output is not one syllable')
        elif re.fullmatch(r'A[123][0-9A-F]{2}', key):
            if int(key, 16) not in SYMBOL_CODES:
                rep.error(where + ': not a symbol code of rows A1-A3')
            if value.startswith(b'#') and not re.fullmatch(rb'#([1-9][0-9]{0,2})', value) \
                    or value.startswith(b'#') and int(value[1:]) > 255:
                rep.error(where + ': "#" must be followed by a byte value 1-255')
        else:
            rep.error(where + ': key is neither a hanzi nor a GB code of rows A1-A3')
    hanzi = [k for k in out if len(k) == 1]
    symbols = [k for k in out if len(k) == 4]
    missing = [c for c in all_gb_hanzi() if c not in out]
    if missing:
        rep.error('chars: %d GB2312 hanzi missing, e.g. %s' % (len(missing), ''.join(missing[:10])))
    miss_sym = [c for c in SYMBOL_CODES if '%04X' % c not in out]
    if miss_sym:
        rep.error('chars: symbols missing: %s' % ' '.join('%04X' % c for c in miss_sym[:10]))
    if len(out) != CHAR_ENTRIES:
        rep.error('chars: %d entries, expected %d' % (len(out), CHAR_ENTRIES))
    for k, v in SAMPLES['chars'].items():
        if out.get(k) != v:
            rep.error('chars: sample %s should give %r, has %r' % (k, v, out.get(k)))
    rows_by = collections.Counter(k[:2] for k in symbols)
    rep.info('chars.tsv: %d entries: %d hanzi, symbols by row %s; longest output %d bytes'
             % (len(out), len(hanzi), dict(sorted(rows_by.items())),
                max(len(v) for v in out.values())))
    return out


def check_descriptions(path, inventory, char_readings, rep):
    rows = list(tsv.read_rows(path, 3))
    seen = set()
    by_key_len = collections.Counter()
    key_bytes = 0
    longest = 0
    for n, f in rows:
        ch, syl, desc = f[0], f[1], f[2]
        where = '%s:%d %s %s' % (os.path.basename(path), n, ch, syl)
        if (ch, syl) in seen:
            rep.error(where + ': duplicate pair')
        seen.add((ch, syl))
        if not is_gb_hanzi(ch):
            rep.error(where + ': not a GB2312 hanzi')
            continue
        if not (_syllables_ok(syl, inventory) and len(pinyin.split_reading(syl)) == 1):
            rep.error(where + ': bad syllable')
            continue
        if char_readings is not None and not char_readings(ch, syl):
            rep.error(where + ': syllable is not a reading of the character')
        if not desc.endswith('de5' + syl) or not _syllables_ok(desc, inventory):
            rep.error(where + ': description %r is not word + de5 + syllable' % desc)
            continue
        word = pinyin.split_reading(desc[:-len('de5' + syl)])
        if syl not in word or not word:
            rep.error(where + ': the describing word does not hold the syllable')
        if len(desc) > DESC_MAX_OUTPUT or len(desc) < len(syl):
            rep.error(where + ': description length out of range')
        key_len = 4 + len(syl)
        if not 6 <= key_len <= 11:
            rep.error(where + ': key length %d out of range' % key_len)
        by_key_len[key_len] += 1
        key_bytes += packed_key_size(key_len, 6)
        longest = max(longest, len(desc))
    total = len(seen)
    if key_bytes >= DESC_MAX_KEYS:
        rep.error('descriptions: key area %d bytes, limit %d' % (key_bytes, DESC_MAX_KEYS))
    if not DESC_RANGE[0] <= total <= DESC_RANGE[1]:
        rep.error('descriptions: %d entries, outside %d-%d' % ((total,) + DESC_RANGE))
    got = {(f[0], f[1]): f[2] for _, f in rows}
    for k, v in SAMPLES['descriptions'].items():
        if got.get(k) != v:
            rep.error('descriptions: sample %s/%s should be %s, has %s' % (k + (v, got.get(k))))
    rep.info('descriptions.tsv: %d entries; by key length %s; key area %d bytes; '
             'longest description %d bytes' % (total, dict(sorted(by_key_len.items())),
                                                key_bytes, longest))


def check_bopomofo(path, rep):
    rows = list(tsv.read_rows(path))
    letters = set(pinyin.ZHUYIN_LETTERS)
    seen = set()
    by_len = collections.Counter()
    for n, f in rows:
        key, out = f[0], f[1]
        where = '%s:%d %s' % (os.path.basename(path), n, key)
        if key in seen:
            rep.error(where + ': duplicate key')
        seen.add(key)
        if not 1 <= len(key) <= 3 or not all(c in letters for c in key):
            rep.error(where + ': key is not 1 to 3 zhuyin letters')
        if not re.fullmatch(r'[a-z]{1,%d}' % BOPO_MAX_OUTPUT, out):
            rep.error(where + ': output must be 1 to %d letters a-z' % BOPO_MAX_OUTPUT)
        by_len[len(key)] += 1
    if len(seen) != BOPO_ENTRIES:
        rep.error('bopomofo: %d entries, expected %d' % (len(seen), BOPO_ENTRIES))
    got = {f[0]: f[1] for _, f in rows}
    for k, v in SAMPLES['bopomofo'].items():
        if got.get(k) != v:
            rep.error('bopomofo: sample %s should give %s, has %s' % (k, v, got.get(k)))
    key_bytes = sum(n * packed_key_size(2 * l, 6) for l, n in by_len.items())
    rep.info('bopomofo.tsv: %d entries; by letters %s; key area %d bytes'
             % (len(seen), dict(sorted(by_len.items())), key_bytes))


def check_all(root, curated, estimate=True, is_reading=None):
    """Checks the four files in root against the syllable table in the
    curated directory; returns the Report. is_reading(char, syllable), when
    given, tells whether a syllable is a reading of a character (the
    regeneration knows the dictionaries' readings; a check of the committed
    files alone has none)."""
    rep = Report()
    inventory = set()
    for _, f in tsv.read_rows(os.path.join(curated, 'syllables.tsv')):
        inventory.add(f[1])
    words = check_words(os.path.join(root, 'words.tsv'), inventory, rep, estimate)
    chars = check_chars(os.path.join(root, 'chars.tsv'), inventory, rep)
    check_descriptions(os.path.join(root, 'descriptions.tsv'), inventory, is_reading, rep)
    check_bopomofo(os.path.join(root, 'bopomofo.tsv'), rep)
    return rep
