/*
 * Gives each distinct key of a batch a dense index in order of first appearance, or only looks
 * keys up. Integer mode turns elements into 64-bit words and probes the word maps directly;
 * otherwise rows become cells, are hashed, and are probed in sets whose slots refer back to the
 * column stores. Both are split into parts by hash. The stores hold the key values by index, so
 * they, the hash containers and the key count must grow in step. The inner mapping steps leave a
 * failed batch half added; the public entry points then truncate to the count they started from.
 */
#include "core/keyed/key_table.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "core/keyed/key_sort.hpp"

namespace merovant::keyed {

namespace {

// Larger than any index and than -1: "not looked up yet".
constexpr std::int32_t kUnknown = -2;

// Turns the run-time type into a template argument, so a caller's whole loop is compiled per type
// and the switch runs once a chunk instead of once an element. The callable must return the same
// type for each instantiation.
template <typename F>
decltype(auto) visit_int_type(IntType t, F&& f) {
    switch (t) {
        case IntType::I8: return f.template operator()<std::int8_t>();
        case IntType::I16: return f.template operator()<std::int16_t>();
        case IntType::I32: return f.template operator()<std::int32_t>();
        case IntType::I64: return f.template operator()<std::int64_t>();
        case IntType::U8: return f.template operator()<std::uint8_t>();
        case IntType::U16: return f.template operator()<std::uint16_t>();
        case IntType::U32: return f.template operator()<std::uint32_t>();
        case IntType::U64: return f.template operator()<std::uint64_t>();
        case IntType::Bool: break;
    }
    return f.template operator()<bool>();
}

// T's value as the 64-bit word of a key: sign-extended or zero-extended.
template <typename T>
std::uint64_t word_of(const char* p) noexcept {
    // A bool is read as a byte and folded to 0 or 1, so that bytes 1 and 2 give one key and not
    // two.
    if constexpr (std::is_same_v<T, bool>) {
        return load_raw<std::uint8_t>(p) != 0 ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
        // Sign extension makes a value the same key at each signed width: -1 as int8 and -1 as
        // int64 both become the word with all bits set.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(load_raw<T>(p)));
    } else {
        return static_cast<std::uint64_t>(load_raw<T>(p));
    }
}

std::uint64_t row_hash(const KeyHasher& hasher, const Cell* const* cells, std::int64_t row) noexcept {
    return hasher.key([&](std::size_t c) -> const Cell& { return cells[c][row]; });
}

std::vector<std::uint8_t> text_columns(const std::vector<KeyOrder>& orders) {
    std::vector<std::uint8_t> text(orders.size());
    for (std::size_t c = 0; c < orders.size(); ++c) text[c] = orders[c] == KeyOrder::Text ? 1 : 0;
    return text;
}

// -1, 0 or 1 as key i of s sorts before, with or after key j.
}  // namespace

// A text cell borrows from the column's arena, so it holds only until the next append to that
// column. Its word is the byte length: offsets {0, 3, 3} give key 0 three bytes and key 1 none.
Cell KeyColumnStore::cell(std::int64_t i) const noexcept {
    const auto k = static_cast<std::size_t>(i);
    if (missing[k] != 0) return Cell{nullptr, 0, true};
    if (!text()) return Cell{nullptr, words[k], false};
    return Cell{bytes.data() + offsets[k], static_cast<std::uint64_t>(offsets[k + 1] - offsets[k]), false};
}

// A slot carries no hash of its own. When a set grows it asks the table for the hash by index,
// which is why append records the hash before it inserts the slot.
std::size_t IndexHash::operator()(const Slot& s) const noexcept { return table->stored_hash(s.index); }

bool IndexEqual::operator()(const Probe& p, const Slot& s) const noexcept { return table->equal(p, s); }

// Fills either the word maps or the slot sets, never both; the later code relies on the mode
// staying as it is here.
KeyTable::KeyTable(const std::vector<KeyOrder>& orders) : hasher_(text_columns(orders)) {
    stores_.resize(orders.size());
    for (std::size_t c = 0; c < orders.size(); ++c) {
        stores_[c].order = orders[c];
        // The leading 0 lets key i span offsets[i] to offsets[i + 1] without a special case for
        // the first key, so a text column has one offset more than it has keys.
        if (stores_[c].text()) stores_[c].offsets.push_back(0);
    }
    if (int_mode()) {
        words_.reserve(kKeyParts);
        for (std::size_t p = 0; p < kKeyParts; ++p) words_.emplace_back(0, hasher_.words());
    } else {
        sets_.reserve(kKeyParts);
        // The functors keep this table's address, so the sets are tied to this object and read its
        // stores whenever they hash or compare.
        for (std::size_t p = 0; p < kKeyParts; ++p) sets_.emplace_back(0, IndexHash{this}, IndexEqual{this});
    }
}

KeyTable::WordMap& KeyTable::word_part(std::uint64_t word) noexcept { return words_[key_part(hasher_.word(word))]; }

// Compares a probed row with a stored key. The slot holds enough of the first column to settle
// most mismatches without touching the stores: the word itself for integers, the arena offset and
// length for text, and a reserved length for a missing key.
bool KeyTable::equal(const Probe& p, const Slot& slot) const noexcept {
    // The set's own metadata has filtered on 7 bits of the hash already:
    // mostly, this is the key looked for, and checking is all that is left.
    const Cell& a = p.columns[0][p.row];
    const KeyColumnStore& s0 = stores_[0];
    if (a.missing || slot.length == kMissingLength) {
        if (a.missing != (slot.length == kMissingLength)) return false;
    } else if (s0.text()) {
        // Lengths are compared first, which also keeps memcmp within both texts. Empty texts skip
        // memcmp, since their pointers may be null.
        if (a.word != slot.length ||
            (a.word != 0 && std::memcmp(a.ptr, s0.bytes.data() + slot.first, static_cast<std::size_t>(a.word)) != 0)) {
            return false;
        }
    } else if (a.word != slot.first) {
        return false;
    }
    const std::uint32_t i = slot.index;
    for (std::size_t c = 1; c < stores_.size(); ++c) {
        const Cell& x = p.columns[c][p.row];
        // The slot says nothing of the later columns, so they are read from the stores by index.
        // Two missing cells match each other and a missing cell matches nothing else, so (1,
        // missing) is found again as the same key.
        const Cell y = stores_[c].cell(i);
        if (x.missing || y.missing) {
            if (x.missing != y.missing) return false;
            continue;
        }
        if (x.word != y.word) return false;
        if (stores_[c].text() && x.word != 0 && std::memcmp(x.ptr, y.ptr, static_cast<std::size_t>(x.word)) != 0) {
            return false;
        }
    }
    return true;
}

// Adds a row the caller has just failed to find; a row already present would get a second index.
// The key count is raised last, so if an allocation throws on the way the columns may differ in
// length, which truncate allows for.
std::int32_t KeyTable::append(const Cell* const* cells, std::int64_t row, std::uint64_t hash) {
    for (std::size_t c = 0; c < stores_.size(); ++c) {
        KeyColumnStore& s = stores_[c];
        const Cell& cell = cells[c][row];
        s.missing.push_back(cell.missing ? 1 : 0);
        if (s.text()) {
            if (!cell.missing && cell.word > 0) s.bytes.insert(s.bytes.end(), cell.ptr, cell.ptr + cell.word);
            // A missing text key gets an offset too, as an empty range. Without it the offsets of
            // all later keys would be shifted by one.
            s.offsets.push_back(static_cast<std::int64_t>(s.bytes.size()));
        } else {
            // The 0 only fills the place; the missing flag is what tells this key from a real 0.
            s.words.push_back(cell.missing ? 0 : cell.word);
        }
    }
    hashes_.push_back(hash);
    const auto index = static_cast<std::int32_t>(n_keys_);
    const KeyColumnStore& s0 = stores_[0];
    const auto k = static_cast<std::size_t>(index);
    Slot slot{0, 0, static_cast<std::uint32_t>(index)};
    if (s0.missing[k] != 0) {
        slot.length = kMissingLength;
    } else if (s0.text()) {
        const std::int64_t length = s0.offsets[k + 1] - s0.offsets[k];
        // The reserved length marks a missing key, so a text that reaches it cannot be stored in a
        // slot. The columns have already grown when this throws, and the caller's truncate takes
        // that back.
        if (length >= kMissingLength) throw std::length_error("a text key of 4 GiB or more");
        slot.first = static_cast<std::uint64_t>(s0.offsets[k]);
        slot.length = static_cast<std::uint32_t>(length);
    } else {
        slot.first = s0.words[k];
    }
    sets_[key_part(hash)].insert(slot);
    ++n_keys_;
    return index;
}

// Returns the word's index, or -1 both when a look-up finds nothing and when the table is full;
// only the latter sets the flag.
std::int32_t KeyTable::find_or_add_word(std::uint64_t word, bool insert, bool* full) {
    if (!insert) {
        const WordMap& part = word_part(word);
        const auto it = part.find(word);
        return it == part.end() ? -1 : it->second;
    }
    WordMap& part = word_part(word);
    // One probe both searches and inserts. The next free index is offered as the value, and a word
    // already present keeps its old one.
    const auto [it, added] = part.try_emplace(word, static_cast<std::int32_t>(n_keys_));
    if (!added) return it->second;
    // The limit is tested only for a new word, so a full table still maps the keys it has. The
    // entry just made is erased because no store row will back it.
    if (n_keys_ >= kMaxKeys) {
        part.erase(it);
        *full = true;
        return -1;
    }
    KeyColumnStore& s = stores_[0];
    s.words.push_back(word);
    s.missing.push_back(0);
    return static_cast<std::int32_t>(n_keys_++);
}

// The missing key lives outside the word maps, in an index of its own that is -1 until it is
// added. It therefore cannot collide with the word 0 that its store row holds.
std::int32_t KeyTable::find_or_add_missing(bool insert, bool* full) {
    if (missing_index_ >= 0 || !insert) return missing_index_;
    if (n_keys_ >= kMaxKeys) {
        *full = true;
        return -1;
    }
    KeyColumnStore& s = stores_[0];
    s.words.push_back(0);
    s.missing.push_back(1);
    missing_index_ = static_cast<std::int32_t>(n_keys_);
    return static_cast<std::int32_t>(n_keys_++);
}

// Maps rows already turned into cells. On a full table it stops where it is, leaving the keys
// added so far and the rest of the output unwritten, so the caller must truncate and discard the
// output.
MapStatus KeyTable::map_cells(const Cell* const* cells, std::int64_t n, std::int32_t* out, bool insert) {
    bool full = false;
    if (int_mode()) {
        for (std::int64_t r = 0; r < n && !full; ++r) {
            const Cell& c = cells[0][r];
            out[r] = c.missing ? find_or_add_missing(insert, &full) : find_or_add_word(c.word, insert, &full);
        }
        return full ? MapStatus::TooManyKeys : MapStatus::Ok;
    }
    // The hashes of the block first: the look-ups below are then a short
    // loop whose cache misses the processor can overlap row with row.
    std::uint64_t hashes[kBlockRows];
    for (std::int64_t lo = 0; lo < n; lo += kBlockRows) {
        const std::int64_t hi = std::min(n, lo + kBlockRows);
        for (std::int64_t r = lo; r < hi; ++r) hashes[r - lo] = row_hash(hasher_, cells, r);
        for (std::int64_t r = lo; r < hi; ++r) {
            const Probe p{hashes[r - lo], cells, r};
            const SlotSet& part = sets_[key_part(p.hash)];
            // Look-ups and inserts go row by row, so a key repeated within the block finds the
            // entry made a moment before: rows a, b, a on an empty table give 0, 1, 0.
            const auto it = part.find(p);
            if (it != part.end()) {
                out[r] = static_cast<std::int32_t>(it->index);
            } else if (!insert) {
                out[r] = -1;
            } else if (n_keys_ >= kMaxKeys) {
                return MapStatus::TooManyKeys;
            } else {
                out[r] = append(cells, r, p.hash);
            }
        }
    }
    return MapStatus::Ok;
}

MapStatus KeyTable::map_words(const KeyChunk& chunk, std::int32_t* out, bool insert) {
    bool full = false;
    const std::int64_t n = chunk.length;
    const char* const base = chunk.data;
    const std::ptrdiff_t stride = chunk.stride;
    // In a time column a masked row becomes the NaT word instead of the missing key, so a masked
    // datetime and a stored NaT share one index.
    const bool time = stores_[0].order == KeyOrder::Time;
    visit_int_type(chunk.int_type, [&]<typename T>() {
        if (chunk.missing == nullptr && insert) {
            // The common case, kept short: one probe per row, which a key
            // seen before ends.
            KeyColumnStore& s = stores_[0];
            for (std::int64_t i = 0; i < n; ++i) {
                const std::uint64_t w = word_of<T>(base + i * stride);
                WordMap& part = word_part(w);
                const auto [it, added] = part.try_emplace(w, static_cast<std::int32_t>(n_keys_));
                if (added) [[unlikely]] {
                    if (n_keys_ >= kMaxKeys) {
                        part.erase(it);
                        full = true;
                        // This leaves only the lambda; the flag carries the failure out to the
                        // status below.
                        return;
                    }
                    s.words.push_back(w);
                    s.missing.push_back(0);
                    ++n_keys_;
                }
                out[i] = it->second;
            }
            return;
        }
        // The path for look-ups and masked chunks. The mask is tested before the element is read,
        // so whatever value lies under a masked row has no effect.
        for (std::int64_t i = 0; i < n && !full; ++i) {
            if (chunk.missing != nullptr && chunk.missing[i * chunk.missing_stride] != 0) {
                out[i] = time ? find_or_add_word(kNaTWord, insert, &full) : find_or_add_missing(insert, &full);
            } else {
                out[i] = find_or_add_word(word_of<T>(base + i * stride), insert, &full);
            }
        }
    });
    return full ? MapStatus::TooManyKeys : MapStatus::Ok;
}

// Maps codes by way of a memo of one index per category, which must have room for the dictionary's
// length plus one. With a null output only the memo is filled. For dictionary x, y, z and codes 2,
// 0, -1, 2 on an empty table, z, x and the missing key get 0, 1 and 2 and the output is 0, 1, 2,
// 0. Category y stays unknown and is not added. Nothing is rolled back here.
MapResult KeyTable::map_codes(const KeyChunk& chunk, std::int32_t* keys, std::int32_t* out, bool insert) {
    const bool time = stores_[0].order == KeyOrder::Time;
    const KeyChunk& d = *chunk.dictionary;
    // Slot 0 is the missing key, slot c + 1 category c: each is looked up
    // in the table once, when it first appears.
    std::vector<Cell> cells(static_cast<std::size_t>(d.length) + 1);
    std::string scratch;
    // Space for the whole dictionary is taken up front, because a string that grows would move and
    // leave cells pointing into it dangling. UTF-8 needs at most four bytes a character, as UTF-32
    // does, so the item size bounds each element.
    scratch.reserve(d.kind == ChunkKind::FixedUtf32 ? static_cast<std::size_t>(d.length) * d.itemsize : 0);
    cells[0] = time ? Cell{nullptr, kNaTWord, false} : Cell{nullptr, 0, true};
    chunk_cells(d, 0, d.length, time, cells.data() + 1, scratch);
    for (std::size_t k = 0; k < cells.size(); ++k) keys[k] = kUnknown;
    const auto size = static_cast<std::uint64_t>(d.length);
    MapResult result{MapStatus::Ok, 0};
    // Maps one category as a batch of one row. A look-up that finds nothing stores -1, which
    // differs from the unknown mark, so it is not repeated for later codes. Equal values at two
    // places in the dictionary end up with the same index.
    const auto resolve = [&](std::size_t k) {
        const Cell* cell = &cells[k];
        std::int32_t v = kUnknown;
        result.status = map_cells(&cell, 1, &v, insert);
        keys[k] = v;
        return result.status == MapStatus::Ok;
    };
    const auto walk = [&]<typename T, bool kMask>() {
        const char* const base = chunk.data;
        std::int64_t unseen = d.length;  // categories not met yet
        std::int64_t i = 0;
        for (; i < chunk.length; ++i) {
            const auto code = static_cast<std::int64_t>(load_raw<T>(base + i * chunk.stride));
            // Missing is decided before the range check, so a masked row may hold a code beyond
            // the dictionary without failing the batch.
            const bool missing = code < 0 || (kMask && chunk.missing[i * chunk.missing_stride] != 0);
            if (!missing && static_cast<std::uint64_t>(code) >= size) {
                result = MapResult{MapStatus::BadCode, i};
                return;
            }
            const std::size_t k = missing ? 0 : static_cast<std::size_t>(code) + 1;
            if (keys[k] == kUnknown) {
                if (!resolve(k)) return;
                // Only distinct categories count down, not the missing slot. The early stop needs
                // a null output, since otherwise each row still has to be written. The row is
                // finished here and the break skips the loop's own increment, hence the extra
                // step.
                if (k != 0 && --unseen == 0 && out == nullptr) {
                    ++i;
                    break;
                }
            }
            if (out != nullptr) out[i] = keys[k];
        }
        // Every category has its key: the rest of the codes are only
        // checked, and the missing key found if it comes first there. A
        // block at a time without an early exit, so that the check
        // vectorises; a block that holds something is walked again.
        constexpr std::int64_t kCheckBlock = 4096;
        for (std::int64_t lo = i; lo < chunk.length; lo += kCheckBlock) {
            const std::int64_t hi = std::min(chunk.length, lo + kCheckBlock);
            if constexpr (!kMask) {
                const bool need_missing = keys[0] == kUnknown;
                bool flagged = false;
                for (std::int64_t r = lo; r < hi; ++r) {
                    const auto code = static_cast<std::int64_t>(load_raw<T>(base + r * chunk.stride));
                    // As unsigned, a negative code is huge and fails the range test too. With
                    // three categories, code 5 is flagged, code 2 is not, and -1 is flagged only
                    // while the missing key is still to be found. The bitwise operators keep the
                    // loop free of branches.
                    flagged |= (static_cast<std::uint64_t>(code) >= size) & ((code >= 0) | need_missing);
                }
                if (!flagged) continue;
            }
            // Going in row order reports the first bad code, and gives the missing key its index
            // only if it comes before that. Masked chunks come here for each block, as the quick
            // check ignores the mask.
            for (std::int64_t r = lo; r < hi; ++r) {
                const auto code = static_cast<std::int64_t>(load_raw<T>(base + r * chunk.stride));
                const bool missing = code < 0 || (kMask && chunk.missing[r * chunk.missing_stride] != 0);
                if (missing) {
                    if (keys[0] == kUnknown && !resolve(0)) return;
                } else if (static_cast<std::uint64_t>(code) >= size) {
                    result = MapResult{MapStatus::BadCode, r};
                    return;
                }
            }
        }
    };
    visit_int_type(chunk.int_type, [&]<typename T>() {
        if constexpr (std::is_same_v<T, bool>) {
            result = MapResult{MapStatus::BadCode, 0};  // the friendly layer never passes bool codes
        } else if (chunk.missing != nullptr) {
            walk.template operator()<T, true>();
        } else {
            walk.template operator()<T, false>();
        }
    });
    return result;
}

// Gives an index per category rather than per row, with the missing key at place 0. Categories
// that no code uses keep the unknown mark. After a failure the entries may name keys that were
// dropped again, so they must not be used.
MapResult KeyTable::map_dictionary(const KeyChunk& chunk, std::int32_t* keys, bool insert) {
    const std::int64_t before = n_keys_;
    try {
        const MapResult result = map_codes(chunk, keys, nullptr, insert);
        if (result.status != MapStatus::Ok) truncate(before);
        return result;
    } catch (...) {
        truncate(before);
        throw;
    }
}

// Maps a batch as a whole or not at all: on a bad code, a full table or an exception the keys it
// added are removed. The output may then hold indices that no longer exist. The row in the result
// matters only for a bad code.
MapResult KeyTable::map(const std::vector<KeyColumn>& batch, std::int64_t n, std::int32_t* out, bool insert,
                        const KeyThreads* threads) {
    const std::int64_t before = n_keys_;
    try {
        MapResult result{MapStatus::Ok, 0};
        if (insert && threads != nullptr && threads->threads > 1 && parallel_takes(batch, n)) {
            result = map_parallel(batch, n, out, *threads);
            if (result.status != MapStatus::Ok) truncate(before);
            return result;
        }
        const bool time0 = stores_[0].order == KeyOrder::Time;
        if (stores_.size() == 1) {
            // One column: integers straight from memory, dictionaries by a
            // look-up per code (each category hashed once per batch).
            std::int64_t row = 0;
            for (const KeyChunk& chunk : batch[0]) {
                if (chunk.kind == ChunkKind::Fixed && int_mode()) {
                    result.status = map_words(chunk, out + row, insert);
                } else if (chunk.kind == ChunkKind::Dict) {
                    // The memo is made anew for each chunk, since each brings its own dictionary
                    // and code 0 may mean another value in the next one.
                    std::vector<std::int32_t> keys(static_cast<std::size_t>(chunk.dictionary->length) + 1);
                    result = map_codes(chunk, keys.data(), out + row, insert);
                    // Turns a row of the chunk into a row of the batch: a bad code at row 5 of a
                    // chunk that starts at 1000 is reported as 1005.
                    result.row += row;
                } else {
                    std::vector<Cell> cells(static_cast<std::size_t>(std::min(chunk.length, kBlockRows)));
                    std::string text;
                    for (std::int64_t lo = 0; lo < chunk.length && result.status == MapStatus::Ok; lo += kBlockRows) {
                        const std::int64_t m = std::min(kBlockRows, chunk.length - lo);
                        // The previous block's text can go, because append has copied the bytes of
                        // each new key into the arena.
                        text.clear();
                        text.reserve(chunk.kind == ChunkKind::FixedUtf32 ? static_cast<std::size_t>(m) * chunk.itemsize
                                                                         : 0);
                        chunk_cells(chunk, lo, m, time0, cells.data(), text);
                        const Cell* columns[1] = {cells.data()};
                        result.status = map_cells(columns, m, out + row + lo, insert);
                    }
                }
                if (result.status != MapStatus::Ok) break;
                row += chunk.length;
            }
        } else {
            // Columns may be cut into chunks at different rows, so each has a reader that keeps
            // its own position, and all are advanced by the same number of rows per block.
            std::vector<CellReader> readers;
            std::vector<std::vector<Cell>> cells(stores_.size(),
                                                 std::vector<Cell>(static_cast<std::size_t>(kBlockRows)));
            std::vector<const Cell*> columns(stores_.size());
            for (std::size_t c = 0; c < stores_.size(); ++c) {
                readers.emplace_back(batch[c], stores_[c].order == KeyOrder::Time);
                columns[c] = cells[c].data();
            }
            for (std::int64_t lo = 0; lo < n && result.status == MapStatus::Ok; lo += kBlockRows) {
                const std::int64_t m = std::min(kBlockRows, n - lo);
                for (std::size_t c = 0; c < stores_.size(); ++c) {
                    std::int64_t bad = 0;
                    // The break leaves only the column loop; the status then skips the mapping and
                    // ends the block loop. Within a block the first column that fails names the
                    // row, even if a later column has a bad code further up.
                    if (!readers[c].next(m, cells[c].data(), &bad)) {
                        result = MapResult{MapStatus::BadCode, bad};
                        break;
                    }
                }
                if (result.status == MapStatus::Ok) result.status = map_cells(columns.data(), m, out + lo, insert);
            }
        }
        if (result.status != MapStatus::Ok) truncate(before);
        return result;
    } catch (...) {
        truncate(before);
        throw;
    }
}

// Adds the other table's keys and writes, for each of its indices, the index here: if this table
// holds a, b and the other b, c, the output is 1, 2. Both tables must have the same kinds of
// columns in the same order.
MapResult KeyTable::map_table(const KeyTable& other, std::int32_t* out, const KeyThreads* threads) {
    const std::int64_t n = other.size();
    // Each key already has its own index, and returning here also means the code below never reads
    // an arena while appending to it.
    if (&other == this) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(i);
        return MapResult{MapStatus::Ok, 0};
    }
    if (threads != nullptr && threads->threads > 1 && n >= kParallelMapMinRows) {
        // The other table's keys as a batch of one chunk a column (its words,
        // or its offsets and arena), for the threaded look-up.
        std::vector<KeyColumn> batch(other.stores_.size());
        // The chunks are views of the other table's vectors, so that table must stay unchanged
        // until the map returns.
        for (std::size_t c = 0; c < batch.size(); ++c) {
            const KeyColumnStore& s = other.stores_[c];
            KeyChunk chunk;
            chunk.length = n;
            chunk.missing = reinterpret_cast<const char*>(s.missing.data());
            if (s.text()) {
                chunk.kind = ChunkKind::Offsets;
                chunk.offsets = reinterpret_cast<const char*>(s.offsets.data());
                chunk.offset_width = 8;
                chunk.bytes = s.bytes.data();
            } else {
                chunk.data = reinterpret_cast<const char*>(s.words.data());
                chunk.stride = 8;
                // Stored words are already 64 bits wide, so either type reads them back unchanged.
                chunk.int_type = s.order == KeyOrder::Unsigned ? IntType::U64 : IntType::I64;
            }
            batch[c].push_back(chunk);
        }
        return map(batch, n, out, true, threads);
    }
    const std::int64_t before = n_keys_;
    try {
        std::vector<std::vector<Cell>> cells(stores_.size(), std::vector<Cell>(static_cast<std::size_t>(kBlockRows)));
        std::vector<const Cell*> columns(stores_.size());
        for (std::size_t c = 0; c < stores_.size(); ++c) columns[c] = cells[c].data();
        for (std::int64_t lo = 0; lo < n; lo += kBlockRows) {
            const std::int64_t m = std::min(kBlockRows, n - lo);
            for (std::size_t c = 0; c < stores_.size(); ++c) {
                for (std::int64_t k = 0; k < m; ++k)
                    cells[c][static_cast<std::size_t>(k)] = other.stores_[c].cell(lo + k);
            }
            if (map_cells(columns.data(), m, out + lo, true) != MapStatus::Ok) {
                truncate(before);
                return MapResult{MapStatus::TooManyKeys, 0};
            }
        }
        return MapResult{MapStatus::Ok, 0};
    } catch (...) {
        truncate(before);
        throw;
    }
}

