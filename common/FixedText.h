#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Texts live in fixed arrays whose widths are part of the record layouts:
// wide (UTF-16) texts for what the window shows, 8-bit texts for what goes to
// and comes from readers and files. Every conversion reads the source up to
// its first NUL or the end of its array, and cuts the result where the
// destination ends (always leaving room for the terminating NUL, never
// splitting a character), so no field is ever written past its end.

namespace text {

std::size_t BoundedLength(const char *s, std::size_t cap);
std::size_t BoundedLength(const char16_t *s, std::size_t cap);

// Returns the number of code units written, NUL excluded.
std::size_t Utf8ToWide(const char *src, std::size_t srcCap, char16_t *dst, std::size_t dstCap);
std::size_t WideToUtf8(const char16_t *src, std::size_t srcCap, char *dst, std::size_t dstCap);

std::size_t CopyWide(std::u16string_view src, char16_t *dst, std::size_t dstCap);
std::size_t CopyNarrow(std::string_view src, char *dst, std::size_t dstCap);

template <std::size_t S, std::size_t D>
std::size_t Utf8ToWide(const char (&src)[S], char16_t (&dst)[D]) {
    return Utf8ToWide(src, S, dst, D);
}
template <std::size_t S, std::size_t D>
std::size_t WideToUtf8(const char16_t (&src)[S], char (&dst)[D]) {
    return WideToUtf8(src, S, dst, D);
}
template <std::size_t D> std::size_t CopyWide(std::u16string_view src, char16_t (&dst)[D]) {
    return CopyWide(src, dst, D);
}
template <std::size_t D> std::size_t CopyNarrow(std::string_view src, char (&dst)[D]) {
    return CopyNarrow(src, dst, D);
}

template <std::size_t N> std::u16string_view View(const char16_t (&s)[N]) {
    return {s, BoundedLength(s, N)};
}
template <std::size_t N> std::string_view View(const char (&s)[N]) {
    return {s, BoundedLength(s, N)};
}

// Convenience for literals and std::string values at the edges (tests, Qt).
std::u16string Widen(std::string_view utf8);
std::string Narrow(std::u16string_view utf16);

} // namespace text
