"""Derivation of the four lexicon files from the parsed sources and the
hand-curated tables.

Readings: words take their reading from pinyin-pro's hand-checked polyphone
words first, then from @pinyin-pro/data; characters from pinyin-pro's
per-character list (its first reading); the curated tables override both.
Frequencies come from jieba's corpus counts.
"""

import collections
import os

import pinyin
import tsv
from validate import WORD_MAX_READING

# Words per length (in hanzi) taken by frequency.
QUOTAS = {1: 2606, 2: 30000, 3: 5000, 4: 4500, 5: 120, 6: 50, 7: 15}

# Beyond the quotas, words of 2 to 4 hanzi seen at least this often are
# taken when their reading differs from what their characters read alone
# would give (polyphones, neutral tones): they carry what the character
# lexicon cannot.
INFORMATIVE_MIN_COUNT = 20

# jieba part-of-speech tags of names: a person's name describes a character
# only when no other word holds it.
NAME_TAGS = ('nr', 'nrt', 'nrfg', 'ns', 'nt', 'nz')
PERSON_TAGS = ('nr', 'nrt', 'nrfg')
# Other names (places, bodies) count as a fifth of their corpus count.
NAME_WEIGHT = 0.2


def gb2312_hanzi():
    """The 6763 hanzi of GB2312 (rows B0..F7) in code order, as (code, char)."""
    out = []
    for hi in range(0xB0, 0xF8):
        for lo in range(0xA1, 0xFF):
            try:
                out.append(((hi << 8) | lo, bytes([hi, lo]).decode('gb2312')))
            except UnicodeDecodeError:
                pass
    return out


class Curated:
    """The committed hand tables under data/lexicon/curated/."""

    def __init__(self, root):
        d = os.path.join(root, 'curated')
        self.syllables = []          # (zhuyin, pinyin)
        for _, f in tsv.read_rows(os.path.join(d, 'syllables.tsv')):
            self.syllables.append((f[0], f[1]))
        self.symbols = []            # (GB code text, output bytes)
        for _, f in tsv.read_rows(os.path.join(d, 'symbols.tsv')):
            self.symbols.append((f[0], tsv.unescape(f[1])))
        self.chars = {}              # char -> (default reading, standalone reading)
        for _, f in tsv.read_rows(os.path.join(d, 'char_readings.tsv')):
            self.chars[f[0]] = (f[1], f[2] if len(f) > 2 and f[2] else f[1])
        self.words = {}              # word -> reading
        for _, f in tsv.read_rows(os.path.join(d, 'word_readings.tsv')):
            self.words[f[0]] = f[1]
        self.excluded = set()
        for _, f in tsv.read_rows(os.path.join(d, 'word_exclusions.tsv'), 1):
            self.excluded.add(f[0])
        self.descriptions = {}       # (char, syllable) -> word, or None for "no entry"
        self.description_readings = {}   # word -> reading, for words the sources lack
        for _, f in tsv.read_rows(os.path.join(d, 'descriptions.tsv'), 3):
            self.descriptions[(f[0], f[1])] = None if f[2] == '-' else f[2]
            if len(f) > 3 and f[3]:
                self.description_readings[f[2]] = f[3]

    def inventory(self):
        return {p for _, p in self.syllables}


class Sources:
    def __init__(self, jieba, jieba_tags, pinyin_data, pp_chars, pp_words, unihan):
        self.jieba = jieba
        self.jieba_tags = jieba_tags
        self.pinyin_data = pinyin_data
        self.pp_chars = pp_chars
        self.pp_words = pp_words
        self.unihan = unihan


def _numbered(marked):
    out = []
    for s in marked.split():
        n = pinyin.marked_to_numbered(s)
        if n is None:
            return None
        out.append(n)
    return out


def _undo_sandhi(word, syllables):
    """Dictionary tones for 一 and 不, which the sources write as spoken."""
    out = []
    for ch, s in zip(word, syllables):
        if ch == '一' and s in ('yi2', 'yi4'):
            s = 'yi1'
        elif ch == '不' and s == 'bu2':
            s = 'bu4'
        out.append(s)
    return out


