// UTF-8 validation.
#pragma once

#include <cstddef>
#include <string_view>

namespace kt {

// True if `bytes` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing past U+10FFFF, no truncated sequence.
bool isValidUtf8(std::string_view bytes);

}  // namespace kt
