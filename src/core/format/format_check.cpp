// The matcher of the format check: it reads the lexer's tokens once, left to
// right, against the wanted layout, a single scalar at offset 0, and words
// every refusal. Until that item is seen ("complete") it follows the offset
// the next item would start at; afterwards no offset matters any more (every
// further item is refused as it stands), so the bookkeeping stops there.
//
// Open structs live on an explicit stack (no recursion, so nesting depth
// cannot exhaust the C stack), one small Frame each. A struct repeated N
// times is read once. If its body holds an item, the second pass would open
// with that item after the layout is complete, so the item is refused at the
// closing "}". If it holds none, it only moves the offset, and its movement is
// kept as a Shift (format_offset.hpp) raised to the N-th power at the "}".
// Such a struct opens a Context: the movement of its body so far, for each
// mode a pass may begin in, since the mode is global and later passes begin
// in the mode the first one left. Only alignment depends on the mode, so two
// variants suffice: entered in "@", or in "^" or "=". A struct read once
// needs no Context: its pads and alignments go straight into the enclosing
// one, so memory grows by a few bytes per "T{" and by one Context only per
// repeated struct, and stays proportional to the string's length.
//
// A struct ends aligned to its first "@" member, so every Frame keeps that
// alignment for each variant of its Context. A repeat count applies within
// its own struct body; one left dangling before "}" is dropped.
#include "core/format/format_check.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/format/format_lexer.hpp"
#include "core/format/format_offset.hpp"
#include "core/format/format_stack.hpp"

namespace merovant {

const char* elem_name(ElemKind kind) noexcept {
    switch (kind) {
        case ElemKind::Double: return "double";
        case ElemKind::Int32: return "int32_t";
        case ElemKind::Int64: return "int64_t";
    }
    return "";
}

std::size_t elem_size(ElemKind kind) noexcept { return kind == ElemKind::Int32 ? 4 : 8; }

namespace format {
namespace {

// Variant 0: a pass entered in "@" mode; variant 1: in "^" or "=".
constexpr std::size_t kVariants = 2;
std::size_t variant_of(char mode) { return mode == '@' ? 0 : 1; }

struct Frame {
    // Per variant of the Context its members move (its own, if it opened
    // one): the alignment of the first "@" member so far (0: none yet).
    std::array<std::uint8_t, kVariants> first_align{};
    std::uint8_t live = 0;       // the variant this struct's first pass was entered in
    bool inert = false;          // repeated zero times, or inside such a struct: read, never applied
    bool holds_item = false;     // the matched item lies in it
    bool owns_context = false;   // repeated, entered before the match: it opened a Context
};

// The movement of a repeated body read so far, per entry variant (the
// Shift fields side by side, which keeps the record at 32 bytes).
struct Context {
    std::array<std::size_t, kVariants> add{};
    std::size_t repeat = 1;
    std::array<std::uint8_t, kVariants> pre{};
    std::array<std::uint8_t, kVariants> align{1, 1};
    std::uint8_t entry = 0;       // the variant of the first pass
    // The enclosing Context's body had set the mode by "T{": each of its
    // passes then enters this struct in the mode of the first one.
    bool outer_mode_set = false;
    bool mode_set = false;        // this body has set the mode so far

    Shift body(std::size_t v) const { return {add[v], pre[v], align[v]}; }
    void extend(std::size_t v, const Shift& s) {
        const Shift b = body(v).then(s);
        add[v] = b.add;
        pre[v] = b.pre;
        align[v] = b.align;
    }
    // The variant in which a pass entered in `v` leaves, given the mode now.
    std::size_t exit(std::size_t v, char mode) const { return mode_set ? variant_of(mode) : v; }
};

// Memory per nesting level, against the 2 and 3 bytes of "T{" and "2T{".
static_assert(sizeof(Frame) <= 8 && sizeof(Context) <= 32);

class Matcher {
public:
    Matcher(const char* fmt, std::size_t len, ElemKind kind, std::string* message)
        : lexer_(fmt, len), kind_(kind), message_(message) {
        frames_.push({});
        contexts_.push({});
    }

    bool run();

private:
    // A probe that wants no message gets none built.
    bool fail(const char* text) {
        if (message_) message_->assign(text);
        return false;
    }
    bool fail(std::string&& text) {
        if (message_) *message_ = std::move(text);
        return false;
    }
    bool fail_char(const char* before, char c, const char* after) {
        if (!message_) return false;
        std::string text = before;
        text += c;
        text += after;
        return fail(std::move(text));
    }
    bool fail_expected(const char* got);
    bool fail_fault(const Token& t);

