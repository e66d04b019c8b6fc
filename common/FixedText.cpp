/*
 * Converts between UTF-8 and UTF-16 and copies text into fixed-size arrays. Every routine first
 * bounds the source with BoundedLength, then writes only while a character fits in dstCap - 1
 * units, so the terminating NUL always has room. DecodeUtf8 does the UTF-8 decoding for
 * Utf8ToWide. WideToUtf8 pairs surrogates itself. Widen and Narrow size a std::string buffer large
 * enough for any input and then trim it to the returned length.
 */
#include "common/FixedText.h"

#include <cstring>

namespace text {
namespace {

// Decodes one UTF-8 sequence; malformed input decodes to U+FFFD, one byte at a time.
char32_t DecodeUtf8(const unsigned char *s, std::size_t len, std::size_t &used) {
    const unsigned char b = s[0];
    std::size_t need = 0;
    char32_t cp = 0;
    // ASCII bytes decode to themselves in one byte.
    if (b < 0x80) {
        used = 1;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        need = 1;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        need = 2;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        need = 3;
        cp = b & 0x07;
    } else {
        // A stray continuation byte (10xxxxxx) or a lead of 0xF8 or above is invalid as a start.
        used = 1;
        return 0xFFFD;
    }
    // The sequence would run past the input. Only the lead byte is consumed, so the bytes after it
    // are decoded again on their own.
    if (len < need + 1) {
        used = 1;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            // Only the lead is consumed, so the offending byte is read next as a new lead.
            used = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // The whole sequence is consumed before the range check, so an overlong or surrogate encoding
    // becomes a single U+FFFD.
    used = need + 1;
    // Smallest code point each length may encode. For example, C0 80 decodes to 0, which is below
    // 0x80, so it is overlong and rejected.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFD;
    return cp;
}

} // namespace

std::size_t BoundedLength(const char *s, std::size_t cap) {
    // Finds the first NUL within cap. Without one, the whole array counts.
    const void *nul = std::memchr(s, 0, cap);
    return nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - s) : cap;
}

std::size_t BoundedLength(const char16_t *s, std::size_t cap) {
    std::size_t n = 0;
    while (n < cap && s[n] != 0)
        ++n;
    return n;
}

std::size_t Utf8ToWide(const char *src, std::size_t srcCap, char16_t *dst, std::size_t dstCap) {
    // With no room even for the NUL, nothing is written.
    if (dstCap == 0)
        return 0;
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    const std::size_t len = BoundedLength(src, srcCap);
    std::size_t in = 0, out = 0;
    while (in < len) {
        std::size_t used = 0;
        const char32_t cp = DecodeUtf8(s + in, len - in, used);
        const std::size_t units = cp >= 0x10000 ? 2 : 1;
        // Stops rather than writing half a surrogate pair in the last free slot.
        if (out + units > dstCap - 1)
            break;
        if (units == 2) {
            // Example: U+1F600 gives v = 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and
            // the low unit is 0xDC00 + 0x200 = 0xDE00.
            const char32_t v = cp - 0x10000;
            dst[out++] = static_cast<char16_t>(0xD800 + (v >> 10));
            dst[out++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            dst[out++] = static_cast<char16_t>(cp);
        }
        in += used;
    }
    dst[out] = 0;
    return out;
}

std::size_t WideToUtf8(const char16_t *src, std::size_t srcCap, char *dst, std::size_t dstCap) {
    if (dstCap == 0)
        return 0;
    const std::size_t len = BoundedLength(src, srcCap);
    std::size_t in = 0, out = 0;
    while (in < len) {
        char32_t cp = src[in];
        std::size_t used = 1;
        // A high surrogate followed by a low surrogate combines into one code point: D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && in + 1 < len && src[in + 1] >= 0xDC00 &&
            src[in + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[in + 1] - 0xDC00);
            used = 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        unsigned char buf[4];
        std::size_t n;
        if (cp < 0x80) {
            buf[0] = static_cast<unsigned char>(cp);
            n = 1;
        } else if (cp < 0x800) {
            buf[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            buf[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            buf[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            buf[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            buf[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            buf[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            buf[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 4;
        }
        // A character whose bytes would not all fit before the NUL is dropped whole, and
        // conversion ends there.
        if (out + n > dstCap - 1)
            break;
        std::memcpy(dst + out, buf, n);
        out += n;
        in += used;
    }
    dst[out] = 0;
    return out;
}

std::size_t CopyWide(std::u16string_view src, char16_t *dst, std::size_t dstCap) {
    if (dstCap == 0)
        return 0;
    // Copies at most dstCap - 1 units, leaving the last slot for the NUL.
    std::size_t n = src.size() < dstCap - 1 ? src.size() : dstCap - 1;
    // A surrogate pair is never split by the cut.
    if (n > 0 && n < src.size() && src[n - 1] >= 0xD800 && src[n - 1] <= 0xDBFF)
        --n;
    std::memcpy(dst, src.data(), n * sizeof(char16_t));
    dst[n] = 0;
    return n;
}

std::size_t CopyNarrow(std::string_view src, char *dst, std::size_t dstCap) {
    if (dstCap == 0)
        return 0;
    std::size_t n = src.size() < dstCap - 1 ? src.size() : dstCap - 1;
    // A UTF-8 sequence is never split by the cut.
    while (n > 0 && n < src.size() && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
    return n;
}

std::u16string Widen(std::string_view utf8) {
    // UTF-8 never yields more UTF-16 units than it has bytes (four bytes become two units), so
    // size + 1 never truncates. Conversion stops at an embedded NUL.
    std::u16string out(utf8.size() + 1, u'\0');
    out.resize(Utf8ToWide(utf8.data(), utf8.size(), out.data(), out.size()));
    return out;
}

std::string Narrow(std::u16string_view utf16) {
    // Each UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair (two units) needs
    // four, so size * 3 + 1 always suffices.
    std::string out(utf16.size() * 3 + 1, '\0');
    out.resize(WideToUtf8(utf16.data(), utf16.size(), out.data(), out.size()));
    return out;
}

} // namespace text
