// The module's three notices (description, copyright, licence), kept
// XOR-scrambled in writable storage. Every CreateLexicon toggles them between
// their stored and their plain form; nothing in the module reads them.
#ifndef ZHG_LEXICON_MODULE_NOTICES_H
#define ZHG_LEXICON_MODULE_NOTICES_H

#include <cstdint>

namespace zhg {

extern uint8_t gDescriptionNotice[149];
extern uint8_t gCopyrightNotice[148];
extern uint8_t gLicenceNotice[147];

}  // namespace zhg

#endif  // ZHG_LEXICON_MODULE_NOTICES_H
