// UTF-8 <-> GB2312 by a table taken from the build machine's iconv: the
// test host's converters where the platform has no iconv (Windows), equal
// to iconv's character for character.
#ifndef ZHG_HOST_GB2312_CODEC_H
#define ZHG_HOST_GB2312_CODEC_H

#include <string>

namespace testhost {

// GB2312 of utf8; false when utf8 is not well-formed UTF-8 or holds a
// character outside GB2312 (gb is then unspecified).
bool GbByTable(const std::string& utf8, std::string* gb);
// UTF-8 of gb; false when gb holds a byte sequence that is no GB2312
// character (utf8 is then unspecified).
bool Utf8ByTable(const std::string& gb, std::string* utf8);

}  // namespace testhost

#endif  // ZHG_HOST_GB2312_CODEC_H
