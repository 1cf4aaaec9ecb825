// Making arbitrary bytes (file names, above all) into text that a JSON reply can carry.
#ifndef QUORVEL_LIB_SRC_UTF8_H_
#define QUORVEL_LIB_SRC_UTF8_H_

#include <string>
#include <string_view>

namespace quorvel::internal {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode recommendation, which is what browsers do as well).
std::string valid_utf8_lossy(std::string_view bytes);

}  // namespace quorvel::internal

#endif  // QUORVEL_LIB_SRC_UTF8_H_
