/*
 * Writes a keyed table (its key columns, their names and each value column's records) as one flat
 * run of bytes, and reads such bytes back. The size function, the encoder and the decoder walk the
 * same layout in step, so a change to one needs the other two: header, description, key types,
 * names, keys column by column, records column by column, checksum. Hashes are not stored;
 * decoding sends the keys through KeyTable::map, which numbers them afresh and so also shows up
 * repeats. Decoding hands over its results only after the last check has passed.
 */
#include "core/keyed/keyed_state.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "core/record_check.hpp"
#include "core/state_format.hpp"
#include "core/state_header.hpp"
#include "core/stored_bytes.hpp"
#include "core/text.hpp"

namespace merovant::keyed {

namespace {

using namespace stored;

constexpr std::size_t kDescriptionBytes = 12;  // key columns, value columns, flags
constexpr std::uint32_t kNamesFlag = 1;
constexpr std::uint32_t kKeyNamesFlag = 2;  // from version 3 on
constexpr std::uint16_t kFirstVersionWithKeyNames = 3;
static_assert(kMaxKeys == 2147483647, "the front's range of key counts");
constexpr std::uint32_t kMaxKeyColumns = 256;
// Keeps the later cast of the count to int in range, and bounds the product of keys, value columns
// and record size.
constexpr std::uint32_t kMaxValueColumns = std::uint32_t{1} << 20;

// The bytes one key column takes for n keys. A fixed-width key is an 8-byte word and a flag byte,
// so 3 keys take 27. Text has n + 1 offsets, the bytes and n flags: "ab", "c" and "" take 32 + 3 +
// 3 = 38.
std::size_t key_column_bytes(const KeyColumnStore& s, std::int64_t n) noexcept {
    const auto k = static_cast<std::size_t>(n);
    if (!s.text()) return 9 * k;
    return 8 * (k + 1) + static_cast<std::size_t>(s.offsets[k]) + k;
}

// Well-formed UTF-8, surrogates allowed (NumPy text may hold lone ones, and
// they come back as they went in).
bool valid_utf8(const unsigned char* p, std::size_t n) noexcept {
    // Each pass takes one character: the lead byte gives the number of continuation bytes and the
    // top bits of the code point, and each continuation byte adds six more. So e2 82 ac starts at
    // 0x2, becomes 0x82, then 0x20ac.
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // n - i counts the lead byte too, so it must exceed extra; this keeps the loop below
        // inside the text when a character is cut off at its end.
        if (n - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // The least code point each length may encode, indexed by extra. A longer form than needed
        // is refused, such as c0 80, which decodes to 0 where two bytes must reach 0x80; otherwise
        // one text could be spelt in several ways.
        static constexpr std::uint32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[extra] || cp > 0x10ffff) return false;
        i += extra + 1;
    }
    return true;
}

// The range of a fixed-width key type's words, as signed or unsigned.
bool word_fits(const std::string& type, std::uint64_t w) noexcept {
    // Signed keys are held sign-extended to 64 bits: an int8 of -1 is a word of all ones and
    // passes, while the word 0xff reads as 255 and is refused.
    const auto s = static_cast<std::int64_t>(w);
    if (type == "bool") return w <= 1;
    if (type == "int8") return s >= -128 && s <= 127;
    if (type == "int16") return s >= -32768 && s <= 32767;
    if (type == "int32")
        return s >= std::numeric_limits<std::int32_t>::min() && s <= std::numeric_limits<std::int32_t>::max();
    if (type == "uint8") return w <= 0xff;
    if (type == "uint16") return w <= 0xffff;
    if (type == "uint32") return w <= 0xffffffffULL;
    return true;  // int64, uint64 and the times take any word
}

// A cursor over the input that refuses to read past its end.
struct Reader {
    const unsigned char* data;
    std::size_t len;
    // Never beyond len, which the subtraction in has relies on.
    std::size_t at;

    // Compares with what is left instead of adding n to at, so a huge n cannot wrap round and
    // pass.
    bool has(std::size_t n) const noexcept { return len - at >= n; }
    // Moves on without a check of its own: the caller must first have shown, by has or an equal
    // test on the length, that n bytes are left.
    const unsigned char* take(std::size_t n) noexcept {
        const unsigned char* p = data + at;
        at += n;
        return p;
    }
};

std::string truncated(const char* what) { return std::string("truncated keyed state data: it ends in ") + what; }

}  // namespace

