// The key table: every distinct key seen, numbered 0, 1, ... in order of
// first appearance, so that a key's index (and its records' place) never
// changes. The keys live column by column in arrays of their own (64-bit
// words, or text as offsets into one arena of bytes); a hash table maps a
// key to its index: Boost's flat map from the word for a single integer
// column, else a flat set of indices whose hashes are kept beside the keys,
// each in kKeyParts parts by hash, so that threads can look up and add a
// large batch's keys part by part (parallel_map.cpp). Every hash is keyed by
// the process (key_hash.hpp); none decides an order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/keyed/cells.hpp"
#include "core/keyed/key_hash.hpp"
#include "core/keyed/key_input.hpp"
#include "core/pool_ranges.hpp"

namespace merovant::keyed {

// How a column's keys compare, and so how they sort and are kept.
enum class KeyOrder : std::uint8_t { Signed, Unsigned, Time, Text };

// As many keys as an int32 index reaches (the grouped table's limit too).
inline constexpr std::int64_t kMaxKeys = 2147483647;

struct KeyColumnStore {
    KeyOrder order = KeyOrder::Signed;
    std::vector<std::uint64_t> words;   // fixed-width keys
    std::vector<std::int64_t> offsets;  // text: one more than the keys, from 0
    std::vector<char> bytes;            // text: every key's bytes, in index order
    std::vector<std::uint8_t> missing;  // 1 for the missing key

    bool text() const noexcept { return order == KeyOrder::Text; }
    Cell cell(std::int64_t i) const noexcept;
};

class KeyTable;

// A row of a block of cells being looked up, with its hash.
struct Probe {
    std::uint64_t hash;
    const Cell* const* columns;  // columns[c][row]
    std::int64_t row;
};

// An entry of the hash set: the key's index, with its first column's key
// beside it (a word, or where its text lies in the arena and how long it is),
// so that a look-up compares that column without reaching into the key
// arrays; only composite keys read their other columns from there.
struct Slot {
    std::uint64_t first;  // fixed: the word; text: the offset of its bytes
    std::uint32_t length; // text: the length; kMissingLength for the missing key
    std::uint32_t index;
};

inline constexpr std::uint32_t kMissingLength = 0xffffffffU;

struct IndexHash {
    using is_transparent = void;
    using is_avalanching = void;
    const KeyTable* table;
    std::size_t operator()(const Slot& s) const noexcept;
    std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
};

struct IndexEqual {
    using is_transparent = void;
    const KeyTable* table;
    bool operator()(const Slot& a, const Slot& b) const noexcept { return a.index == b.index; }
    bool operator()(const Probe& p, const Slot& s) const noexcept;
    bool operator()(const Slot& s, const Probe& p) const noexcept { return (*this)(p, s); }
};

enum class MapStatus { Ok, TooManyKeys, BadCode };

// The pool a large batch's look-up may run on: its entry and the threads
// (read by the caller with the interpreter lock held).
struct KeyThreads {
    RunTasks run;
    int threads;
};

// From this many rows on a batch is looked up on the pool (given more than
// one thread): below it, waking the workers for each step and sorting the
// rows by part cost more than the threads save. A single integer column's
// walk is cheaper while the table stays in the cache, and waits for more
// rows there. Measured end to end (16 threads against one, 2^12 to 2^21
// rows of 1, 10 and 100 rows per key, a busy 16-core Xeon): into a new
// table, text and composite keys break even at 2^17 rows, one int64 column
// at 2^17 rows with a key per row and at 2^20 with 10 or 100; into a table
// holding the batch's keys, both at 2^16 to 2^17.
inline constexpr std::int64_t kParallelMapMinRows = std::int64_t{1} << 17;
inline constexpr std::int64_t kParallelMapMinRowsSmallInt = std::int64_t{1} << 20;
inline constexpr std::int64_t kSmallIntTableKeys = std::int64_t{1} << 17;

struct MapResult {
    MapStatus status;
    std::int64_t row;  // BadCode: the row of the code past its dictionary's end
};

// How a table's keys spread over its hash: the keys of each part, and the
// most keys that share the top 32 bits of their hash (for tests: keys
// chosen to collide must spread as random keys do).
struct HashSpread {
    std::vector<std::int64_t> part_keys;
    std::int64_t most_sharing_top_bits;
};

class KeyTable {
public:
    explicit KeyTable(const std::vector<KeyOrder>& orders);
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    std::int64_t size() const noexcept { return n_keys_; }
    int columns() const noexcept { return static_cast<int>(stores_.size()); }
    const KeyColumnStore& column(int c) const noexcept { return stores_[static_cast<std::size_t>(c)]; }
    // A column's integers read another way (a wider or unsigned type); the
    // words stay as they are.
    void set_order(int c, KeyOrder order) noexcept { stores_[static_cast<std::size_t>(c)].order = order; }

