// Unicode-aware text helpers shared by the settings readers.
#pragma once

#include <string>
#include <string_view>

namespace quillory::settings {

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view text);

// `text` without Unicode white space (the White_Space property) at either end. Trimming stops
// at the first ill-formed byte sequence.
std::string_view trim_space(std::string_view text);

// Full Unicode lower-casing (root locale), e.g. KELVIN SIGN -> "k".
std::string lower_case(std::string_view text);

}  // namespace quillory::settings
