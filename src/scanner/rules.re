// The scanner's automaton: start conditions and patterns, numbered as the
// rule actions in scanner.cc. Within a condition the rules stand in
// ascending number, so that on equal length the lower number wins; the
// longest match wins otherwise. re2c turns this file into
// scanner_automaton.inc (MatchRule) and scanner_conditions.h (the condition
// enum); both live in the build tree only.
//
// MatchRule matches from s->cur in the condition s->condition and returns
// the number of the winning rule with s->tok..s->cur spanning the match,
// kRuleEndOfInput when the input has ended at a match start, or kNeedInput
// when the data ran out: the caller then refills (or declares that nothing
// more comes) and calls again, and the match resumes where it stopped.
// Spaces, words, Chinese runs and sentence ends of running text mostly
// need no return: their actions run here (Quick... in scanner.cc) and the
// next match starts at once in the condition the action leaves. A match in
// ScText, ScLineText or ScAfterSentence goes to the hand-written loops of
// scanner.cc first (Shortcut), which take the common running text and the
// blanks after a sentence end where the bytes in the buffer decide the
// match; the automaton matches from where they stop. A Chinese run or a
// word that runs up to the end of the data makes them ask for input
// (kNeedInput) before the automaton would walk it only to ask the same.
//
// A NUL byte inside the data is matched as 0x01 would be: every class that
// holds 0x01 holds 0x00 too. The sentinel NUL after the data is told apart
// by the limit check.

// The automaton works on local copies of the buffer pointers, which stay in
// registers; they go back to the scanner when a match ends or waits.
static int32_t Matched(Scanner* s, uint8_t* cur, int32_t rule) {
  s->cur = cur;
  return rule;
}