    // Maps the n rows of a batch (one KeyColumn per key column, each of n
    // rows) to their indices in out, appending the keys not seen before.
    // With insert false, nothing is appended and an unseen key maps to -1.
    // On a status other than Ok, or an exception, the table is left as it
    // was before the call. With `threads`, a large batch runs on the pool,
    // to the same indices, keys and status as on one thread.
    MapResult map(const std::vector<KeyColumn>& batch, std::int64_t n, std::int32_t* out, bool insert = true,
                  const KeyThreads* threads = nullptr);

    // The same for the keys of another table with the same columns
    // (out[i] for its key i); with `threads`, a large one on the pool, to
    // the same indices and keys.
    MapResult map_table(const KeyTable& other, std::int32_t* out, const KeyThreads* threads = nullptr);

    // A batch of one dictionary chunk of a single key column: its codes'
    // keys only (keys as for map_codes, of the dictionary's length + 1), so
    // that the rows can go to their records by code. Left as before on a
    // status other than Ok, as map is.
    MapResult map_dictionary(const KeyChunk& chunk, std::int32_t* keys, bool insert = true);

    // Drops the keys from index n on (undoes the appends of a failed call).
    void truncate(std::int64_t n) noexcept;

    // The indices in key order: column after column, a missing key (and
    // NaT) after every other, text by its bytes; equal keys cannot occur
    // (core/keyed/key_sort.hpp; more than one thread takes the pool).
    std::vector<std::int64_t> sorted_order(KeyThreads pool) const;

    // The bytes the keys and the hash table take.
    std::size_t memory_bytes() const noexcept;

    HashSpread hash_spread() const;

    std::uint64_t stored_hash(std::uint32_t i) const noexcept { return hashes_[i]; }
    bool equal(const Probe& p, const Slot& s) const noexcept;

private:
    friend class ParallelMap;
    static constexpr std::int64_t kBlockRows = 1024;

    bool int_mode() const noexcept { return stores_.size() == 1 && !stores_[0].text(); }
    // One block: cells[c] the rows' cells of column c.
    MapStatus map_cells(const Cell* const* cells, std::int64_t n, std::int32_t* out, bool insert);
    MapStatus map_words(const KeyChunk& chunk, std::int32_t* out, bool insert);
    // A dictionary chunk: each category looked up once, when first met;
    // keys[c + 1] the key of code c, keys[0] the missing key's (-2 for those
    // never met), and out[i] (unless null) row i's.
    MapResult map_codes(const KeyChunk& chunk, std::int32_t* keys, std::int32_t* out, bool insert);
    std::int32_t append(const Cell* const* cells, std::int64_t row, std::uint64_t hash);
    std::int32_t find_or_add_word(std::uint64_t word, bool insert, bool* full);
    std::int32_t find_or_add_missing(bool insert, bool* full);
    // Whether map may take the batch of n rows to the pool (parallel_map.cpp).
    bool parallel_takes(const std::vector<KeyColumn>& batch, std::int64_t n) const noexcept;
    MapResult map_parallel(const std::vector<KeyColumn>& batch, std::int64_t n, std::int32_t* out,
                           const KeyThreads& threads);

    using WordMap = boost::unordered_flat_map<std::uint64_t, std::int32_t, WordHash>;
    using SlotSet = boost::unordered_flat_set<Slot, IndexHash, IndexEqual>;
    WordMap& word_part(std::uint64_t word) noexcept;

    std::vector<KeyColumnStore> stores_;
    KeyHasher hasher_;
    std::int64_t n_keys_ = 0;
    // A single integer column: word -> index, the missing key aside.
    std::vector<WordMap> words_;
    std::int32_t missing_index_ = -1;
    // Otherwise: the indices, hashed by hashes_[index].
    std::vector<std::uint64_t> hashes_;
    std::vector<SlotSet> sets_;
};

}  // namespace merovant::keyed
