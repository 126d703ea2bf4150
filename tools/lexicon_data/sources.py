"""The pinned source packages: fetching and parsing.

Each parser returns plain Python data; nothing here decides what goes
into the lexicons.
"""

import bz2
import io
import json
import os
import re
import subprocess
import tarfile

# Pinned versions; change them together with a review of the output.
JIEBA_DEB = ('python3-jieba', '0.42.1-3')
UNICODE_DEB = ('unicode-data', '15.0.0-1')
PINYIN_DATA_NPM = ('@pinyin-pro/data', '1.3.1')
PINYIN_PRO_NPM = ('pinyin-pro', '3.29.0')

JIEBA_DICT = 'usr/lib/python3/dist-packages/jieba/dict.txt'
UNIHAN_READINGS = 'usr/share/unicode/Unihan_Readings.txt.bz2'
PINYIN_DATA_COMPLETE = 'package/json/complete.json'
PINYIN_PRO_DICTS = ['package/dist/esm/data/dict%d.mjs' % n for n in range(1, 6)]


def _run(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def fetch(workdir):
    """Downloads the pinned packages into workdir and unpacks them.

    Returns a dict from package name to its unpacked directory.
    """
    out = {}
    for name, version in (JIEBA_DEB, UNICODE_DEB):
        _run(['apt-get', 'download', '%s=%s' % (name, version)], workdir)
        deb = [f for f in os.listdir(workdir)
               if f.startswith(name + '_') and f.endswith('.deb')][0]
        target = os.path.join(workdir, name)
        _run(['dpkg-deb', '-x', deb, target], workdir)
        out[name] = target
    for name, version in (PINYIN_DATA_NPM, PINYIN_PRO_NPM):
        _run(['npm', 'pack', '--silent', '%s@%s' % (name, version)], workdir)
        stem = name.lstrip('@').replace('/', '-')
        tgz = os.path.join(workdir, '%s-%s.tgz' % (stem, version))
        target = os.path.join(workdir, stem)
        with tarfile.open(tgz) as tar:
            try:
                tar.extractall(target, filter='data')
            except TypeError:   # Python before 3.11.4 has no extraction filters
                tar.extractall(target)
        out[name] = target
    return out


def locate(srcdir):
    """Finds already unpacked packages under srcdir (as fetch() lays them)."""
    names = {JIEBA_DEB[0]: JIEBA_DICT, UNICODE_DEB[0]: UNIHAN_READINGS,
             PINYIN_DATA_NPM[0]: PINYIN_DATA_COMPLETE,
             PINYIN_PRO_NPM[0]: PINYIN_PRO_DICTS[0]}
    out = {}
    for name, probe in names.items():
        stem = name.lstrip('@').replace('/', '-')
        for cand in sorted(os.listdir(srcdir)):
            path = os.path.join(srcdir, cand)
            if (cand == name or cand.startswith(stem)) and os.path.isdir(path) \
                    and os.path.exists(os.path.join(path, probe)):
                out[name] = path
                break
        else:
            raise SystemExit('source package %s not found under %s' % (name, srcdir))
    return out


def read_jieba(root):
    """jieba dict.txt: (word -> corpus count, word -> part-of-speech tag)."""
    counts = {}
    tags = {}
    with open(os.path.join(root, JIEBA_DICT), encoding='utf-8') as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2:
                counts[parts[0]] = int(parts[1])
                if len(parts) >= 3:
                    tags[parts[0]] = parts[2]
    return counts, tags


def read_pinyin_data(root):
    """@pinyin-pro/data complete.json: word -> tone-marked reading."""
    with open(os.path.join(root, PINYIN_DATA_COMPLETE), encoding='utf-8') as f:
        data = json.load(f)
    return {w: v[0] for w, v in data.items()}


_JS_ENTRY = re.compile(
    r"^\s*(?:'([^']*)'|\"([^\"]*)\"|([^\s:'\"]+)):\s*(\[.*?\]|'[^']*'|\"[^\"]*\"),?\s*$",
    re.M | re.S)
_JS_STRING = re.compile(r"'([^']*)'|\"([^\"]*)\"")


def _js_object_body(text, start_marker):
    start = text.index(start_marker) + len(start_marker)
    return text[start:text.index('\n};', start)]


def read_pinyin_pro(root):
    """pinyin-pro's own tables.

    Returns (chars, words): chars maps a character to its list of tone-marked
    readings (most common first), words maps a word to its tone-marked
    reading (the library's hand-checked polyphone words).
    """
    chars = {}
    with open(os.path.join(root, PINYIN_PRO_DICTS[0]), encoding='utf-8') as f:
        body = _js_object_body(f.read(), 'const map = {')
    for m in _JS_ENTRY.finditer(body):
        key = m.group(1) or m.group(2) or m.group(3)
        for s in _JS_STRING.finditer(m.group(4)):
            chars[s.group(1) or s.group(2)] = key.split()
    words = {}
    for n, rel in enumerate(PINYIN_PRO_DICTS[1:], start=2):
        with open(os.path.join(root, rel), encoding='utf-8') as f:
            body = _js_object_body(f.read(), 'const DICT%d = {' % n)
        for m in _JS_ENTRY.finditer(body):
            key = m.group(1) or m.group(2) or m.group(3)
            s = _JS_STRING.match(m.group(4))
            if s:
                words[key] = s.group(1) or s.group(2)
    return chars, words


UNIHAN_FIELDS = ('kMandarin', 'kHanyuPinlu', 'kXHC1983', 'kTGHZ2013')


def read_unihan(root, wanted):
    """Unihan readings of the characters in `wanted`.

    Returns char -> {field: [tone-marked readings]}; kHanyuPinlu keeps its
    counts as (reading, count) pairs.
    """
    out = {}
    path = os.path.join(root, UNIHAN_READINGS)
    with bz2.open(path, 'rt', encoding='utf-8') as f:
        for line in f:
            if line.startswith('#') or '\t' not in line:
                continue
            cp, field, value = line.rstrip('\n').split('\t')
            if field not in UNIHAN_FIELDS:
                continue
            ch = chr(int(cp[2:], 16))
            if ch not in wanted:
                continue
            readings = []
            for item in value.split(' '):
                if field == 'kHanyuPinlu':
                    m = re.match(r'(.+)\((\d+)\)$', item)
                    if m:
                        readings.append((m.group(1), int(m.group(2))))
                    continue
                # "0002.010:ā" or "1234.010,1235.020:ā"; kMandarin is bare.
                reading = item.rsplit(':', 1)[-1] if ':' in item else item
                if field != 'kMandarin' and ':' not in item:
                    continue
                readings.append(reading)
            out.setdefault(ch, {})[field] = readings
    return out
