// The format string is read once, left to right, with an explicit stack of
// open structs (no recursion, so nesting depth cannot exhaust the C stack).
// The wanted layout is a single scalar at offset 0, so the reader only has to
// know whether that item has been seen ("complete") and, until then, the
// offset the next item would start at.
//
// A struct repeated N times is read once. If its body holds an item, the
// second repetition would start with that same item after the layout is
// complete, so that item is reported at the closing "}". If its body holds
// no item, it only moves the offset; that movement depends on the offset
// modulo 16 alone (all alignments divide 16), so it is kept as a table of 16
// advances and raised to the N-th power by squaring. The mode is global, so a
// body that sets it starts its later passes in the mode it left: each frame
// keeps one table per mode it could have been entered in. A repeat count
// applies within its own struct body; one left dangling before "}" is dropped.
// Once the wanted item is matched no offset matters any more (every further
// item is refused as it stands), so the bookkeeping stops there.
#include "format_check.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace merovant {

const char* elem_name(ElemKind kind) noexcept {
    switch (kind) {
        case ElemKind::Double: return "double";
        case ElemKind::Int32: return "int32_t";
        case ElemKind::Int64: return "int64_t";
    }
    return "";
}

std::size_t elem_size(ElemKind kind) noexcept {
    return kind == ElemKind::Int32 ? 4 : 8;
}

namespace {

enum class Group : char { Char, Signed, Unsigned, Real, Complex, Object };

struct CodeInfo {
    Group group;
    std::size_t native;    // size in "@" and "^" modes
    std::size_t standard;  // size in "=" mode; 0: none defined
    std::size_t align;     // natural alignment, used in "@" mode
    const char* desc;      // how messages describe an item of this code
};

// Sizes and alignments of the 64-bit Linux target (a long follows the
// platform). Returns false for a byte
// that is not a type code (the caller has already handled "Z").
bool code_info(char c, bool complex, CodeInfo* out) {
    if (complex) {
        switch (c) {
            case 'f': *out = {Group::Complex, 8, 8, 4, "'complex float'"}; return true;
            case 'd': *out = {Group::Complex, 16, 16, 8, "'complex double'"}; return true;
            case 'g': *out = {Group::Complex, 32, 0, 16, "'complex long double'"}; return true;
            default: return false;
        }
    }
    switch (c) {
        case '?': *out = {Group::Unsigned, 1, 1, 1, "'bool'"}; return true;
        case 'c': *out = {Group::Char, 1, 1, 1, "'char'"}; return true;
        case 'b': *out = {Group::Signed, 1, 1, 1, "'signed char'"}; return true;
        case 'B': *out = {Group::Unsigned, 1, 1, 1, "'unsigned char'"}; return true;
        case 'h': *out = {Group::Signed, 2, 2, 2, "'short'"}; return true;
        case 'H': *out = {Group::Unsigned, 2, 2, 2, "'unsigned short'"}; return true;
        case 'i': *out = {Group::Signed, 4, 4, 4, "'int'"}; return true;
        case 'I': *out = {Group::Unsigned, 4, 4, 4, "'unsigned int'"}; return true;
        // A C long is 8 bytes on 64-bit Linux and macOS but 4 on Windows,
        // where NumPy's int32 arrays export "l".
        case 'l': *out = {Group::Signed, sizeof(long), 4, alignof(long), "'long'"}; return true;
        case 'L': *out = {Group::Unsigned, sizeof(long), 4, alignof(long), "'unsigned long'"}; return true;
        case 'q': *out = {Group::Signed, 8, 8, 8, "'long long'"}; return true;
        case 'Q': *out = {Group::Unsigned, 8, 8, 8, "'unsigned long long'"}; return true;
        case 'f': *out = {Group::Real, 4, 4, 4, "'float'"}; return true;
        case 'd': *out = {Group::Real, 8, 8, 8, "'double'"}; return true;
        case 'g': *out = {Group::Real, 16, 0, 16, "'long double'"}; return true;
        case 's':
        case 'p': *out = {Group::Signed, 1, 1, 1, "a string"}; return true;
        case 'O': *out = {Group::Object, 8, 8, 8, "Python object"}; return true;
        default: return false;
    }
}

Group elem_group(ElemKind kind) {
    return kind == ElemKind::Double ? Group::Real : Group::Signed;
}

// Offsets saturate here: far beyond any real buffer, a multiple of 16 so
// that rounding up to an alignment never leaves it, and printable as %zd.
constexpr std::size_t kMaxOffset =
    static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) & ~std::size_t{15};

