"""Tests of the lexicon data tools and of the committed lexicon data.

    python3 tools/lexicon_data/test_lexicon_data.py
"""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import derive    # noqa: E402
import pinyin    # noqa: E402
import tsv       # noqa: E402
import validate  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.dirname(HERE)), 'data', 'lexicon')


class PinyinTest(unittest.TestCase):
    def test_marked_to_numbered(self):
        cases = [('lǜ', 'lv4'), ('nǚ', 'nv3'), ('lüè', 'lve4'), ('de', 'de5'),
                 ('ér', 'er2'), ('Zhōng', 'zhong1'), ('ḿ', 'm2'),
                 ('āá', None), ('zh1', None), ('', None)]
        for marked, want in cases:
            self.assertEqual(pinyin.marked_to_numbered(marked), want, marked)

    def test_zhuyin(self):
        cases = [('ba', 'ㄅㄚ'), ('pie', 'ㄆㄧㄝ'), ('zhi', 'ㄓ'), ('si', 'ㄙ'),
                 ('ju', 'ㄐㄩ'), ('quan', 'ㄑㄩㄢ'), ('xiong', 'ㄒㄩㄥ'),
                 ('lve', 'ㄌㄩㄝ'), ('nv', 'ㄋㄩ'), ('lu', 'ㄌㄨ'), ('yuan', 'ㄩㄢ'),
                 ('you', 'ㄧㄡ'), ('wu', 'ㄨ'), ('er', 'ㄦ'), ('ong', None),
                 ('ja', None), ('xyz', None)]
        for syl, want in cases:
            self.assertEqual(pinyin.to_zhuyin(syl), want, syl)

    def test_undo_sandhi(self):
        cases = [('一个', ['yi2', 'ge4'], ['yi1', 'ge4']),
                 ('一起', ['yi4', 'qi3'], ['yi1', 'qi3']),
                 ('不是', ['bu2', 'shi4'], ['bu4', 'shi4']),
                 ('看一看', ['kan4', 'yi5', 'kan4'], ['kan4', 'yi5', 'kan4']),
                 ('对不起', ['dui4', 'bu5', 'qi3'], ['dui4', 'bu5', 'qi3'])]
        for word, syls, want in cases:
            self.assertEqual(derive._undo_sandhi(word, syls), want, word)


class TsvTest(unittest.TestCase):
    def test_escape_round_trip(self):
        for raw, text in [(b'\x9c', '\\x9c'), (b'\\', '\\\\'), (b'#19', '#19'),
                          (b'\xacx', '\\xacx'), (b'a\\b', 'a\\\\b')]:
            self.assertEqual(tsv.escape(raw), text, raw)
            self.assertEqual(tsv.unescape(text), raw, text)

    def test_stray_backslash_is_refused(self):
        with self.assertRaises(ValueError):
            tsv.unescape('a\\b')

    def test_trailing_comment_field(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'x.tsv')
            with open(path, 'w', encoding='utf-8') as f:
                f.write('# comment\n\nA1C0\t#19\t# ±\n')
            self.assertEqual([f for _, f in tsv.read_rows(path)], [['A1C0', '#19']])


INVENTORY = {'a', 'ha', 'zhong', 'guo', 'de', 'fu', 'ba', 'pie'}