// Keeps the first n keys and drops the rest. It also mends an append that stopped halfway, which
// is why each vector's size is tested by itself instead of trusting the key count. The hash
// containers are scanned in full, so the cost follows the size of the table and not the number of
// keys dropped.
void KeyTable::truncate(std::int64_t n) noexcept {
    if (int_mode()) {
        for (WordMap& part : words_) boost::unordered::erase_if(part, [n](const auto& kv) { return kv.second >= n; });
        if (missing_index_ >= n) missing_index_ = -1;
    } else {
        for (SlotSet& part : sets_) {
            boost::unordered::erase_if(part, [n](const Slot& s) { return static_cast<std::int64_t>(s.index) >= n; });
        }
        if (hashes_.size() > static_cast<std::size_t>(n)) hashes_.resize(static_cast<std::size_t>(n));
    }
    const auto k = static_cast<std::size_t>(n);
    for (KeyColumnStore& s : stores_) {
        if (s.missing.size() > k) s.missing.resize(k);
        if (s.text()) {
            if (s.offsets.size() > k + 1) s.offsets.resize(k + 1);
            // The arena is cut at the end of the last key kept: with n = 2, offsets {0, 3, 5, 9}
            // become {0, 3, 5} and five bytes remain. This also removes bytes that were added
            // before their offset was.
            s.bytes.resize(static_cast<std::size_t>(s.offsets[k < s.offsets.size() ? k : s.offsets.size() - 1]));
        } else if (s.words.size() > k) {
            s.words.resize(k);
        }
    }
    if (n_keys_ > n) n_keys_ = n;
}

