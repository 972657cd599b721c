#pragma once
// Unicode text as sequences of code points: decoding and encoding UTF-8, and the compatibility
// decomposition (NFKD). Everything works on explicit lengths, so U+0000 inside a text is an
// ordinary character and never ends it.
#include <string>
#include <string_view>

namespace kestrune::unicode {

// The code points of `bytes`; every maximal ill-formed subpart becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

// The UTF-8 encoding of `text`. Surrogates and values above U+10FFFF become U+FFFD.
std::string encode_utf8(std::u32string_view text);

// The compatibility decomposition (NFKD) of `bytes`, with canonical ordering of combining marks.
// Ill-formed UTF-8 is first replaced as decode_utf8 does.
std::u32string nfkd(std::string_view bytes);

}  // namespace kestrune::unicode