// With tried, the caller ran the hand-written loops from s->cur already and
// they left the match to the automaton.
static int32_t MatchRule(Scanner* s, bool tried) {
  uint8_t* cur = s->cur;
  uint8_t* mar = s->mar;
  const uint8_t* const lim = s->lim;
  uint32_t yyaccept = s->accept;
  uint8_t yych;
  if (s->lexState < 0 && !tried) {
  runningText:
    // A new match: in running text and after a sentence end the
    // hand-written loops of scanner.cc come first.
    s->tok = cur;
    if (ShortcutApplies(s)) {
      int32_t rule = Shortcut(s);
      if (rule != 0) return rule;
      cur = s->cur;
    }
  }
  /*!re2c
    re2c:api:style = free-form;
    re2c:define:YYCTYPE = uint8_t;
    re2c:define:YYCURSOR = cur;
    re2c:define:YYMARKER = mar;
    re2c:define:YYLIMIT = lim;
    re2c:define:YYGETSTATE = s->lexState;
    re2c:define:YYSETSTATE = "s->lexState = @@;";
    re2c:define:YYFILL = "s->cur = cur; s->mar = mar; s->accept = yyaccept; return kNeedInput;";
    re2c:define:YYGETCONDITION = s->condition;
    re2c:define:YYSETCONDITION = "s->condition = @@;";
    re2c:variable:yych = yych;
    re2c:variable:yyaccept = yyaccept;
    re2c:condenumprefix = "";
    re2c:eof = 0;

    D = [0-9];
    HSpace = [\x20\x09\x0D] | "\xA1\xA1";
    LineBreak = "\n" | "\r\n";
    ParagraphBreak = HSpace* "\n" (HSpace* "\n")+;
    SentenceEnd = [.!?];
    OpenWrap = [\x22\x27\x28\x29\x2D\x3C\x3E\x5B\x5D\x60\x7B\x7D];
    CloseWrap = OpenWrap | ",";
    AddrChar = [a-zA-Z0-9!$%&'*+\-/=^_`{|}~];
    DotAtom = AddrChar+ ("." AddrChar+)*;
    EmailCore = DotAtom "@" DotAtom;
    Scheme = "ftp" | "http" | "gopher" | "telnet" | "file";
    UrlSegment = [\x21-\x2E\x30-\x7E]+;
    UrlCore = Scheme "://" UrlSegment ("/" UrlSegment)* "/"?;
    FullwidthLetter = "\xA3" [\xC1-\xDA\xE1-\xFA];
    GbSentenceEnd = "\xA1" [\xA3\xA4\xAD] | "\xA3" [\xA1\xAE\xBF];
    GbSymbol = "\xA1" [\xA2\xA5-\xAC\xAE-\xFE]
             | "\xA2" [\xB1-\xE2\xE5-\xEE\xF1-\xFC]
             | "\xA3" [\xA2-\xAD\xAF-\xBE\xC0\xDB-\xE0\xFB-\xFE];
    WordChar = [\x21-\x7E] | FullwidthLetter | GbSymbol;
    WordCharNoEnd = [\x22-\x2D\x2F-\x3E\x40-\x7E] | FullwidthLetter | GbSymbol;
    Numeral = "\xA3" [\xB0-\xB9] | "\xD2\xBB" | "\xB6\xFE" | "\xC8\xFD" | "\xCB\xC4"
            | "\xCE\xE5" | "\xC1\xF9" | "\xC6\xDF" | "\xB0\xCB" | "\xBE\xC5"
            | "\xCA\xAE" | "\xC1\xE3";
    NumeralDot = "\xA1\xA4" | "\xA3\xAE";
    Bopomofo = "\xA8" [\xC5-\xEE];
    ToneMark = "\xA1" [\xA6\xE3] | "\xA3" [\xAD\xAF\xDC];
    GbText = GbSymbol | [\xB0-\xF7] [\xA1-\xFE];
    BadPair = [\x80-\xA0\xA4-\xA7\xA9-\xAF\xF8-\xFF] [\x00-\x09\x0B-\xFF]
            | [\xA1\xA3\xB0-\xF7] [\x00-\x09\x0B-\xA0\xFF]
            | "\xA2" [\x00-\x09\x0B-\xB0\xE3\xE4\xEF\xF0\xFD-\xFF]
            | "\xA8" [\x00-\x09\x0B-\xC4\xEF-\xFF];
    StrayByte = [\x00-\x08\x0B\x0C\x0E-\x1A\x1C-\x1F\x7F-\xFF];
    WesternControl = [\x00-\x08\x0B\x0C\x0E-\x1A\x1C-\x1F\x7F-\x81\x8D-\x90\x9D-\xA1\xBF];
    WesternChar = [\x22-\x2D\x2F-\x3E\x40-\x7E\x82-\x8C\x91-\x9C\xA2-\xBE\xC0-\xFF];
    OtherByte = [^\x09\x0A\x0D\x20\x1B];
    PrnTag = "\x1B\\" 'prn' "=" [^\\]+ "\\";
    W = ([\x20\x09\x0D\x0A] | "\xA1\xA1")*;
    Name = [a-zA-Z] [a-zA-Z0-9$_]*;

    // The end of input, one rule per condition in condition order (the
    // order of first appearance numbers the condition enum).
    <ScText> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScWestern> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScLineText> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScLineWestern> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScAfterSentence> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScAfterWesternEnd> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScAfterWesternSpace> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScEscape> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScTag> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScTagEnd> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScVerbatimPlus> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScVerbatimTilde> $ { return Matched(s, cur, kRuleEndOfInput); }
    <ScVerbatimBlock> $ { return Matched(s, cur, kRuleEndOfInput); }

    // Escape openers of the text conditions.
    <ScText, ScWestern, ScLineText, ScLineWestern> "\x1B" { return Matched(s, cur, 1); }
    <ScText, ScWestern, ScLineText, ScLineWestern> "\x1B\\" { return Matched(s, cur, 2); }
    <ScText, ScWestern, ScLineText, ScLineWestern> PrnTag { return Matched(s, cur, 3); }

    // Sentence ends and paragraph breaks of ScText.
    <ScText> OpenWrap* EmailCore CloseWrap* SentenceEnd+ { return Matched(s, cur, 4); }
    <ScText> OpenWrap* UrlCore SentenceEnd+ { return Matched(s, cur, 5); }
    <ScText> GbSentenceEnd+ {
      if (QuickSentenceEnd(s, cur, 6)) goto runningText;
      return Matched(s, cur, 6);
    }
    <ScText> WordChar* WordCharNoEnd SentenceEnd+ { return Matched(s, cur, 7); }
    <ScText> SentenceEnd+ {
      if (QuickSentenceEnd(s, cur, 8)) goto runningText;
      return Matched(s, cur, 8);
    }
    <ScText> ParagraphBreak { return Matched(s, cur, 9); }

    <ScWestern> SentenceEnd { return Matched(s, cur, 10); }

    // Escape letter sequences.
    <ScEscape> [eE] { return Matched(s, cur, 11); }
    <ScEscape> [cC] { return Matched(s, cur, 12); }
    <ScEscape> "[" 'te' "]" { return Matched(s, cur, 13); }
    <ScEscape> "/" [+~] { return Matched(s, cur, 14); }
    <ScEscape> "/" { return Matched(s, cur, 15); }
    <ScEscape> "\"" { return Matched(s, cur, 16); }
    <ScEscape> "@" [@AJNRVajnrv] { return Matched(s, cur, 17); }
    <ScEscape> 'm' D+ { return Matched(s, cur, 18); }
    <ScEscape> 'r' D+ { return Matched(s, cur, 19); }
    <ScEscape> 'i' D+ { return Matched(s, cur, 20); }
    <ScEscape> 'v' D+ { return Matched(s, cur, 21); }
    <ScEscape> 's' D+ { return Matched(s, cur, 22); }
    <ScEscape> 's' [fFmM] D+ { return Matched(s, cur, 23); }
    <ScEscape> 'w' D+ { return Matched(s, cur, 24); }
    <ScEscape> 'f' { return Matched(s, cur, 25); }
    <ScEscape> 'p' D+ { return Matched(s, cur, 26); }
    <ScEscape> 'b' D+ { return Matched(s, cur, 27); }
    <ScEscape> 't' D+ { return Matched(s, cur, 28); }
    <ScEscape> 't' [a-f] { return Matched(s, cur, 29); }
    <ScEscape> 't' [A-F] { return Matched(s, cur, 30); }
    <ScEscape> 'a' [fFpP] { return Matched(s, cur, 31); }
    <ScEscape> 'n' D+ { return Matched(s, cur, 32); }
    <ScEscape> 'h' D+ { return Matched(s, cur, 33); }
    <ScEscape> "%" Name { return Matched(s, cur, 34); }
    <ScEscape> "\r\n" | [^] { return Matched(s, cur, 35); }

    // Backslash tags.
    <ScTag> W "\"" { return Matched(s, cur, 36); }
    <ScTag> W 'pos' W "=" W [@AJNRVajnrv] { return Matched(s, cur, 37); }
    <ScTag> W 'rate' W "=" W D+ { return Matched(s, cur, 38); }
    <ScTag> W 'pit' W "=" W D+ { return Matched(s, cur, 39); }
    <ScTag> W 'vol' W "=" W D+ { return Matched(s, cur, 40); }
    <ScTag> W 's' W "=" W D+ { return Matched(s, cur, 41); }
    <ScTag> W 'spk' W "=" W [fFmM] D+ { return Matched(s, cur, 42); }
    <ScTag> W 'wait' W "=" W D+ { return Matched(s, cur, 43); }
    <ScTag> W 'rst' { return Matched(s, cur, 44); }
    <ScTag> W 'beep' W "=" W D+ { return Matched(s, cur, 45); }
    <ScTag> W 'tone' W "=" W D+ { return Matched(s, cur, 46); }
    <ScTag> W 'tone' W "=" W [a-f] { return Matched(s, cur, 47); }
    <ScTag> W 'tone' W "=" W [A-F] { return Matched(s, cur, 48); }
    <ScTag> W 'art' W "=" W [fFpP] { return Matched(s, cur, 49); }
    <ScTag> W 'mrk' W "=" W D+ { return Matched(s, cur, 50); }
    <ScTag> W 'pau' W "=" W D+ { return Matched(s, cur, 51); }
    <ScTag> W 'pp' W "=" W Name { return Matched(s, cur, 52); }
    <ScTag> W 'spell' W "=" W 'on' { return Matched(s, cur, 53); }
    <ScTag> W 'spell' W "=" W 'off' { return Matched(s, cur, 54); }
    <ScTag> W 'pron' W "=" W 'addr' { return Matched(s, cur, 55); }
    <ScTag> W 'pron' W "=" W 'std' { return Matched(s, cur, 56); }
    <ScTag> W 'chr' W "=" W 'calm' { return Matched(s, cur, 57); }
    <ScTag> W 'chr' W "=" W 'computer' { return Matched(s, cur, 58); }
    <ScTag> W 'chr' W "=" W 'excited' { return Matched(s, cur, 59); }
    <ScTag> W 'chr' W "=" W 'loud' { return Matched(s, cur, 60); }
    <ScTag> W 'chr' W "=" W 'monotone' { return Matched(s, cur, 61); }
    <ScTag> W 'chr' W "=" W 'noprosody' { return Matched(s, cur, 62); }
    <ScTag> W 'chr' W "=" W 'normal' { return Matched(s, cur, 63); }
    <ScTag> W 'chr' W "=" W 'singing' { return Matched(s, cur, 64); }
    <ScTag> W 'chr' W "=" W 'whisper' { return Matched(s, cur, 65); }
    <ScTag> W "\\" { return Matched(s, cur, 66); }
    <ScTag> [^\n"\\] { return Matched(s, cur, 67); }

    <ScTagEnd> "\\" { return Matched(s, cur, 68); }
    <ScTagEnd> [^\\]+ { return Matched(s, cur, 69); }

    // After a sentence end in a Western region.
    <ScAfterWesternEnd> [\x20\x09\x0D]+ { return Matched(s, cur, 70); }
    <ScAfterWesternEnd> LineBreak+ { return Matched(s, cur, 71); }
    <ScAfterWesternEnd> "\x1B" { return Matched(s, cur, 72); }
    <ScAfterWesternEnd> "\x1B\\" { return Matched(s, cur, 73); }
    <ScAfterWesternEnd> PrnTag { return Matched(s, cur, 74); }
    <ScAfterWesternEnd> OtherByte { return Matched(s, cur, 75); }
    <ScAfterWesternSpace> [\x20\x09\x0D]+ { return Matched(s, cur, 76); }
    <ScAfterWesternSpace> LineBreak+ { return Matched(s, cur, 77); }
    <ScAfterWesternSpace> "\x1B" { return Matched(s, cur, 78); }
    <ScAfterWesternSpace> "\x1B\\" { return Matched(s, cur, 79); }
    <ScAfterWesternSpace> PrnTag { return Matched(s, cur, 80); }
    <ScAfterWesternSpace> OtherByte { return Matched(s, cur, 81); }

    // After a sentence end in ScText.
    <ScAfterSentence> ParagraphBreak { return Matched(s, cur, 82); }
    <ScAfterSentence> HSpace+ | "\r"? "\n" {
      if (QuickSpace(s, cur)) goto yyc_ScAfterSentence;
      return Matched(s, cur, 83);
    }
    <ScAfterSentence> "\x1B" { return Matched(s, cur, 84); }
    <ScAfterSentence> "\x1B\\" { return Matched(s, cur, 85); }
    <ScAfterSentence> PrnTag { return Matched(s, cur, 86); }
    <ScAfterSentence> OtherByte { return Matched(s, cur, 87); }

    // Western regions.
    <ScWestern> "\r"? "\n" { return Matched(s, cur, 88); }
    <ScLineWestern> "\r"? "\n" { return Matched(s, cur, 89); }
    <ScWestern, ScLineWestern> WesternChar+ { return Matched(s, cur, 90); }
    <ScWestern, ScLineWestern> [\x09\x0D\x20] { return Matched(s, cur, 91); }
    <ScLineWestern> SentenceEnd | "\xA1" [\xA3\xA4\xAD] | "\xA3" [\xA1\xBF] { return Matched(s, cur, 92); }
    <ScWestern, ScLineWestern> WesternControl { return Matched(s, cur, 93); }

    // Verbatim blocks and regions. A run of bytes without an escape byte
    // is copied in one match; copied one to one, it gives what copying it
    // byte by byte would.
    <ScVerbatimBlock> "\x1B[\\" 'te' "]" { return Matched(s, cur, 94); }
    <ScVerbatimBlock> [^\x1B]+ | "\x1B" { return Matched(s, cur, 95); }
    <ScVerbatimPlus> "\x1B/+" { return Matched(s, cur, 96); }
    <ScVerbatimPlus> [^\x1B]+ | "\x1B" { return Matched(s, cur, 97); }
    <ScVerbatimTilde> "\x1B/~" { return Matched(s, cur, 98); }
    <ScVerbatimTilde> [^\x1B]+ | "\x1B" { return Matched(s, cur, 99); }

    // Running text of ScText and ScLineText.
    <ScText> GbText+ ((" " | LineBreak) GbText+)* {
      if (QuickChinese(s, cur)) goto runningText;
      return Matched(s, cur, 100);
    }
    <ScText, ScLineText> Numeral* (NumeralDot Numeral+)+ { return Matched(s, cur, 101); }
    <ScLineText> GbText+ (" " GbText+)* {
      if (QuickChinese(s, cur)) goto runningText;
      return Matched(s, cur, 102);
    }
    <ScText, ScLineText> (ToneMark | Bopomofo)* Bopomofo (ToneMark | Bopomofo)* { return Matched(s, cur, 103); }
    <ScText, ScLineText> OpenWrap* EmailCore CloseWrap* { return Matched(s, cur, 104); }
    <ScText, ScLineText> OpenWrap* UrlCore { return Matched(s, cur, 105); }
    <ScText> WordCharNoEnd (WordChar* WordCharNoEnd)? {
      if (QuickWord(s, cur)) goto runningText;
      return Matched(s, cur, 106);
    }
    <ScLineText> WordCharNoEnd (WordChar* WordCharNoEnd)? {
      if (QuickWord(s, cur)) goto runningText;
      return Matched(s, cur, 106);
    }
    <ScText> HSpace+ | "\r"? "\n" {
      if (QuickSpace(s, cur)) goto runningText;
      return Matched(s, cur, 107);
    }
    <ScLineText> HSpace+ {
      if (QuickSpace(s, cur)) goto runningText;
      return Matched(s, cur, 108);
    }
    <ScLineText> LineBreak+ { return Matched(s, cur, 109); }
    <ScLineText> GbSentenceEnd+ { return Matched(s, cur, 110); }
    <ScLineText> SentenceEnd+ { return Matched(s, cur, 111); }
    <ScText, ScLineText> BadPair { return Matched(s, cur, 112); }
    <ScText, ScLineText> StrayByte { return Matched(s, cur, 113); }

    // The catch-all: in ScTag a line feed that no tag follows. A run of them
    // is one match, since each of them would be echoed in turn anyway.
    <ScTag> "\n"+ { return Matched(s, cur, 114); }
    <*> * { return Matched(s, cur, 114); }
  */
}
