// The byte lexer of buffer format strings: it cuts a string into tokens and
// knows nothing of layouts or messages; a fault is a token the matcher words.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>

#include "core/format/format_codes.hpp"

namespace merovant::format {

enum class TokenKind : unsigned char {
    End,    // the end of the string, or a NUL byte
    Mode,   // "@", "^", "=" or "<" (taken as "=")
    Count,  // a repeat count for what follows
    Name,   // ":" name ":"
    Pad,    // "x"
    Code,   // a type code, or "Z" and a complex one
    Open,   // "T{"
    Close,  // "}"
    Shape,  // "(" sizes ")"
    Fault,  // a byte or construct outside the grammar
};

enum class Fault : unsigned char {
    None,
    BigEndian,     // ">" or "!"
    OpenName,      // ":" without a closing ":"
    BadComplex,    // "Z" not followed by a complex code
    NoBrace,       // "T" not followed by "{"
    Unknown,       // a byte that starts no token, or a non-digit size
    ShapeEnd,      // a shape without ")"
    ShapeComma,    // a size followed by neither "," nor ")"
};

struct Token {
    TokenKind kind = TokenKind::End;
    // Fault tokens, and a Shape whose sizes cannot be read.
    Fault fault = Fault::None;
    // Mode: '@', '^' or '='. Unknown and ShapeComma: the byte at fault.
    char byte = 0;
    // Count: its value, saturated. Shape: how many sizes it lists.
    std::size_t number = 0;
    const CodeInfo* code = nullptr;
};

class Lexer {
public:
    // Reads fmt[0, len) and never past it; a NUL byte is the end as well.
    Lexer(const char* fmt, std::size_t len) noexcept : p_(fmt), end_(fmt + len) {
        if (len != 0) {
            if (const void* nul = std::memchr(fmt, '\0', len)) end_ = static_cast<const char*>(nul);
        }
    }

    // The next token; after End or a fault, the lexer is not to be read on.
    Token next() noexcept {
        for (;;) {
            if (p_ == end_) return {};
            const char c = *p_;
            switch (c) {
                case ' ':
                case '\r':
                case '\n': ++p_; continue;
                case '@':
                case '^':
                case '=': ++p_; return mode(c);
                case '<':  // the host's own order
                    ++p_;
                    return mode('=');
                case '>':
                case '!': return fault(Fault::BigEndian);
                case ':': {
                    const void* close = std::memchr(p_ + 1, ':', static_cast<std::size_t>(end_ - p_ - 1));
                    if (!close) return fault(Fault::OpenName);
                    p_ = static_cast<const char*>(close) + 1;
                    return simple(TokenKind::Name);
                }
                case 'x': ++p_; return simple(TokenKind::Pad);
                case 'Z': {
                    const CodeInfo* info = p_ + 1 == end_ ? nullptr : find_code(p_[1], true);
                    if (!info) return fault(Fault::BadComplex);
                    p_ += 2;
                    return code(info);
                }
                case 'T':
                    if (p_ + 1 == end_ || p_[1] != '{') return fault(Fault::NoBrace);
                    p_ += 2;
                    return simple(TokenKind::Open);
                case '}': ++p_; return simple(TokenKind::Close);
                case '(': ++p_; return shape();
                default:
                    if (is_digit(c)) {
                        Token t = simple(TokenKind::Count);
                        t.number = read_number();
                        return t;
                    }
                    if (const CodeInfo* info = find_code(c, false)) {
                        ++p_;
                        return code(info);
                    }
                    return fault(Fault::Unknown, c);
            }
        }
    }

private:
    static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
    static bool is_shape_space(char c) noexcept {
        return c == ' ' || c == '\f' || c == '\r' || c == '\n' || c == '\t' || c == '\v';
    }

    static Token simple(TokenKind kind) noexcept {
        Token t;
        t.kind = kind;
        return t;
    }
    static Token mode(char m) noexcept {
        Token t = simple(TokenKind::Mode);
        t.byte = m;
        return t;
    }
    static Token code(const CodeInfo* info) noexcept {
        Token t = simple(TokenKind::Code);
        t.code = info;
        return t;
    }
    static Token fault(Fault why, char byte = 0, TokenKind kind = TokenKind::Fault) noexcept {
        Token t = simple(kind);
        t.fault = why;
        t.byte = byte;
        return t;
    }

    // Digits at p_, saturating instead of overflowing.
    std::size_t read_number() noexcept {
        constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
        std::size_t n = 0;
        while (p_ != end_ && is_digit(*p_)) {
            const auto d = static_cast<std::size_t>(*p_ - '0');
            n = n > (max - d) / 10 ? max : n * 10 + d;
            ++p_;
        }
        return n;
    }

    void skip_shape_space() noexcept {
        while (p_ != end_ && is_shape_space(*p_)) ++p_;
    }

    // After "(": decimal sizes separated by ",", whitespace anywhere between.
    Token shape() noexcept {
        std::size_t sizes = 0;
        for (;;) {
            skip_shape_space();
            if (p_ == end_) return fault(Fault::ShapeEnd, 0, TokenKind::Shape);
            if (*p_ == ')') break;
            if (!is_digit(*p_)) return fault(Fault::Unknown, *p_, TokenKind::Shape);
            read_number();
            ++sizes;
            skip_shape_space();
            if (p_ == end_) return fault(Fault::ShapeEnd, 0, TokenKind::Shape);
            if (*p_ == ',') {
                ++p_;
            } else if (*p_ != ')') {
                return fault(Fault::ShapeComma, *p_, TokenKind::Shape);
            }
        }
        ++p_;  // ')'
        Token t = simple(TokenKind::Shape);
        t.number = sizes;
        return t;
    }

    const char* p_;
    const char* end_;
};

}  // namespace merovant::format