// Maps a stored type name to the way its keys compare. An unknown name gives false and leaves *out
// as it was. "str" and "bytes" share one order; only the decoder's UTF-8 check tells them apart.
bool key_order_of(const std::string& type, KeyOrder* out) noexcept {
    if (type == "str" || type == "bytes") {
        *out = KeyOrder::Text;
    } else if ((type.rfind("datetime64[", 0) == 0 || type.rfind("timedelta64[", 0) == 0) && type.back() == ']') {
        static const char* const units[] = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"};
        // For "datetime64[ns]" open is 10 and the size 14, so the unit is the 2 characters from 11
        // on, "ns". A unit with a multiple, such as "25s", matches none in the list and is
        // refused.
        const std::size_t open = type.find('[');
        const std::string unit = type.substr(open + 1, type.size() - open - 2);
        bool known = false;
        for (const char* u : units) known = known || unit == u;
        if (!known) return false;
        *out = KeyOrder::Time;
    } else if (type == "bool" || type == "uint8" || type == "uint16" || type == "uint32" || type == "uint64") {
        *out = KeyOrder::Unsigned;
    } else if (type == "int8" || type == "int16" || type == "int32" || type == "int64") {
        *out = KeyOrder::Signed;
    } else {
        return false;
    }
    return true;
}

// The exact size of what encode_keyed_state writes for the same arguments; a null table counts as
// one without keys.
std::size_t keyed_state_bytes(const KeyTable* table, const KeyedLayout& layout) noexcept {
    const std::int64_t n = table == nullptr ? 0 : table->size();
    std::size_t total = kStateHeaderBytes + kDescriptionBytes;
    for (const std::string& t : layout.key_types) total += 1 + t.size();
    for (const std::string& name : layout.names) total += 4 + name.size();
    // Key names carry a count of their own, unlike value names, because they may be present while
    // the key column count is still 0.
    if (!layout.key_names.empty()) total += 4;
    for (const std::string& name : layout.key_names) total += 4 + name.size();
    if (table != nullptr) {
        for (int c = 0; c < table->columns(); ++c) total += key_column_bytes(table->column(c), n);
    }
    return total + static_cast<std::size_t>(n) * static_cast<std::size_t>(layout.n_values) * kStateRecordBytes +
           kStateChecksumBytes;
}

// Writes without any bounds check, so out must have room for keyed_state_bytes of the same
// arguments. The value names go out without a count and the decoder reads n_values of them, so
// layout.names must be empty or exactly that long.
void encode_keyed_state(const KeyTable* table, const RecordColumns* records, const KeyedLayout& layout,
                        unsigned char* out) noexcept {
    const std::int64_t n = table == nullptr ? 0 : table->size();
    put_state_header(out, StateKind::Keyed, static_cast<std::uint64_t>(n));
    unsigned char* p = out + kStateHeaderBytes;
    put_le(p, static_cast<std::uint32_t>(layout.key_types.size()));
    put_le(p + 4, static_cast<std::uint32_t>(layout.n_values));
    put_le(p + 8, (layout.names.empty() ? std::uint32_t{0} : kNamesFlag) |
                      (layout.key_names.empty() ? std::uint32_t{0} : kKeyNamesFlag));
    p += kDescriptionBytes;
    // The length goes into a single byte, so a type name must be shorter than 256 bytes.
    for (const std::string& t : layout.key_types) {
        *p++ = static_cast<unsigned char>(t.size());
        std::memcpy(p, t.data(), t.size());
        p += t.size();
    }
    const auto put_names = [&p](const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            put_le(p, static_cast<std::uint32_t>(name.size()));
            if (!name.empty()) std::memcpy(p + 4, name.data(), name.size());
            p += 4 + name.size();
        }
    };
    put_names(layout.names);
    if (!layout.key_names.empty()) {
        put_le(p, static_cast<std::uint32_t>(layout.key_names.size()));
        p += 4;
        put_names(layout.key_names);
    }
    const auto k = static_cast<std::size_t>(n);
    const int key_columns = table == nullptr ? 0 : table->columns();
    for (int c = 0; c < key_columns; ++c) {
        const KeyColumnStore& s = table->column(c);
        if (s.text()) {
            // Runs to k inclusive: the last offset is the total length of the text, and is written
            // even when there are no keys.
            for (std::size_t i = 0; i <= k; ++i) put_le(p + 8 * i, static_cast<std::uint64_t>(s.offsets[i]));
            p += 8 * (k + 1);
            // An empty vector's data() may be null, which memcpy must not be given even for zero
            // bytes; the flags below are guarded for the same reason.
            if (s.offsets[k] > 0) std::memcpy(p, s.bytes.data(), static_cast<std::size_t>(s.offsets[k]));
            p += s.offsets[k];
        } else {
            for (std::size_t i = 0; i < k; ++i) put_le(p + 8 * i, s.words[i]);
            p += 8 * k;
        }
        if (k > 0) std::memcpy(p, s.missing.data(), k);
        p += k;
    }
    // Each value column's records, key 0 first.
    for (int j = 0; j < layout.n_values && n > 0; ++j) {
        // Reached only when there are keys, so records is not touched for an empty or null table.
        const Agg* column = records->column(j);
        for (std::size_t i = 0; i < k; ++i, p += kStateRecordBytes) put_record(p, column[i]);
    }
    // Has to come last, once every byte before it is in place.
    put_state_checksum(out, static_cast<std::size_t>(p - out));
}

