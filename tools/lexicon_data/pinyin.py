"""Pinyin spelling: tone marks to tone digits, syllable checks, zhuyin spelling.

Readings in the lexicon data are lowercase a-z syllables, each ended by its
tone digit 1-5 (5 = neutral tone), with u-umlaut written as v.
"""

import re

_MARKS = {
    'ā': ('a', 1), 'á': ('a', 2), 'ǎ': ('a', 3), 'à': ('a', 4),
    'ē': ('e', 1), 'é': ('e', 2), 'ě': ('e', 3), 'è': ('e', 4),
    'ī': ('i', 1), 'í': ('i', 2), 'ǐ': ('i', 3), 'ì': ('i', 4),
    'ō': ('o', 1), 'ó': ('o', 2), 'ǒ': ('o', 3), 'ò': ('o', 4),
    'ū': ('u', 1), 'ú': ('u', 2), 'ǔ': ('u', 3), 'ù': ('u', 4),
    'ǖ': ('v', 1), 'ǘ': ('v', 2), 'ǚ': ('v', 3), 'ǜ': ('v', 4),
    'ü': ('v', 0),
    'ḿ': ('m', 2), 'ń': ('n', 2), 'ň': ('n', 3), 'ǹ': ('n', 4),
    'ê': ('e', 0),
}

SYLLABLE_RE = re.compile(r'[a-z]+[1-5]')
READING_RE = re.compile(r'(?:[a-z]+[1-5])+')


def marked_to_numbered(syllable):
    """Converts one tone-marked syllable ("lǜ", "de") to "lv4" / "de5".

    Returns None for a syllable that holds anything but pinyin letters or
    holds more than one tone mark.
    """
    tone = 0
    out = []
    for ch in syllable.strip().lower():
        if 'a' <= ch <= 'z':
            out.append(ch)
            continue
        mark = _MARKS.get(ch)
        if mark is None:
            return None
        base, t = mark
        if t:
            if tone:
                return None
            tone = t
        out.append(base)
    if not out:
        return None
    return ''.join(out) + str(tone or 5)


def split_reading(reading):
    """Splits a numbered reading ("yin2hang2") into its syllables."""
    return SYLLABLE_RE.findall(reading)


def toneless(syllable):
    return syllable.rstrip('12345')


# Zhuyin letters in GB2312 order (A8C5..A8E9).
ZHUYIN_LETTERS = 'ㄅㄆㄇㄈㄉㄊㄋㄌㄍㄎㄏㄐㄑㄒㄓㄔㄕㄖㄗㄘㄙㄚㄛㄜㄝㄞㄟㄠㄡㄢㄣㄤㄥㄦㄧㄨㄩ'

_INITIALS = [
    ('zh', 'ㄓ'), ('ch', 'ㄔ'), ('sh', 'ㄕ'),
    ('b', 'ㄅ'), ('p', 'ㄆ'), ('m', 'ㄇ'), ('f', 'ㄈ'), ('d', 'ㄉ'),
    ('t', 'ㄊ'), ('n', 'ㄋ'), ('l', 'ㄌ'), ('g', 'ㄍ'), ('k', 'ㄎ'),
    ('h', 'ㄏ'), ('j', 'ㄐ'), ('q', 'ㄑ'), ('x', 'ㄒ'), ('r', 'ㄖ'),
    ('z', 'ㄗ'), ('c', 'ㄘ'), ('s', 'ㄙ'),
]

# Finals as spelled after an initial; the zero-initial spellings (y-, w-)
# are rewritten to these forms first.
_FINALS = {
    'a': 'ㄚ', 'o': 'ㄛ', 'e': 'ㄜ', 'ai': 'ㄞ', 'ei': 'ㄟ', 'ao': 'ㄠ',
    'ou': 'ㄡ', 'an': 'ㄢ', 'en': 'ㄣ', 'ang': 'ㄤ', 'eng': 'ㄥ', 'er': 'ㄦ',
    'ong': 'ㄨㄥ',
    'i': 'ㄧ', 'ia': 'ㄧㄚ', 'io': 'ㄧㄛ', 'ie': 'ㄧㄝ', 'iai': 'ㄧㄞ',
    'iao': 'ㄧㄠ', 'iu': 'ㄧㄡ', 'ian': 'ㄧㄢ', 'in': 'ㄧㄣ', 'iang': 'ㄧㄤ',
    'ing': 'ㄧㄥ', 'iong': 'ㄩㄥ',
    'u': 'ㄨ', 'ua': 'ㄨㄚ', 'uo': 'ㄨㄛ', 'uai': 'ㄨㄞ', 'ui': 'ㄨㄟ',
    'uan': 'ㄨㄢ', 'un': 'ㄨㄣ', 'uang': 'ㄨㄤ', 'ueng': 'ㄨㄥ',
    'v': 'ㄩ', 've': 'ㄩㄝ', 'van': 'ㄩㄢ', 'vn': 'ㄩㄣ',
}

_ZERO_INITIAL = {
    'yi': 'i', 'ya': 'ia', 'yo': 'io', 'ye': 'ie', 'yai': 'iai', 'yao': 'iao',
    'you': 'iu', 'yan': 'ian', 'yin': 'in', 'yang': 'iang', 'ying': 'ing',
    'yong': 'iong', 'yu': 'v', 'yue': 've', 'yuan': 'van', 'yun': 'vn',
    'wu': 'u', 'wa': 'ua', 'wo': 'uo', 'wai': 'uai', 'wei': 'ui', 'wan': 'uan',
    'wen': 'un', 'wang': 'uang', 'weng': 'ueng',
}


def to_zhuyin(syllable):
    """Zhuyin spelling of a toneless pinyin syllable, or None.

    zhi/chi/shi/ri/zi/ci/si are spelled by their initial alone; after
    j, q, x the letter u stands for v; a lone ê is written "e" with ㄝ.
    """
    s = syllable
    if s == 'ê':
        return 'ㄝ'
    if s in _ZERO_INITIAL:
        return _FINALS[_ZERO_INITIAL[s]]
    if s in _FINALS and s not in ('i', 'u', 'v', 'ong') and s[0] not in 'iuv':
        return _FINALS[s]
    for ini, zy in _INITIALS:
        if s.startswith(ini) and len(s) > len(ini):
            fin = s[len(ini):]
            if fin == 'i' and ini in ('zh', 'ch', 'sh', 'r', 'z', 'c', 's'):
                return zy
            if ini in ('j', 'q', 'x') and fin[0] == 'u':
                fin = 'v' + fin[1:]
            if ini in ('j', 'q', 'x') and fin[0] not in 'iv':
                return None
            if fin in _FINALS:
                return zy + _FINALS[fin]
            return None
    return None