    std::size_t take_count() { return std::exchange(count_, 1); }
    // Offsets are followed only while they can still matter.
    bool tracking() { return !complete_ && !frames_.back().inert; }
    void pad(std::size_t n);
    void align_zero_count(std::size_t a);
    void set_mode(char mode);

    bool item(const CodeInfo& info);
    void open_struct();
    bool close_struct();
    void close_repeated(const Frame& done);
    bool shape(const Token& t);

    Lexer lexer_;
    ElemKind kind_;
    std::string* message_;
    // The outermost Frame and Context stand for the string itself.
    ChunkStack<Frame, 16, 1024> frames_;
    ChunkStack<Context, 4, 128> contexts_;
    char mode_ = '@';
    std::size_t count_ = 1;           // pending repeat count
    std::size_t offset_ = 0;          // where the next item starts
    bool complete_ = false;           // the one wanted item has been matched
    const char* item_desc_ = nullptr;  // and how the messages describe it
};

bool Matcher::fail_expected(const char* got) {
    if (!message_) return false;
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

bool Matcher::fail_fault(const Token& t) {
    switch (t.fault) {
        case Fault::BigEndian: return fail("Big-endian buffer not supported on little-endian compiler");
        case Fault::OpenName: return fail("Unexpected end of format string, expected ':'");
        case Fault::BadComplex: return fail("Unexpected format string character: 'Z'");
        case Fault::NoBrace: return fail("Buffer acquisition: Expected '{' after 'T'");
        case Fault::ShapeEnd: return fail("Unexpected end of format string, expected ')'");
        case Fault::ShapeComma: return fail_char("Expected a comma in format string, got '", t.byte, "'");
        case Fault::Unknown:
        case Fault::None: break;
    }
    return fail_char("Does not understand character buffer dtype format string ('", t.byte, "')");
}

void Matcher::pad(std::size_t n) {
    if (!tracking()) return;
    const Shift s = Shift::pad(n);
    offset_ = s.apply(offset_);
    Context& c = contexts_.back();
    for (std::size_t v = 0; v < kVariants; ++v) c.extend(v, s);
}

// A zero count still aligns in "@" mode, as in the struct module.
void Matcher::align_zero_count(std::size_t a) {
    if (!tracking()) return;
    if (mode_ == '@') offset_ = align_up(offset_, a);
    Context& c = contexts_.back();
    Frame& f = frames_.back();
    // Until the body sets the mode, each variant reads in its entry mode.
    for (std::size_t v = 0; v < kVariants; ++v) {
        if ((c.mode_set ? variant_of(mode_) : v) != 0) continue;
        c.extend(v, Shift::align_to(a));
        if (f.first_align[v] == 0) f.first_align[v] = static_cast<std::uint8_t>(a);
    }
}

void Matcher::set_mode(char mode) {
    if (frames_.back().inert) return;
    mode_ = mode;
    contexts_.back().mode_set = true;
}

bool Matcher::item(const CodeInfo& info) {
    const std::size_t n = take_count();
    if (frames_.back().inert) return true;
    if (n == 0) {
        align_zero_count(info.align);
        return true;
    }
    if (complete_) return fail_expected(info.desc);
    const std::size_t size = mode_ == '=' ? info.standard : info.native;
    if (size == 0) return fail("Python does not define a standard format string size for long double ('g')..");
    const std::size_t at = mode_ == '@' ? align_up(offset_, info.align) : offset_;
    const Group want = kind_ == ElemKind::Double ? Group::Real : Group::Signed;
    const bool same =
        size == elem_size(kind_) && (info.group == want || info.group == Group::Char || want == Group::Char);
    if (!same) return fail_expected(info.desc);
    if (at != 0) {
        if (!message_) return false;
        char text[128];
        std::snprintf(text, sizeof text, "Buffer dtype mismatch; next field is at offset %td but %td expected",
                      static_cast<std::ptrdiff_t>(at), std::ptrdiff_t{0});
        return fail(text);
    }
    complete_ = true;
    item_desc_ = info.desc;
    frames_.back().holds_item = true;
    if (n > 1) return fail_expected(info.desc);
    return true;
}

void Matcher::open_struct() {
    const std::size_t n = take_count();
    Frame f;
    f.inert = frames_.back().inert || n == 0;
    f.live = static_cast<std::uint8_t>(variant_of(mode_));
    // A repeated struct entered after the match cannot hold it, and its
    // movement no longer matters.
    if (n > 1 && !f.inert && !complete_) {
        Context c;
        c.repeat = n;
        c.entry = f.live;
        c.outer_mode_set = contexts_.back().mode_set;
        contexts_.push(c);
        f.owns_context = true;
    }
    frames_.push(f);
}

bool Matcher::close_struct() {
    if (frames_.size() == 1) return fail_char("Does not understand character buffer dtype format string ('", '}', "')");
    count_ = 1;
    const Frame done = frames_.back();
    frames_.pop();
    if (done.inert) return true;
    if (done.holds_item) {
        // The second pass would open with the item, after the layout is
        // already complete.
        if (done.owns_context) return fail_expected(item_desc_);
        frames_.back().holds_item = true;
    }
    if (complete_) {
        if (done.owns_context) contexts_.pop();
        return true;
    }
    if (done.owns_context) {
        close_repeated(done);
        return true;
    }
    // Read once: its moves went into the enclosing Context already; what is
    // left is the alignment at its end.
    Context& c = contexts_.back();
    Frame& outer = frames_.back();
    for (std::size_t v = 0; v < kVariants; ++v) {
        if (const std::size_t a = done.first_align[v]) c.extend(v, Shift::align_to(a));
        if (outer.first_align[v] == 0) outer.first_align[v] = done.first_align[v];
    }
    if (const std::size_t a = done.first_align[done.live]) offset_ = align_up(offset_, a);
    return true;
}

// Closes one pass in each entry variant, then repeats: the passes after the
// first begin in the mode the first one left.
void Matcher::close_repeated(const Frame& done) {
    Context r = contexts_.back();
    contexts_.pop();
    for (std::size_t v = 0; v < kVariants; ++v) {
        if (const std::size_t a = done.first_align[v]) r.extend(v, Shift::align_to(a));
    }
    const std::size_t later = r.repeat - 1;
    const std::size_t actual = r.entry;
    if (const std::size_t a = done.first_align[actual]) offset_ = align_up(offset_, a);
    offset_ = r.body(r.exit(actual, mode_)).power(later).apply(offset_);

    Context& c = contexts_.back();
    Frame& outer = frames_.back();
    for (std::size_t v = 0; v < kVariants; ++v) {
        const std::size_t entry = r.outer_mode_set ? actual : v;
        const std::size_t exit = r.exit(entry, mode_);
        c.extend(v, r.body(entry).then(r.body(exit).power(later)));
        // The first "@" member may only come in a later pass, if the first
        // pass was entered in another mode.
        const std::uint8_t first = done.first_align[entry] ? done.first_align[entry] : done.first_align[exit];
        if (outer.first_align[v] == 0) outer.first_align[v] = first;
    }
    c.mode_set = c.mode_set || r.mode_set;
}

// The three element types are scalars, so any sub-array size is refused.
bool Matcher::shape(const Token& t) {
    if (take_count() != 1) return fail("Cannot handle repeated arrays in format string");
    if (t.fault != Fault::None) return fail_fault(t);
    if (t.number == 0) return true;
    if (!message_) return false;
    return fail("Expected 0 dimension(s), got " + std::to_string(t.number));
}

bool Matcher::run() {
    for (;;) {
        const Token t = lexer_.next();
        switch (t.kind) {
            case TokenKind::End:
                if (frames_.size() > 1) return fail("Unexpected end of format string, expected '}'");
                if (!complete_) return fail_expected("end");
                return true;
            case TokenKind::Mode: set_mode(t.byte); break;
            case TokenKind::Count: count_ = t.number; break;
            case TokenKind::Name: break;
            case TokenKind::Pad: pad(take_count()); break;
            case TokenKind::Code:
                if (!item(*t.code)) return false;
                break;
            case TokenKind::Open: open_struct(); break;
            case TokenKind::Close:
                if (!close_struct()) return false;
                break;
            case TokenKind::Shape:
                if (!shape(t)) return false;
                break;
            case TokenKind::Fault: return fail_fault(t);
        }
    }
}

}  // namespace
}  // namespace format

bool check_format(const char* fmt, std::size_t len, ElemKind kind, std::string* message) {
    try {
        return format::Matcher(fmt, len, kind, message).run();
    } catch (const std::length_error&) {
        // A container grown past its size limit: to the caller, the same
        // as running out of memory.
        throw std::bad_alloc();
    }
}

}  // namespace merovant
