#include <gtest/gtest.h>

#include "scan_harness.h"

using scantest::ScanText;
using testhost::Gb;

TEST(Smoke, Basic) {
  std::cout << ScanText("end. Next") << "\n";
  std::cout << ScanText(Gb("中文。你好")) << "\n";
  std::cout << ScanText("(a@b.c). x ftp://a.b/c. y") << "\n";
  std::cout << ScanText("\x1BR5 abc\x1B\\rate = 5\\x") << "\n";
}
