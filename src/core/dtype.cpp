/*
 * Turns a buffer's format string and item size into an element type, or into the text of an error
 * that says what came and what is accepted. parse_dtype strips the byte-order prefix, looks up the
 * single type code, then checks item size, byte order and the integer restriction in that order,
 * so the first failure decides the message. Formats the lookup refuses are put in NumPy's terms
 * where they can be, and unaccepted_dtype_message adds a conversion hint. Nothing is kept between
 * calls.
 */
#include "core/dtype.hpp"

#include <bit>
#include <cstring>

namespace merovant {

namespace {

struct DtypeInfo {
    const char* name;
    std::size_t size;
    char kind;  // NumPy's kind letter: 'f', 'i', 'u' or 'b'
};

// Indexed by the enum's value, so the rows must stay in the order Dtype declares its members:
// Dtype::Int32 is 5 and finds the sixth row. Kind and size together spell NumPy's short form, 'i'
// and 4 giving i4.
constexpr DtypeInfo kInfo[] = {
    {"float16", 2, 'f'}, {"float32", 4, 'f'}, {"float64", 8, 'f'}, {"int8", 1, 'i'},
    {"int16", 2, 'i'},   {"int32", 4, 'i'},   {"int64", 8, 'i'},   {"uint8", 1, 'u'},
    {"uint16", 2, 'u'},  {"uint32", 4, 'u'},  {"uint64", 8, 'u'},  {"bool", 1, 'b'},
};

const DtypeInfo& info(Dtype d) noexcept { return kInfo[static_cast<int>(d)]; }

constexpr const char* kRealList =
    "float16, float32, float64, int8, int16, int32, int64, uint8, uint16, uint32, uint64 or bool";
constexpr const char* kIntegerList = "int8, int16, int32, int64, uint8, uint16, uint32 or uint64";

enum class Order { Native, Little, Big };

// The buffer protocol's byte-order prefix; '@' (or none) also means native
// sizes, the others standard sizes.
struct Prefix {
    Order order = Order::Native;
    bool native_sizes = true;
    std::size_t length = 0;
};

// An empty format falls to the default too, with length 0, so a caller can add the length without
// stepping past the terminator.
Prefix read_prefix(const char* f) noexcept {
    switch (f[0]) {
        case '@': return {Order::Native, true, 1};
        case '=': return {Order::Native, false, 1};
        case '<': return {Order::Little, false, 1};
        case '>':
        case '!': return {Order::Big, false, 1};
        default: return {};
    }
}

// Compares two truths: on a little-endian machine Big gives false == true, hence foreign; on a
// big-endian one it gives false == false, hence native.
bool is_native(Order o) noexcept {
    if (o == Order::Native) return true;
    return (o == Order::Little) == (std::endian::native == std::endian::little);
}

// The dtype of a single type code, given the sizes in force; false for a
// code that is no real NumPy kind.
bool code_dtype(char c, bool native_sizes, Dtype* out) noexcept {
    // A long is as wide as the platform's in native mode, 4 bytes otherwise.
    const bool long64 = native_sizes && sizeof(long) == 8;
    // Only the long codes depend on the mode: where a C long has 8 bytes, "l" is int64 but "<l" is
    // int32. An unknown code leaves *out unwritten.
    switch (c) {
        case 'e': *out = Dtype::Float16; return true;
        case 'f': *out = Dtype::Float32; return true;
        case 'd': *out = Dtype::Float64; return true;
        case 'b': *out = Dtype::Int8; return true;
        case 'h': *out = Dtype::Int16; return true;
        case 'i': *out = Dtype::Int32; return true;
        case 'l': *out = long64 ? Dtype::Int64 : Dtype::Int32; return true;
        case 'q': *out = Dtype::Int64; return true;
        case 'B': *out = Dtype::UInt8; return true;
        case 'H': *out = Dtype::UInt16; return true;
        case 'I': *out = Dtype::UInt32; return true;
        case 'L': *out = long64 ? Dtype::UInt64 : Dtype::UInt32; return true;
        case 'Q': *out = Dtype::UInt64; return true;
        case '?': *out = Dtype::Bool; return true;
        default: return false;
    }
}

// A leading repeat count, as NumPy writes for strings ("3s", "1w").
std::size_t read_count(const char*& f) noexcept {
    std::size_t n = 0;
    bool any = false;
    // The bound on n ends the loop after nine significant digits at most, so n stays below 10^9
    // and cannot overflow. Digits left over then stand where the type code should be, and
    // numpy_name finds the format unrecognised.
    while (*f >= '0' && *f <= '9' && n < 100000000) {
        n = n * 10 + static_cast<std::size_t>(*f - '0');
        ++f;
        any = true;
    }
    return any ? n : 1;
}

// NumPy's name of the dtype a format denotes, for the formats NumPy exports
// (and a few others); empty when the format is not recognised.
std::string numpy_name(const char* format, std::size_t itemsize) {
    const char* f = format + read_prefix(format).length;
    const bool counted = *f >= '0' && *f <= '9';
    const std::size_t count = read_count(f);
    // Past the count exactly one code character must remain, except for the two-character complex
    // codes. f[2] can be read there because f[1] is known not to be the terminator. "Zg" with
    // 32-byte items gives complex256.
    if (f[0] == '\0' || f[1] != '\0') {
        if (!counted && f[0] == 'Z' && f[2] == '\0') {
            if (f[1] == 'f') return "complex64";
            if (f[1] == 'd') return "complex128";
            if (f[1] == 'g' && itemsize > 0) return "complex" + std::to_string(8 * itemsize);
        }
        return {};
    }
    const std::string n = std::to_string(count);
    switch (f[0]) {
        case 's': return "|S" + n;
        case 'c': return counted ? std::string{} : "|S1";
        case 'w': return "<U" + n;
        case 'x': return "|V" + n;
        default: break;
    }
    // A count before any other code, as in "3d", gets no name, so parse_dtype quotes the raw
    // format instead.
    if (counted) return {};
    switch (f[0]) {
        case 'O': return "object";
        case 'g': return itemsize > 0 ? "float" + std::to_string(8 * itemsize) : "longdouble";
        case 'M': return "datetime64";
        case 'm': return "timedelta64";
        default: return {};
    }
}

// The format as quoted in a message: bounded, since an exporter may hand
// out any string.
std::string quoted(const char* format) {
    constexpr std::size_t kMax = 60;
    const std::size_t len = std::strlen(format);
    std::string q = "'";
    q.append(format, len > kMax ? kMax : len);
    if (len > kMax) q += "...";
    q += "'";
    return q;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Times as polars names them ("Datetime(time_unit='us', time_zone=None)").
bool is_polars_temporal(const std::string& name) {
    for (const char* p : {"Datetime", "Date", "Duration", "Time"}) {
        if (name == p || starts_with(name, (std::string(p) + "(").c_str())) return true;
    }
    return false;
}

// Text, as NumPy, pandas and polars name it: never a number.
bool is_text(const std::string& name) {
    return starts_with(name, "<U") || starts_with(name, ">U") || starts_with(name, "|S") || name == "String" ||
           name == "string" || starts_with(name, "str") || name == "Categorical";
}

const char* accepted_list(Accept accept) noexcept { return accept == Accept::Real ? kRealList : kIntegerList; }

}  // namespace

const char* dtype_name(Dtype d) noexcept { return info(d).name; }
bool dtype_is_integer(Dtype d) noexcept { return info(d).kind == 'i' || info(d).kind == 'u'; }

std::string unaccepted_dtype_message(const char* role, const std::string& name, Accept accept) {
    std::string m = std::string(role) + " has dtype " + name + "; accepted dtypes: " + accepted_list(accept);
    const std::string r(role);
    // A prefix test, because the name may carry a unit, as in datetime64[ns]. Times get their hint
    // under both Accept values, the rest only for Integer. Text must be tested before the last
    // branch, which would otherwise advise casting labels to int64.
    if (starts_with(name, "datetime64") || starts_with(name, "timedelta64")) {
        m += " (convert to integer ticks with " + r + ".astype('int64'))";
    } else if (is_polars_temporal(name)) {
        m += " (convert to integer ticks with " + r + ".cast(pl.Int64))";
    } else if (accept == Accept::Integer && is_text(name)) {
        m += " (group ids are integers from 0: for labels use merovant.KeyedStreamStats, or number them with "
             "a pandas Categorical and pass its codes)";
    } else if (accept == Accept::Integer) {
        m += " (convert with " + r + ".astype(numpy.int64))";
    }
    return m;
}

bool parse_dtype(const char* format, std::size_t itemsize, Accept accept, const char* role, Dtype* out,
                 std::string* message) {
    const char* fmt = format ? format : "B";
    const Prefix prefix = read_prefix(fmt);
    const char* code = fmt + prefix.length;
    Dtype d;
    if (code[0] == '\0' || code[1] != '\0' || !code_dtype(code[0], prefix.native_sizes, &d)) {
        const std::string name = numpy_name(fmt, itemsize);
        *message = name.empty() ? std::string(role) + " has buffer format " + quoted(fmt) +
                                      ", which is no dtype this takes; accepted dtypes: " + accepted_list(accept)
                                : unaccepted_dtype_message(role, name, accept);
        return false;
    }
    const DtypeInfo& di = info(d);
    // Catches a format and an item size that disagree, such as "<l" with 8-byte items: standard
    // sizes make that int32, and 8 != 4.
    if (itemsize != di.size) {
        *message = std::string(role) + " has buffer format " + quoted(fmt) + " with items of " +
                   std::to_string(itemsize) + " bytes, but that format denotes " + di.name + " (" +
                   std::to_string(di.size) + " bytes)";
        return false;
    }
    // Byte order means nothing for one byte.
    if (di.size > 1 && !is_native(prefix.order)) {
        // The order is Big or Little here, never Native. On a little-endian machine ">i" with
        // 4-byte items is reported as >i4, and the hint names numpy.int32.
        const char mark = prefix.order == Order::Big ? '>' : '<';
        *message = std::string(role) + " has " + (mark == '>' ? "big" : "little") + "-endian dtype " + mark + di.kind +
                   std::to_string(di.size) + "; convert it with " + role + ".astype(numpy." + di.name + ") first";
        return false;
    }
    // Floats and bool stop here. *out is still unwritten, so a false return leaves the caller's
    // value as it was.
    if (accept == Accept::Integer && !dtype_is_integer(d)) {
        *message = unaccepted_dtype_message(role, di.name, accept);
        return false;
    }
    *out = d;
    return true;
}

}  // namespace merovant