std::size_t sat_add(std::size_t a, std::size_t b) {
    return (a >= kMaxOffset || b >= kMaxOffset - a) ? kMaxOffset : a + b;
}

std::size_t align_up(std::size_t offset, std::size_t align) {
    std::size_t rem = offset % align;
    return rem ? sat_add(offset, align - rem) : offset;
}

// An offset movement f(o) = o + advance[o % 16].
struct Shift {
    std::array<std::size_t, 16> advance{};

    std::size_t apply(std::size_t offset) const { return sat_add(offset, advance[offset % 16]); }

    // This movement followed by `next`.
    Shift then(const Shift& next) const {
        Shift out;
        for (std::size_t r = 0; r < 16; ++r) {
            std::size_t moved = sat_add(r, advance[r]);
            out.advance[r] = sat_add(advance[r], next.advance[moved % 16]);
        }
        return out;
    }

    Shift power(std::size_t n) const {
        Shift result;
        Shift base = *this;
        while (n) {
            if (n & 1) result = result.then(base);
            n >>= 1;
            if (n) base = base.then(base);
        }
        return result;
    }

    static Shift pad(std::size_t n) {
        Shift s;
        s.advance.fill(n >= kMaxOffset ? kMaxOffset : n);
        return s;
    }

    static Shift align(std::size_t a) {
        Shift s;
        for (std::size_t r = 0; r < 16; ++r) s.advance[r] = (a - r % a) % a;
        return s;
    }
};

constexpr char kModes[3] = {'@', '^', '='};

std::size_t mode_index(char mode) { return mode == '@' ? 0 : mode == '^' ? 1 : 2; }

struct Frame {
    std::size_t repeat = 1;
    bool inert = false;               // repeated zero times: read, never applied
    char entry_mode = '@';            // the mode in force at "T{"
    bool outer_mode_set = false;      // the enclosing body had set the mode by then
    bool mode_set = false;            // this body has set the mode so far
    // Per mode the body may be entered in: its movement so far and the
    // alignment of its first "@" member (0: none yet).
    std::array<Shift, 3> body{};
    std::array<std::size_t, 3> first_align{};
    const char* first_item = nullptr;  // description of the first item in the body

    char mode_in(std::size_t entry, char current) const { return mode_set ? current : kModes[entry]; }
    std::size_t exit_index(std::size_t entry, char current) const {
        return mode_set ? mode_index(current) : entry;
    }
};