class CheckTest(unittest.TestCase):
    """Each faulty line must be reported by the check of its file."""

    def run_check(self, name, lines, check):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, name)
            with open(path, 'w', encoding='utf-8') as f:
                f.write('\n'.join(lines) + '\n')
            rep = validate.Report()
            check(path, rep)
            return rep.errors

    def test_word_faults(self):
        cases = [('中国\tzhong1', 'one syllable per character'),
                 ('中国\tzhong1guo', 'bad reading'),
                 ('中国\tzhong1gwo2', 'bad reading'),
                 ('中国\tZhong1guo2', 'bad reading'),
                 ('中國\tzhong1guo2', 'GB2312'),
                 ('中国中国中国中国\tzhong1guo2zhong1guo2zhong1guo2zhong1guo2', 'GB2312')]
        for line, want in cases:
            errors = self.run_check('words.tsv', ['啊哈\ta1ha4', line], lambda p, r:
                                    validate.check_words(p, INVENTORY, r, estimate=False))
            self.assertTrue(any(want in e for e in errors), (line, errors))

    def test_char_faults(self):
        cases = [('肤\tfu', 'one syllable'), ('肤\tfu1fu1', 'one syllable'),
                 ('A1A2\t~', 'terminal set'), ('A1A2\t|', 'terminal set'),
                 ('A1A2\ta b', 'terminal set'), ('A1A2\t#', 'byte value'),
                 ('A1A2\t#0', 'byte value'), ('A1A2\t#300', 'byte value'),
                 ('A1A2\tabcdefghijklm', 'longer than 12'), ('A1A1\t,', 'rows A1-A3'),
                 ('A2E3\t1', 'rows A1-A3'), ('a1a2\t,', 'neither')]
        for line, want in cases:
            errors = self.run_check('chars.tsv', [line], lambda p, r:
                                    validate.check_chars(p, INVENTORY, r))
            self.assertTrue(any(want in e for e in errors), (line, errors))

    def test_description_faults(self):
        cases = [('啊\ta1\ta1ha4de5a2', 'not word + de5'),
                 ('啊\ta1\tha4de5a1', 'does not hold'),
                 ('啊\tA1\ta1ha4de5a1', 'bad syllable'),
                 ('啊\ta1\ta1ha4de5a1', 'duplicate')]
        for line, want in cases:
            errors = self.run_check('descriptions.tsv', ['啊\ta1\ta1ha4de5a1', line],
                                    lambda p, r: validate.check_descriptions(
                                        p, INVENTORY, None, r))
            self.assertTrue(any(want in e for e in errors), (line, errors))

    def test_description_reading_must_be_the_characters(self):
        errors = self.run_check('descriptions.tsv', ['啊\tha4\ta1ha4de5ha4'],
                                lambda p, r: validate.check_descriptions(
                                    p, INVENTORY, lambda c, s: s == 'a1', r))
        self.assertTrue(any('not a reading' in e for e in errors), errors)

    def test_bopomofo_faults(self):
        cases = [('ㄅㄚ\tBa', 'letters a-z'), ('ㄅㄚ\tbababab', 'letters a-z'),
                 ('ㄅㄚㄚㄚ\tba', 'zhuyin letters'), ('ba\tba', 'zhuyin letters')]
        for line, want in cases:
            errors = self.run_check('bopomofo.tsv', [line], validate.check_bopomofo)
            self.assertTrue(any(want in e for e in errors), (line, errors))


class CommittedDataTest(unittest.TestCase):
    def test_committed_files_pass_every_check(self):
        rep = validate.check_all(DATA, os.path.join(DATA, 'curated'), estimate=False)
        self.assertEqual(rep.errors, [])

    def test_hand_checked_readings(self):
        words = {f[0]: f[1] for _, f in tsv.read_rows(os.path.join(DATA, 'words.tsv'))}
        cases = {'银行': 'yin2hang2', '行走': 'xing2zou3', '重要': 'zhong4yao4',
                 '重复': 'chong2fu4', '长大': 'zhang3da4', '音乐': 'yin1yue4',
                 '快乐': 'kuai4le4', '了解': 'liao3jie3', '觉得': 'jue2de5',
                 '睡觉': 'shui4jiao4', '一个': 'yi1ge4', '不是': 'bu4shi4',
                 '东西': 'dong1xi5', '对不起': 'dui4bu5qi3', '便宜': 'pian2yi5',
                 '会计': 'kuai4ji4', '还给': 'huan2gei3', '暖和': 'nuan3huo5'}
        for word, reading in cases.items():
            self.assertEqual(words.get(word), reading, word)


if __name__ == '__main__':
    unittest.main()