class Deriver:
    def __init__(self, src, cur):
        self.src = src
        self.cur = cur
        self.hanzi = gb2312_hanzi()
        self.gbset = {c for _, c in self.hanzi}
        self.inventory = cur.inventory()
        self.known = self._known_readings()
        self.char_default = {}
        self.char_alone = {}
        self.problems = []
        self._char_defaults()

    # ---- characters -------------------------------------------------------

    def _known_readings(self):
        known = {}
        for _, c in self.hanzi:
            ks = set()
            for r in self.src.pp_chars.get(c, []):
                n = pinyin.marked_to_numbered(r)
                if n:
                    ks.add(n)
            for field, vals in self.src.unihan.get(c, {}).items():
                for r in vals:
                    n = pinyin.marked_to_numbered(r[0] if isinstance(r, tuple) else r)
                    if n:
                        ks.add(n)
            ks = {s for s in ks if pinyin.toneless(s) in self.inventory}
            if c in self.cur.chars:
                ks.update(self.cur.chars[c])
            known[c] = ks
        # A hand-checked word reading is a reading of its characters (the
        # colloquial tones of words like 马马虎虎).
        for w, r in self.cur.words.items():
            for c, syl in zip(w, pinyin.split_reading(r)):
                if c in known:
                    known[c].add(syl)
        return known

    def _char_defaults(self):
        for _, c in self.hanzi:
            if c in self.cur.chars:
                default, alone = self.cur.chars[c]
            else:
                default = None
                for r in self.src.pp_chars.get(c, []):
                    n = pinyin.marked_to_numbered(r)
                    if n and pinyin.toneless(n) in self.inventory:
                        default = n
                        break
                if default is None:
                    raise SystemExit('no usable reading for %s; add it to curated/char_readings.tsv' % c)
                alone = default
            self.char_default[c] = default
            self.char_alone[c] = alone

    def syllable_fits(self, ch, syl):
        if syl in self.known[ch]:
            return True
        # A neutral tone is a reading of the character when its toneless
        # syllable is.
        return syl.endswith('5') and any(
            pinyin.toneless(k) == pinyin.toneless(syl) for k in self.known[ch])

    # ---- words ------------------------------------------------------------

    def word_reading(self, word):
        """Numbered reading of a multi-character word, or None."""
        if word in self.cur.words:
            return self.cur.words[word]
        marked = self.src.pp_words.get(word) or self.src.pinyin_data.get(word)
        if marked is None:
            # Only words whose characters have a single reading (apart from
            # 一 and 不) are composed from character readings.
            if all(c in '一不' or len({pinyin.toneless(k) for k in self.known[c]}) == 1
                   for c in word):
                return ''.join('bu4' if c == '不' else self.char_default[c] for c in word)
            return None
        syls = _numbered(marked)
        if syls is None or len(syls) != len(word):
            return None
        syls = _undo_sandhi(word, syls)
        for c, s in zip(word, syls):
            if pinyin.toneless(s) not in self.inventory or not self.syllable_fits(c, s):
                return None
        return ''.join(syls)

    def words(self):
        """Selected (word, reading, count) rows, ordered by length and GB code."""
        by_len = collections.defaultdict(list)
        for w, count in self.src.jieba.items():
            if not 1 <= len(w) <= 7 or w in self.cur.excluded:
                continue
            if not all(c in self.gbset for c in w):
                continue
            by_len[len(w)].append((-count, w))
        chosen = {}
        for length, items in by_len.items():
            items.sort()
            taken = 0
            for negcount, w in items:
                if taken >= QUOTAS[length]:
                    break
                r = self.char_alone[w] if length == 1 else self.word_reading(w)
                if r is None or len(r) > WORD_MAX_READING:
                    continue
                chosen[w] = (r, -negcount)
                taken += 1
        for length in (2, 3, 4):
            for negcount, w in by_len[length]:
                if -negcount < INFORMATIVE_MIN_COUNT:
                    break
                if w in chosen:
                    continue
                r = self.word_reading(w)
                if r is None or r == ''.join(self.char_alone[c] for c in w):
                    continue
                chosen[w] = (r, -negcount)
        for w, r in self.cur.words.items():
            if w not in self.cur.excluded:
                chosen[w] = (r, self.src.jieba.get(w, 0))
        rows = [(w, r, c) for w, (r, c) in chosen.items()]
        rows.sort(key=lambda row: (len(row[0]), row[0].encode('gb2312')))
        return rows

    # ---- descriptions -----------------------------------------------------

    def descriptions(self, words, chars):
        """(char, syllable, description) for every reading the data produces."""
        pairs = collections.defaultdict(set)
        for c, r in chars:
            pairs[c].add(r)
            # The modern readings of the character (a host dictionary may
            # give any of them).
            for m in self.src.pp_chars.get(c, []) + self.src.unihan.get(c, {}).get('kTGHZ2013', []):
                n = pinyin.marked_to_numbered(m)
                if n and pinyin.toneless(n) in self.inventory:
                    pairs[c].add(n)
        for w, r, _ in words:
            for c, s in zip(w, pinyin.split_reading(r)):
                pairs[c].add(s)
        candidates = collections.defaultdict(list)
        selected = {w for w, _, _ in words}
        for w, count in self.src.jieba.items():
            if not 2 <= len(w) <= 4 or not all(c in self.gbset for c in w):
                continue
            if w in self.cur.excluded:
                continue
            r = self.word_reading(w)
            if r is None:
                continue
            syls = pinyin.split_reading(r)
            # Anything before person names (kept for characters that have
            # nothing else), then two-character words, then words of the
            # lexicon, then by count.
            tag = self.src.jieba_tags.get(w, '')
            weight = count * (NAME_WEIGHT if tag in NAME_TAGS else 1)
            rank = (tag in PERSON_TAGS, len(w) != 2, w not in selected, -weight)
            for c, s in zip(w, syls):
                candidates[(c, s)].append((rank, w, r))
        out = []
        for _, c in self.hanzi:
            for s in sorted(pairs.get(c, ())):
                key = (c, s)
                if key in self.cur.descriptions:
                    word = self.cur.descriptions[key]
                    if word is None:
                        continue
                    reading = self.cur.description_readings.get(word) or self.word_reading(word)
                    if reading is None or (c, s) not in zip(word, pinyin.split_reading(reading)):
                        self.problems.append('curated description %s %s: %s does not read %s there'
                                             % (c, s, word, s))
                        continue
                elif candidates.get(key):
                    _, word, reading = min(candidates[key])
                else:
                    continue
                out.append((c, s, word, reading + 'de5' + s))
        return out

    # ---- bopomofo ---------------------------------------------------------

    def bopomofo(self):
        return list(self.cur.syllables)

    # ---- char lexicon -----------------------------------------------------

    def chars(self):
        return [(c, self.char_default[c]) for _, c in self.hanzi]