bool is_shape_space(char c) {
    return c == ' ' || c == '\f' || c == '\r' || c == '\n' || c == '\t' || c == '\v';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Checker {
public:
    Checker(const char* fmt, std::size_t len, ElemKind kind, std::string* message)
        : p_(fmt), end_(fmt + len), kind_(kind), message_(message) {
        // A NUL byte ends the string as well.
        if (len != 0) {
            if (const void* nul = std::memchr(fmt, '\0', len)) end_ = static_cast<const char*>(nul);
        }
        frames_.emplace_back();
    }

    bool run();

private:
    bool fail(std::string text) {
        if (message_) *message_ = std::move(text);
        return false;
    }
    bool fail_expected(const char* got) {
        std::string text = "Buffer dtype mismatch, expected ";
        if (complete_) {
            text += "end";
        } else {
            text += '\'';
            text += elem_name(kind_);
            text += '\'';
        }
        text += " but got ";
        text += got;
        return fail(std::move(text));
    }
    bool fail_char(const char* before, char c, const char* after) {
        std::string text = before;
        text += c;
        text += after;
        return fail(std::move(text));
    }

    std::size_t take_count() { return std::exchange(count_, 1); }
    std::size_t read_number();
    // Offsets are tracked only while they can still matter.
    bool tracking() const { return !complete_ && !frames_.back().inert; }
    void pad(std::size_t n);
    void align_zero_count(std::size_t a);
    void set_mode(char mode);

    bool item(char code, bool complex);
    bool open_struct();
    bool close_struct();
    bool shape();

    const char* p_;
    const char* end_;
    ElemKind kind_;
    std::string* message_;
    std::vector<Frame> frames_;
    char mode_ = '@';
    std::size_t count_ = 1;   // pending repeat count
    std::size_t offset_ = 0;  // where the next item starts
    bool complete_ = false;   // the one wanted item has been matched
};

// Digits at p_, saturating instead of overflowing.
std::size_t Checker::read_number() {
    std::size_t n = 0;
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    while (p_ != end_ && is_digit(*p_)) {
        std::size_t d = static_cast<std::size_t>(*p_ - '0');
        n = n > (max - d) / 10 ? max : n * 10 + d;
        ++p_;
    }
    return n;
}

void Checker::pad(std::size_t n) {
    if (!tracking()) return;
    Shift s = Shift::pad(n);
    offset_ = s.apply(offset_);
    for (Shift& b : frames_.back().body) b = b.then(s);
}

// A zero count still aligns in "@" mode, as in the struct module.
void Checker::align_zero_count(std::size_t a) {
    if (!tracking()) return;
    if (mode_ == '@') offset_ = Shift::align(a).apply(offset_);
    Frame& f = frames_.back();
    for (std::size_t e = 0; e < 3; ++e) {
        if (f.mode_in(e, mode_) != '@') continue;
        f.body[e] = f.body[e].then(Shift::align(a));
        if (f.first_align[e] == 0) f.first_align[e] = a;
    }
}

void Checker::set_mode(char mode) {
    if (frames_.back().inert) return;
    mode_ = mode;
    frames_.back().mode_set = true;
}

bool Checker::item(char code, bool complex) {
    CodeInfo info;
    code_info(code, complex, &info);
    std::size_t n = take_count();
    if (frames_.back().inert) return true;
    if (n == 0) {
        align_zero_count(info.align);
        return true;
    }
    if (complete_) return fail_expected(info.desc);
    std::size_t size = mode_ == '=' ? info.standard : info.native;
    if (size == 0)
        return fail("Python does not define a standard format string size for long double ('g')..");
    std::size_t at = mode_ == '@' ? align_up(offset_, info.align) : offset_;
    Group want = elem_group(kind_);
    bool same = size == elem_size(kind_) &&
                (info.group == want || info.group == Group::Char || want == Group::Char);
    if (!same) return fail_expected(info.desc);
    if (at != 0) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "Buffer dtype mismatch; next field is at offset %td but %td expected",
                      static_cast<std::ptrdiff_t>(at), std::ptrdiff_t{0});
        return fail(text);
    }
    complete_ = true;
    Frame& f = frames_.back();
    if (!f.first_item) f.first_item = info.desc;
    if (n > 1) return fail_expected(info.desc);
    return true;
}

bool Checker::open_struct() {
    ++p_;  // 'T'
    if (p_ == end_ || *p_ != '{') return fail("Buffer acquisition: Expected '{' after 'T'");
    ++p_;
    const Frame& outer = frames_.back();
    Frame f;
    f.repeat = take_count();
    f.inert = outer.inert || f.repeat == 0;
    f.entry_mode = mode_;
    f.outer_mode_set = outer.mode_set;
    frames_.push_back(f);
    return true;
}