// On false, *error says why, and layout, table and records are left as they were.
bool decode_keyed_state(const unsigned char* data, std::size_t len, KeyedLayout* layout,
                        std::unique_ptr<KeyTable>* table, std::unique_ptr<RecordColumns>* records, std::string* error) {
    StateHeader h;
    if (!read_state_header(data, len, StateKind::Keyed, StateKind::Keyed, &h, error)) return false;
    // The checksum first: whatever follows is read only from intact data.
    if (!check_state_checksum(data, len, h, error)) return false;
    // From here on len is the end of the records, so the truncation and trailing-byte tests below
    // leave the checksum out.
    len -= kStateChecksumBytes;
    if (len < kStateHeaderBytes + kDescriptionBytes) return (*error = truncated("the description")), false;
    const auto n64 = static_cast<std::uint64_t>(h.records);
    const auto n = static_cast<std::int64_t>(n64);
    const auto k = static_cast<std::size_t>(n);
    Reader r{data, len, kStateHeaderBytes};
    const unsigned char* d = r.take(kDescriptionBytes);
    const std::uint32_t m = get_le<std::uint32_t>(d);
    const std::uint32_t n_values = get_le<std::uint32_t>(d + 4);
    const std::uint32_t flags = get_le<std::uint32_t>(d + 8);
    // No key columns is valid only with no keys: a table that has not yet taken any does not know
    // their types.
    if (m > kMaxKeyColumns || (m == 0 && n != 0)) {
        *error = "key column count " + std::to_string(m) + " out of range (1 to " + std::to_string(kMaxKeyColumns) +
                 ", or 0 for a table without keys)";
        return false;
    }
    if (n_values < 1 || n_values > kMaxValueColumns) {
        *error = "value column count " + std::to_string(n_values) + " out of range 1 to " +
                 with_separators(kMaxValueColumns);
        return false;
    }
    // In a state older than version 3 the key-names bit counts as unknown, so it is refused rather
    // than read as a section that version does not have.
    const std::uint32_t known_flags = h.version >= kFirstVersionWithKeyNames ? kNamesFlag | kKeyNamesFlag : kNamesFlag;
    if ((flags & ~known_flags) != 0) {
        *error = "unknown flags " + std::to_string(flags) + " in a keyed state";
        return false;
    }
    KeyedLayout out;
    out.n_values = static_cast<int>(n_values);
    std::vector<KeyOrder> orders;
    for (std::uint32_t c = 0; c < m; ++c) {
        if (!r.has(1)) return (*error = truncated("the key types")), false;
        const std::size_t size = *r.take(1);
        if (size == 0 || size > kMaxTypeName || !r.has(size)) {
            *error = size > kMaxTypeName || size == 0
                         ? "key column " + std::to_string(c) + " has a type name of " + std::to_string(size) + " bytes"
                         : truncated("the key types");
            return false;
        }
        const unsigned char* t = r.take(size);
        std::string type(reinterpret_cast<const char*>(t), size);
        KeyOrder order;
        if (!valid_utf8(t, size) || !key_order_of(type, &order)) {
            *error = "key column " + std::to_string(c) + " has an unknown key type";
            return false;
        }
        orders.push_back(order);
        out.key_types.push_back(std::move(type));
    }
    // count names into *names; false with *error naming the first bad one.
    const auto read_names = [&](std::uint32_t count, const char* what, std::vector<std::string>* names) {
        for (std::uint32_t j = 0; j < count; ++j) {
            if (!r.has(4)) return (*error = truncated("the column names")), false;
            const std::uint32_t size = get_le<std::uint32_t>(r.take(4));
            // The length is tested against the bytes left before the string is built, so a large
            // stored length cannot cause a large allocation.
            if (!r.has(size)) return (*error = truncated("the column names")), false;
            const unsigned char* name = r.take(size);
            if (!valid_utf8(name, size)) {
                *error = std::string(what) + " " + std::to_string(j) + " has a name that is not UTF-8";
                return false;
            }
            names->emplace_back(reinterpret_cast<const char*>(name), size);
        }
        return true;
    };
    if ((flags & kNamesFlag) != 0 && !read_names(n_values, "value column", &out.names)) return false;
    if ((flags & kKeyNamesFlag) != 0) {
        // As many names as key columns; a table that never took keys may be
        // named before it knows their types.
        if (!r.has(4)) return (*error = truncated("the key names")), false;
        const std::uint32_t count = get_le<std::uint32_t>(r.take(4));
        // With m at 0 any count in range will do; otherwise it must equal m.
        if (count < 1 || count > kMaxKeyColumns || (m != 0 && count != m)) {
            *error = "key name count " + std::to_string(count) + " does not fit " + std::to_string(m) + " key column" +
                     (m == 1 ? "" : "s");
            return false;
        }
        if (!read_names(count, "key column", &out.key_names)) return false;
    }
    // The keys, checked and gathered into a batch of the table's own forms.
    std::vector<std::vector<std::uint64_t>> words(m);
    std::vector<std::vector<std::int64_t>> offsets(m);
    std::vector<KeyColumn> batch(m);
    for (std::uint32_t c = 0; c < m; ++c) {
        const std::string which = "key column " + std::to_string(c);
        KeyChunk chunk;
        chunk.length = n;
        if (orders[c] == KeyOrder::Text) {
            // Divides the bytes left rather than multiplying the key count, and so knows that the
            // offsets fit before anything is allocated for them.
            if ((len - r.at) / 8 < k + 1) return (*error = truncated("the key offsets")), false;
            const unsigned char* o = r.take(8 * (k + 1));
            offsets[c].resize(k + 1);
            std::uint64_t prev = 0;
            for (std::size_t i = 0; i <= k; ++i) {
                const std::uint64_t v = get_le<std::uint64_t>(o + 8 * i);
                // Offsets start at 0 and never fall, so every key's length, the difference of two
                // neighbours, is zero or more. For "ab", "c" and "" they are 0, 2, 3, 3. The bound
                // by len also keeps the cast to int64 in range.
                if ((i == 0 && v != 0) || v < prev || v > len) {
                    *error = which + " has a bad offset at key " + with_separators(i);
                    return false;
                }
                offsets[c][i] = static_cast<std::int64_t>(v);
                prev = v;
            }
            // The bound by len above was a coarse one; this tests the text's whole length against
            // what is left after the offsets.
            if (!r.has(static_cast<std::size_t>(prev))) return (*error = truncated("the key bytes")), false;
            const unsigned char* bytes = r.take(static_cast<std::size_t>(prev));
            // Keys of type "bytes" may hold any bytes and skip this check.
            if (out.key_types[c] == "str") {
                for (std::size_t i = 0; i < k; ++i) {
                    if (!valid_utf8(bytes + offsets[c][i],
                                    static_cast<std::size_t>(offsets[c][i + 1] - offsets[c][i]))) {
                        *error = which + ": key " + with_separators(i) + " is not UTF-8";
                        return false;
                    }
                }
            }
            // The offsets are the decoded copy, but the text is read in place from the input,
            // which must therefore outlive the call to map.
            chunk.kind = ChunkKind::Offsets;
            chunk.offsets = reinterpret_cast<const char*>(offsets[c].data());
            chunk.offset_width = 8;
            chunk.bytes = reinterpret_cast<const char*>(bytes);
        } else {
            if ((len - r.at) / 8 < k) return (*error = truncated("the keys")), false;
            const unsigned char* w = r.take(8 * k);
            words[c].resize(k);
            for (std::size_t i = 0; i < k; ++i) {
                words[c][i] = get_le<std::uint64_t>(w + 8 * i);
                if (!word_fits(out.key_types[c], words[c][i])) {
                    *error = which + ": key " + with_separators(i) + " is out of the range of " + out.key_types[c];
                    return false;
                }
            }
            chunk.kind = ChunkKind::Fixed;
            // Words go in as uint64 whatever the column's type, since they are already in the
            // table's 64-bit form; how they compare comes from orders, given to the table's
            // constructor.
            chunk.int_type = IntType::U64;
            chunk.data = reinterpret_cast<const char*>(words[c].data());
            chunk.stride = 8;
        }
        if (!r.has(k)) return (*error = truncated("the missing-key flags")), false;
        const unsigned char* missing = r.take(k);
        for (std::size_t i = 0; i < k; ++i) {
            // A missing key must have a zero word or empty text under its flag, so that it has one
            // stored form only. Time columns may not set the flag at all.
            const bool empty = orders[c] == KeyOrder::Text ? offsets[c][i + 1] == offsets[c][i] : words[c][i] == 0;
            if (missing[i] > 1 || (missing[i] == 1 && (!empty || orders[c] == KeyOrder::Time))) {
                *error = which + ": key " + with_separators(i) + " has a bad missing-key flag";
                return false;
            }
        }
        chunk.missing = reinterpret_cast<const char*>(missing);
        batch[c].push_back(chunk);
    }
    const std::size_t record_bytes = k * n_values * kStateRecordBytes;
    // This test and the next leave exactly record_bytes, so the loops below need no bounds checks.
    if (len - r.at < record_bytes) {
        *error = "truncated state data: " + with_separators(n64) + " keys of " + std::to_string(n_values) +
                 " value columns need " + with_separators(r.at + record_bytes) + " bytes, got " + with_separators(len);
        return false;
    }
    if (len - r.at > record_bytes) {
        *error = "trailing bytes: " + with_separators(len - r.at - record_bytes) + " after the last record";
        return false;
    }
    const unsigned char* const base = data + r.at;
    for (std::uint32_t j = 0; j < n_values; ++j) {
        for (std::size_t i = 0; i < k; ++i) {
            // Records lie value column by value column: with 3 keys, key 2 of column 1 is record 1
            // * 3 + 2 = 5.
            const std::size_t at = j * k + i;
            const Agg a = get_record(base + at * kStateRecordBytes);
            // All records are checked before the table is built, and the message gives both the
            // record's overall position and its key and column.
            if (broken_relation(a) != Relation::Holds) {
                *error = unreachable_message(a, static_cast<std::int64_t>(at)) + " (the record of key " +
                         with_separators(i) + " in value column " + std::to_string(j) + ")";
                return false;
            }
        }
    }
    auto made = std::make_unique<KeyTable>(orders);
    auto recs = std::make_unique<RecordColumns>(static_cast<int>(n_values));
    if (m > 0) {
        std::vector<std::int32_t> index(k);
        made->map(batch, n, index.data());
        for (std::size_t i = 0; i < k; ++i) {
            // map numbers keys by first appearance, so distinct keys come back as 0, 1, 2 and so
            // on. Keys 5, 7, 5 give 0, 1, 0, and key 2 is reported as repeating key 0. Record i
            // belongs to key i, so a repeat would leave the records out of step with the table.
            if (index[i] != static_cast<std::int32_t>(i)) {
                *error = "key " + with_separators(i) + " repeats key " +
                         with_separators(static_cast<std::uint64_t>(index[i]));
                return false;
            }
        }
    }
    // Sizes every column to the key count first; the loop then overwrites the empty records with
    // the stored ones.
    recs->resize(n);
    for (std::uint32_t j = 0; j < n_values && n > 0; ++j) {
        Agg* column = recs->column(static_cast<int>(j));
        for (std::size_t i = 0; i < k; ++i) column[i] = get_record(base + (j * k + i) * kStateRecordBytes);
    }
    *layout = std::move(out);
    *table = std::move(made);
    *records = std::move(recs);
    return true;
}

}  // namespace merovant::keyed