// Place r of the result holds the index of the key that sorts r-th, and the indices themselves do
// not change: keys 5, 2, 9 added in that order give {1, 0, 2}.
std::vector<std::int64_t> KeyTable::sorted_order(KeyThreads pool) const {
    return sort_keys(stores_, n_keys_, pool.run, pool.threads);
}

// Counts the keys in each part and finds the largest group of keys whose hashes agree in the upper
// 32 bits. In integer mode the missing key is in no part and has no hash, so it is left out of
// both figures.
HashSpread KeyTable::hash_spread() const {
    HashSpread spread{std::vector<std::int64_t>(kKeyParts), 0};
    std::vector<std::uint64_t> tops;
    tops.reserve(static_cast<std::size_t>(n_keys_));
    for (std::size_t p = 0; p < kKeyParts; ++p) {
        spread.part_keys[p] = static_cast<std::int64_t>(int_mode() ? words_[p].size() : sets_[p].size());
    }
    for (std::int64_t i = 0; i < n_keys_; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (!int_mode()) {
            tops.push_back(hashes_[k] >> 32);
        } else if (stores_[0].missing[k] == 0) {
            // Integer mode keeps no hashes, so they are computed again from the words.
            tops.push_back(hasher_.word(stores_[0].words[k]) >> 32);
        }
    }
    std::sort(tops.begin(), tops.end());
    // Sorting has put equal values side by side, so each step measures one run: {3, 3, 3, 7} gives
    // 3. An empty table leaves the figure at 0.
    for (std::size_t a = 0, b = 0; a < tops.size(); a = b) {
        while (b < tops.size() && tops[b] == tops[a]) ++b;
        spread.most_sharing_top_bits = std::max(spread.most_sharing_top_bits, static_cast<std::int64_t>(b - a));
    }
    return spread;
}

// Counts capacity instead of size, so the room that vectors keep for growth or after a truncate is
// included. It is an estimate: the container objects themselves are not counted.
std::size_t KeyTable::memory_bytes() const noexcept {
    std::size_t total = hashes_.capacity() * sizeof(std::uint64_t);
    for (const KeyColumnStore& s : stores_) {
        total += s.words.capacity() * sizeof(std::uint64_t) + s.offsets.capacity() * sizeof(std::int64_t) +
                 s.bytes.capacity() + s.missing.capacity();
    }
    // A flat table's slots plus one byte of metadata per slot.
    for (const WordMap& part : words_)
        total += part.bucket_count() * (sizeof(std::pair<std::uint64_t, std::int32_t>) + 1);
    for (const SlotSet& part : sets_) total += part.bucket_count() * (sizeof(Slot) + 1);
    return total;
}

}  // namespace merovant::keyed