bool Checker::close_struct() {
    if (frames_.size() == 1)
        return fail_char("Does not understand character buffer dtype format string ('", '}', "')");
    ++p_;
    count_ = 1;
    Frame done = frames_.back();
    frames_.pop_back();
    if (done.inert) return true;
    Frame& outer = frames_.back();
    outer.mode_set = outer.mode_set || done.mode_set;
    if (!outer.first_item) outer.first_item = done.first_item;
    if (done.repeat > 1 && done.first_item) {
        // The second pass would open with the body's first item, after the
        // layout is already complete.
        return fail_expected(done.first_item);
    }
    if (complete_) return true;
    // Close one pass in every entry mode, then repeat: the passes after the
    // first start in the mode the first one left.
    std::array<Shift, 3> whole;
    for (std::size_t e = 0; e < 3; ++e) {
        if (done.first_align[e]) done.body[e] = done.body[e].then(Shift::align(done.first_align[e]));
    }
    for (std::size_t e = 0; e < 3; ++e) {
        const Shift& later = done.body[done.exit_index(e, mode_)];
        whole[e] = done.body[e].then(later.power(done.repeat - 1));
    }
    std::size_t actual = mode_index(done.entry_mode);
    if (std::size_t a = done.first_align[actual]) offset_ = Shift::align(a).apply(offset_);
    offset_ = done.body[done.exit_index(actual, mode_)].power(done.repeat - 1).apply(offset_);
    for (std::size_t e = 0; e < 3; ++e) {
        std::size_t entry = done.outer_mode_set ? actual : e;
        outer.body[e] = outer.body[e].then(whole[entry]);
        // The first "@" member may only come in a later pass, if the first
        // pass was entered in another mode.
        std::size_t first = done.first_align[entry];
        if (first == 0 && done.repeat > 1) first = done.first_align[done.exit_index(entry, mode_)];
        if (outer.first_align[e] == 0) outer.first_align[e] = first;
    }
    return true;
}

// "(" sizes ")": the three element types are scalars, so any size is refused.
bool Checker::shape() {
    if (take_count() != 1) return fail("Cannot handle repeated arrays in format string");
    ++p_;  // '('
    std::size_t sizes = 0;
    for (;;) {
        while (p_ != end_ && is_shape_space(*p_)) ++p_;
        if (p_ == end_) return fail("Unexpected end of format string, expected ')'");
        if (*p_ == ')') break;
        if (!is_digit(*p_))
            return fail_char("Does not understand character buffer dtype format string ('", *p_, "')");
        read_number();
        ++sizes;
        while (p_ != end_ && is_shape_space(*p_)) ++p_;
        if (p_ == end_) return fail("Unexpected end of format string, expected ')'");
        if (*p_ == ',') {
            ++p_;
        } else if (*p_ != ')') {
            return fail_char("Expected a comma in format string, got '", *p_, "'");
        }
    }
    ++p_;  // ')'
    if (sizes != 0) return fail("Expected 0 dimension(s), got " + std::to_string(sizes));
    return true;
}

bool Checker::run() {
    for (;;) {
        if (p_ == end_) {
            if (frames_.size() > 1) return fail("Unexpected end of format string, expected '}'");
            if (!complete_) return fail_expected("end");
            return true;
        }
        char c = *p_;
        CodeInfo info;
        switch (c) {
            case ' ':
            case '\r':
            case '\n':
                ++p_;
                break;
            case '@':
            case '^':
            case '=':
                set_mode(c);
                ++p_;
                break;
            case '<':  // the host's own order
                set_mode('=');
                ++p_;
                break;
            case '>':
            case '!':
                return fail("Big-endian buffer not supported on little-endian compiler");
            case ':': {
                const void* close = std::memchr(p_ + 1, ':', static_cast<std::size_t>(end_ - p_ - 1));
                if (!close) return fail("Unexpected end of format string, expected ':'");
                p_ = static_cast<const char*>(close) + 1;
                break;
            }
            case 'x':
                pad(take_count());
                ++p_;
                break;
            case 'Z':
                if (p_ + 1 == end_ || !code_info(p_[1], true, &info))
                    return fail("Unexpected format string character: 'Z'");
                if (!item(p_[1], true)) return false;
                p_ += 2;
                break;
            case 'T':
                if (!open_struct()) return false;
                break;
            case '}':
                if (!close_struct()) return false;
                break;
            case '(':
                if (!shape()) return false;
                break;
            default:
                if (is_digit(c)) {
                    count_ = read_number();
                } else if (code_info(c, false, &info)) {
                    if (!item(c, false)) return false;
                    ++p_;
                } else {
                    return fail_char("Does not understand character buffer dtype format string ('", c, "')");
                }
        }
    }
}

}  // namespace

bool check_format(const char* fmt, std::size_t len, ElemKind kind, std::string* message) {
    return Checker(fmt, len, kind, message).run();
}

}  // namespace merovant
