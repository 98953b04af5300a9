// The look-up of a large batch on the pool, to the indices, keys and status
// of the walk on one thread (key_table.cpp). The batch goes in windows of
// rows, one after the other, each seeing the keys of the windows before it
// as the walk does; a window:
// 1. hashes its rows, whole blocks of the walk's (kBlockRows) per task,
//    each block's dictionary codes checked first, column after column, so
//    that the first bad code found is the one the walk stops at; a table of
//    up to kEarlyMaxKeys keys, which stays in the caches, is looked up here
//    (only read), and a window whose keys are all in it ends here;
// 2. sorts the rows not found by key part (key_hash.hpp), stably: a part's
//    rows stay in input order;
// 3. takes each part on one task: its rows looked up in the table's part (a
//    larger table: a part of it stays in the cache while its rows are looked
//    up) and, when not there, in a table of the part's own, which keeps each
//    new key's first row; a new key's rows get a mark;
// 4. numbers the new keys by their first rows, after the table's keys (a
//    count of the first-row marks per range of rows, their sums, then the
//    numbers): the order of first appearance;
// 5. writes each part's new keys to their places in the key columns, adds
//    them to the table's part and turns its rows' marks into indices;
// 6. gives each row not found in step 1 its index, by ranges of rows.
// Windows grow from kFirstWindowRows, so that a batch of few keys finds
// them in the table after its first rows.
// A task writes only memory of its own ranges of rows or of its part (the
// results stay in the sorted order until step 6): threads writing rows of
// different parts would share every cache line of the index array.
// The table changes only in step 5, once the window's keys are known to fit;
// on a failure map() drops what earlier windows added, as for the walk.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/keyed/key_hash.hpp"
#include "core/keyed/key_table.hpp"

namespace merovant::keyed {

namespace {

// A window bounds the scratch memory (about 29 bytes a row) and keeps its
// rows' numbers in 31 bits.
constexpr std::int64_t kWindowRows = std::int64_t{1} << 21;
constexpr std::int64_t kFirstWindowRows = std::int64_t{1} << 17;
// Measured end to end at 10^7 rows on 16 threads: batches of 10^3 keys
// found in step 1 take 0.7 (int64) and 0.33 (text) x the time of the look-up
// part by part; of 10^6 int64 keys 1.6 x.
constexpr std::int64_t kEarlyMaxKeys = std::int64_t{1} << 16;
constexpr int kTasksPerThread = 4;
constexpr std::int64_t kMinTaskRows = std::int64_t{64} * kKeyParts;
// Marks among the sorted results before step 5: the first row of a new key,
// and -(l + 1) for a later row of the part's new key l.
constexpr std::int32_t kFirstRow = std::numeric_limits<std::int32_t>::min();
// A row of the index array whose key step 1 did not find in the table.
constexpr std::int32_t kNotFound = -1;
// The flag of a sorted row whose integer key is the missing key.
constexpr std::uint32_t kMissingRow = 0x80000000U;

std::int64_t cut(std::int64_t n, int parts, int k) noexcept {
    const std::int64_t q = n / parts;
    const std::int64_t r = n % parts;
    return q * k + std::min<std::int64_t>(k, r);
}

bool same_cell(const Cell& a, const Cell& b, bool text) noexcept {
    if (a.missing || b.missing) return a.missing == b.missing;
    if (a.word != b.word) return false;
    return !text || a.word == 0 || std::memcmp(a.ptr, b.ptr, static_cast<std::size_t>(a.word)) == 0;
}

}  // namespace

class ParallelMap {
public:
    // For batches of n rows.
    ParallelMap(KeyTable& table, const std::vector<KeyColumn>& batch, std::int64_t n, const KeyThreads& threads)
        : t_(table), threads_(threads), int_(table.int_mode()), parts_(kKeyParts) {
        for (std::size_t c = 0; c < batch.size(); ++c) {
            cols_.push_back(std::make_unique<RowCells>(batch[c], table.stores_[c].order == KeyOrder::Time));
            text_.push_back(table.stores_[c].text() ? 1 : 0);
        }
        tasks_ = std::max(1, std::min(threads.threads * kTasksPerThread, kMaxPoolTasks));
        counts_.reset(new std::uint32_t[static_cast<std::size_t>(tasks_) * kKeyParts]);
        bad_.reset(new std::int64_t[static_cast<std::size_t>(tasks_)]);
        not_found_.reset(new std::int64_t[static_cast<std::size_t>(tasks_)]);
        firsts_.reset(new std::int64_t[static_cast<std::size_t>(tasks_) + 1]);
        const auto w = static_cast<std::size_t>(std::min(n, kWindowRows));
        keys_.reset(new std::uint64_t[w]);
        sorted_keys_.reset(new std::uint64_t[w]);
        sorted_rows_.reset(new std::uint32_t[w]);
        sorted_at_.reset(new std::uint32_t[w]);
        results_.reset(new std::int32_t[w]);
        if (int_) missing_.reset(new std::uint8_t[w]);
    }

    // Rows [lo, lo + m) of the batch, their indices to out[0, m).
    MapResult window(std::int64_t lo, std::int64_t m, std::int32_t* out) {
        lo_ = lo;
        m_ = m;
        out_ = out;
        early_ = t_.n_keys_ > 0 && t_.n_keys_ <= kEarlyMaxKeys;
        // Tasks of at least kMinTaskRows rows: the scatter writes a run of
        // places per task and part, and runs much shorter than a few cache
        // lines would share their lines with the next task's.
        const std::int64_t blocks = (m + KeyTable::kBlockRows - 1) / KeyTable::kBlockRows;
        const int tasks =
            static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>({tasks_, blocks, m / kMinTaskRows})));
        failed_.store(false, std::memory_order_relaxed);
        auto hash = [&](int k) noexcept { hash_rows(k, tasks, blocks); };
        run(tasks, hash);
        if (failed_.load(std::memory_order_relaxed)) throw std::bad_alloc();
        std::int64_t not_found = 0;
        for (int k = 0; k < tasks; ++k) {
            if (bad_[k] >= 0) return MapResult{MapStatus::BadCode, bad_[k]};
            not_found += not_found_[k];
        }
        if (not_found == 0) return MapResult{MapStatus::Ok, 0};
        // Part-major places, task-minor within a part: each part's rows in
        // input order.
        std::uint32_t total = 0;
        for (std::size_t p = 0; p < kKeyParts; ++p) {
            part_start_[p] = total;
            for (int k = 0; k < tasks; ++k) {
                std::uint32_t& c = counts(k)[p];
                const std::uint32_t here = c;
                c = total;
                total += here;
            }
        }
        part_start_[kKeyParts] = total;
        auto scatter = [&](int k) noexcept { scatter_rows(k, tasks, blocks); };
        run(tasks, scatter);

        auto look = [&](int p) noexcept { look_up_part(static_cast<std::size_t>(p)); };
        run(static_cast<int>(kKeyParts), look);
        if (failed_.load(std::memory_order_relaxed)) throw std::bad_alloc();
        std::int64_t added = 0;
        for (const PartKeys& pk : parts_) added += static_cast<std::int64_t>(pk.first.size());
        if (t_.n_keys_ + added > kMaxKeys) return MapResult{MapStatus::TooManyKeys, 0};

        number(tasks);
        const std::int64_t before = t_.n_keys_;
        const auto size = static_cast<std::size_t>(before + added);
        for (KeyColumnStore& s : t_.stores_) {
            s.missing.resize(size);
            if (s.text()) {
                s.offsets.resize(size + 1);
            } else {
                s.words.resize(size);
            }
        }
        if (!int_) t_.hashes_.resize(size);
        auto place = [&](int p) noexcept { place_part(static_cast<std::size_t>(p)); };
        run(static_cast<int>(kKeyParts), place);
        if (failed_.load(std::memory_order_relaxed)) throw std::bad_alloc();
        if (!int_) {
            // The text columns' offsets from the lengths step 5 wrote.
            for (KeyColumnStore& s : t_.stores_) {
                if (!s.text()) continue;
                for (std::size_t g = static_cast<std::size_t>(before); g < size; ++g) s.offsets[g + 1] += s.offsets[g];
                s.bytes.resize(static_cast<std::size_t>(s.offsets[size]));
            }
            auto add = [&](int p) noexcept { add_part(static_cast<std::size_t>(p)); };
            run(static_cast<int>(kKeyParts), add);
            if (failed_.load(std::memory_order_relaxed)) throw std::bad_alloc();
        }
        t_.n_keys_ = before + added;
        gather(tasks);
        return MapResult{MapStatus::Ok, 0};
    }

private:
    // A part's new keys of the window: the first row of each (in input
    // order, so numbered in it), its hash (or integer), then its index.
    struct PartKeys {
        std::vector<std::uint32_t> first;
        std::vector<std::uint64_t> key;
        std::vector<std::int32_t> index;
        std::int32_t missing = -1;  // an integer column: the missing key's l
    };

    // A row looked for among a part's new keys.
    struct LocalProbe {
        std::uint64_t hash;
        const Cell* cells;
    };

    struct LocalHash {
        using is_transparent = void;
        using is_avalanching = void;
        const PartKeys* keys;
        std::size_t operator()(std::uint32_t l) const noexcept { return keys->key[l]; }
        std::size_t operator()(const LocalProbe& q) const noexcept { return q.hash; }
    };

    struct LocalEqual {
        using is_transparent = void;
        const ParallelMap* map;
        const PartKeys* keys;
        bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return a == b; }
        bool operator()(const LocalProbe& q, std::uint32_t l) const noexcept {
            const std::int64_t row = map->lo_ + keys->first[l];
            for (std::size_t c = 0; c < map->cols_.size(); ++c) {
                if (!same_cell(q.cells[c], map->cols_[c]->at(row), map->text_[c] != 0)) return false;
            }
            return true;
        }
        bool operator()(std::uint32_t l, const LocalProbe& q) const noexcept { return (*this)(q, l); }
    };

    template <typename F>
    void run(int tasks, F& body) noexcept {
        threads_.run(
            tasks, threads_.threads, [](void* ctx, int k, int) noexcept { (*static_cast<F*>(ctx))(k); }, &body);
    }

    std::uint32_t* counts(int k) const noexcept { return counts_.get() + static_cast<std::size_t>(k) * kKeyParts; }

    // Task k's rows: whole blocks, so that codes are checked block by block.
    void task_rows(int k, int tasks, std::int64_t blocks, std::int64_t* a, std::int64_t* b) const noexcept {
        *a = cut(blocks, tasks, k) * KeyTable::kBlockRows;
        *b = std::min(m_, cut(blocks, tasks, k + 1) * KeyTable::kBlockRows);
    }

    // An integer column's row: the missing key goes with the process's
    // missing word (its own index aside, look_up_words).
    std::size_t word_part(bool missing, std::uint64_t word) const noexcept {
        return key_part(t_.hasher_.word(missing ? process_hash_key.missing : word));
    }

    std::size_t part_of_row(std::int64_t r) const noexcept {
        return int_ ? word_part(missing_[r] != 0, keys_[r]) : key_part(keys_[r]);
    }

    void hash_rows(int k, int tasks, std::int64_t blocks) noexcept {
        std::int64_t a = 0;
        std::int64_t b = 0;
        task_rows(k, tasks, blocks, &a, &b);
        std::uint32_t* const mine = counts(k);
        std::fill(mine, mine + kKeyParts, 0u);
        bad_[k] = -1;
        std::int64_t not_found = 0;
        const bool look = early_;
        // A row's cells, as a probe of the table's sets reads them.
        const std::size_t columns = cols_.size();
        Cell one[4];
        const Cell* one_columns[4];
        std::unique_ptr<Cell[]> many(columns > 4 ? new (std::nothrow) Cell[columns] : nullptr);
        std::unique_ptr<const Cell*[]> many_columns(columns > 4 ? new (std::nothrow) const Cell*[columns] : nullptr);
        if (columns > 4 && (!many || !many_columns)) {
            failed_.store(true, std::memory_order_relaxed);
            return;
        }
        Cell* const cells = columns > 4 ? many.get() : one;
        const Cell** const probe = columns > 4 ? many_columns.get() : one_columns;
        for (std::size_t c = 0; c < columns; ++c) probe[c] = &cells[c];
        for (std::int64_t s = a; s < b; s += KeyTable::kBlockRows) {
            const std::int64_t e = std::min(b, s + KeyTable::kBlockRows);
            for (const auto& col : cols_) {
                if (!col->coded()) continue;
                for (std::int64_t r = s; r < e; ++r) {
                    if (!col->code_ok(lo_ + r)) {
                        bad_[k] = lo_ + r;
                        return;
                    }
                }
            }
            if (int_) {
                for (std::int64_t r = s; r < e; ++r) {
                    const Cell cell = cols_[0]->at(lo_ + r);
                    const std::size_t p = word_part(cell.missing, cell.word);
                    std::int32_t index = kNotFound;
                    if (cell.missing) {
                        index = t_.missing_index_;
                    } else if (look) {
                        const KeyTable::WordMap& table = t_.words_[p];
                        const auto it = table.find(cell.word);
                        if (it != table.end()) index = it->second;
                    }
                    out_[r] = index;
                    if (index >= 0) continue;
                    keys_[r] = cell.missing ? 0 : cell.word;
                    missing_[r] = cell.missing ? 1 : 0;
                    ++mine[p];
                    ++not_found;
                }
                continue;
            }
            for (std::int64_t r = s; r < e; ++r) {
                for (std::size_t c = 0; c < columns; ++c) cells[c] = cols_[c]->at(lo_ + r);
                const std::uint64_t h = t_.hasher_.key([cells](std::size_t c) -> const Cell& { return cells[c]; });
                const std::size_t p = key_part(h);
                std::int32_t index = kNotFound;
                if (look) {
                    const KeyTable::SlotSet& table = t_.sets_[p];
                    const auto it = table.find(Probe{h, probe, 0});
                    if (it != table.end()) index = static_cast<std::int32_t>(it->index);
                }
                out_[r] = index;
                if (index >= 0) continue;
                keys_[r] = h;
                ++mine[p];
                ++not_found;
            }
        }
        not_found_[k] = not_found;
    }

    void scatter_rows(int k, int tasks, std::int64_t blocks) noexcept {
        std::int64_t a = 0;
        std::int64_t b = 0;
        task_rows(k, tasks, blocks, &a, &b);
        std::uint32_t* const place = counts(k);
        for (std::int64_t r = a; r < b; ++r) {
            if (out_[r] != kNotFound) continue;
            const std::uint32_t at = place[part_of_row(r)]++;
            const bool missing = int_ && missing_[r] != 0;
            sorted_rows_[at] = static_cast<std::uint32_t>(r) | (missing ? kMissingRow : 0);
            sorted_keys_[at] = keys_[r];
            sorted_at_[r] = at;
        }
    }

    void look_up_part(std::size_t p) noexcept {
        PartKeys& pk = parts_[p];
        pk.first.clear();
        pk.key.clear();
        pk.missing = -1;
        try {
            if (int_) {
                look_up_words(p, pk);
            } else {
                look_up_cells(p, pk);
            }
        } catch (...) {
            failed_.store(true, std::memory_order_relaxed);
        }
    }

    // A new key of the part at row r, sorted place e.
    void add_local(PartKeys& pk, std::uint32_t e, std::uint32_t r, std::uint64_t key) {
        pk.first.push_back(r);
        pk.key.push_back(key);
        results_[e] = kFirstRow;
    }

    void look_up_words(std::size_t p, PartKeys& pk) {
        const KeyTable::WordMap& table = t_.words_[p];
        const bool look = !early_ && !table.empty();
        KeyTable::WordMap local(0, t_.hasher_.words());
        for (std::uint32_t e = part_start_[p]; e < part_start_[p + 1]; ++e) {
            const std::uint32_t r = sorted_rows_[e] & ~kMissingRow;
            if ((sorted_rows_[e] & kMissingRow) != 0) {
                if (t_.missing_index_ >= 0) {
                    results_[e] = t_.missing_index_;
                } else if (pk.missing >= 0) {
                    results_[e] = -pk.missing - 1;
                } else {
                    pk.missing = static_cast<std::int32_t>(pk.first.size());
                    add_local(pk, e, r, 0);
                }
                continue;
            }
            const std::uint64_t w = sorted_keys_[e];
            if (look) {
                const auto it = table.find(w);
                if (it != table.end()) {
                    results_[e] = it->second;
                    continue;
                }
            }
            const auto [it, added] = local.try_emplace(w, static_cast<std::int32_t>(pk.first.size()));
            if (added) {
                add_local(pk, e, r, w);
            } else {
                results_[e] = -it->second - 1;
            }
        }
    }

    void look_up_cells(std::size_t p, PartKeys& pk) {
        const KeyTable::SlotSet& table = t_.sets_[p];
        const bool look = !early_ && !table.empty();
        const std::size_t columns = cols_.size();
        std::vector<Cell> cells(columns);
        std::vector<const Cell*> probe_columns(columns);
        for (std::size_t c = 0; c < columns; ++c) probe_columns[c] = &cells[c];
        boost::unordered_flat_set<std::uint32_t, LocalHash, LocalEqual> local(0, LocalHash{&pk}, LocalEqual{this, &pk});
        for (std::uint32_t e = part_start_[p]; e < part_start_[p + 1]; ++e) {
            const std::uint32_t r = sorted_rows_[e];
            const std::uint64_t h = sorted_keys_[e];
            for (std::size_t c = 0; c < columns; ++c) cells[c] = cols_[c]->at(lo_ + r);
            if (look) {
                const auto it = table.find(Probe{h, probe_columns.data(), 0});
                if (it != table.end()) {
                    results_[e] = static_cast<std::int32_t>(it->index);
                    continue;
                }
            }
            const auto it = local.find(LocalProbe{h, cells.data()});
            if (it != local.end()) {
                results_[e] = -static_cast<std::int32_t>(*it) - 1;
                continue;
            }
            const auto l = static_cast<std::uint32_t>(pk.first.size());
            add_local(pk, e, r, h);
            local.insert(l);
        }
    }

    // Step 4: the new keys' indices, in row order, at their first rows of
    // the index array (read by step 5).
    void number(int tasks) noexcept {
        auto count = [&](int k) noexcept {
            std::int64_t marks = 0;
            for (std::int64_t r = cut(m_, tasks, k); r < cut(m_, tasks, k + 1); ++r) {
                marks += out_[r] == kNotFound && results_[sorted_at_[r]] == kFirstRow;
            }
            firsts_[k + 1] = marks;
        };
        run(tasks, count);
        firsts_[0] = t_.n_keys_;
        for (int k = 0; k < tasks; ++k) firsts_[k + 1] += firsts_[k];
        auto give = [&](int k) noexcept {
            auto next = static_cast<std::int32_t>(firsts_[k]);
            for (std::int64_t r = cut(m_, tasks, k); r < cut(m_, tasks, k + 1); ++r) {
                if (out_[r] == kNotFound && results_[sorted_at_[r]] == kFirstRow) out_[r] = next++;
            }
        };
        run(tasks, give);
    }

    // Step 5, first half: the part's new keys into the key columns (text:
    // its length where its end offset goes), its rows' indices, and for an
    // integer column the keys into the table's part.
    void place_part(std::size_t p) noexcept {
        PartKeys& pk = parts_[p];
        try {
            pk.index.resize(pk.first.size());
            for (std::size_t l = 0; l < pk.first.size(); ++l) {
                const std::int32_t g = out_[pk.first[l]];
                pk.index[l] = g;
                const auto k = static_cast<std::size_t>(g);
                for (std::size_t c = 0; c < cols_.size(); ++c) {
                    KeyColumnStore& s = t_.stores_[c];
                    const Cell cell = cols_[c]->at(lo_ + pk.first[l]);
                    s.missing[k] = cell.missing ? 1 : 0;
                    if (s.text()) {
                        s.offsets[k + 1] = static_cast<std::int64_t>(cell.missing ? 0 : cell.word);
                    } else {
                        s.words[k] = cell.missing ? 0 : cell.word;
                    }
                }
                if (!int_) t_.hashes_[k] = pk.key[l];
            }
            // The part's l-th first-row mark is its key l's.
            std::size_t l = 0;
            for (std::uint32_t e = part_start_[p]; e < part_start_[p + 1]; ++e) {
                const std::int32_t v = results_[e];
                if (v == kFirstRow) {
                    results_[e] = pk.index[l++];
                } else if (v < 0) {
                    results_[e] = pk.index[static_cast<std::size_t>(-(v + 1))];
                }
            }
            if (!int_) return;
            KeyTable::WordMap& table = t_.words_[p];
            for (std::size_t l = 0; l < pk.first.size(); ++l) {
                if (static_cast<std::int32_t>(l) == pk.missing) {
                    t_.missing_index_ = pk.index[l];
                } else {
                    table.emplace(pk.key[l], pk.index[l]);
                }
            }
        } catch (...) {
            failed_.store(true, std::memory_order_relaxed);
        }
    }

    // Step 6.
    void gather(int tasks) noexcept {
        auto give = [&](int k) noexcept {
            for (std::int64_t r = cut(m_, tasks, k); r < cut(m_, tasks, k + 1); ++r) {
                if (out_[r] == kNotFound) out_[r] = results_[sorted_at_[r]];
            }
        };
        run(tasks, give);
    }

    // Step 5, second half (hashed keys): the text bytes, and the keys into
    // the table's part.
    void add_part(std::size_t p) noexcept {
        const PartKeys& pk = parts_[p];
        try {
            KeyTable::SlotSet& table = t_.sets_[p];
            const KeyColumnStore& s0 = t_.stores_[0];
            for (std::size_t l = 0; l < pk.first.size(); ++l) {
                const auto k = static_cast<std::size_t>(pk.index[l]);
                for (std::size_t c = 0; c < cols_.size(); ++c) {
                    KeyColumnStore& s = t_.stores_[c];
                    if (!s.text()) continue;
                    const Cell cell = cols_[c]->at(lo_ + pk.first[l]);
                    if (!cell.missing && cell.word > 0) {
                        std::memcpy(s.bytes.data() + s.offsets[k], cell.ptr, static_cast<std::size_t>(cell.word));
                    }
                }
                Slot slot{0, 0, static_cast<std::uint32_t>(k)};
                if (s0.missing[k] != 0) {
                    slot.length = kMissingLength;
                } else if (s0.text()) {
                    slot.first = static_cast<std::uint64_t>(s0.offsets[k]);
                    slot.length = static_cast<std::uint32_t>(s0.offsets[k + 1] - s0.offsets[k]);
                } else {
                    slot.first = s0.words[k];
                }
                table.insert(slot);
            }
        } catch (...) {
            failed_.store(true, std::memory_order_relaxed);
        }
    }

    KeyTable& t_;
    KeyThreads threads_;
    bool int_;
    std::vector<std::unique_ptr<RowCells>> cols_;
    std::vector<std::uint8_t> text_;  // per column: whether it holds text
    int tasks_ = 1;
    std::unique_ptr<std::uint32_t[]> counts_;  // per task and part: rows, then places
    std::unique_ptr<std::int64_t[]> bad_;      // per task: its first bad code's row, or -1
    std::unique_ptr<std::int64_t[]> not_found_;  // per task: its rows whose keys are not in the table
    std::unique_ptr<std::int64_t[]> firsts_;   // per task: its first new key's index
    std::unique_ptr<std::uint64_t[]> keys_;    // per row: its hash, or its integer
    std::unique_ptr<std::uint8_t[]> missing_;  // per row of an integer column: its key is the missing one
    std::unique_ptr<std::uint64_t[]> sorted_keys_;
    std::unique_ptr<std::uint32_t[]> sorted_rows_;
    std::unique_ptr<std::uint32_t[]> sorted_at_;  // per row: its place in the sorted order
    std::unique_ptr<std::int32_t[]> results_;     // per sorted place: its index, or a mark
    std::uint32_t part_start_[kKeyParts + 1] = {};
    std::vector<PartKeys> parts_;
    std::atomic<bool> failed_{false};
    bool early_ = false;  // step 1 looks the rows up in the table
    std::int64_t lo_ = 0;
    std::int64_t m_ = 0;
    std::int32_t* out_ = nullptr;
};

bool KeyTable::parallel_takes(const std::vector<KeyColumn>& batch, std::int64_t n) const noexcept {
    if (n < kParallelMapMinRows) return false;
    if (int_mode()) {
        if (n_keys_ < kSmallIntTableKeys && n < kParallelMapMinRowsSmallInt) return false;
        return std::all_of(batch[0].begin(), batch[0].end(),
                           [](const KeyChunk& c) { return c.kind == ChunkKind::Fixed; });
    }
    // A single dictionary column looks each category up once (map_codes).
    if (stores_.size() == 1 &&
        std::any_of(batch[0].begin(), batch[0].end(), [](const KeyChunk& c) { return c.kind == ChunkKind::Dict; })) {
        return false;
    }
    return std::all_of(batch.begin(), batch.end(), [](const KeyColumn& c) { return RowCells::takes(c); });
}

MapResult KeyTable::map_parallel(const std::vector<KeyColumn>& batch, std::int64_t n, std::int32_t* out,
                                 const KeyThreads& threads) {
    ParallelMap walk(*this, batch, n, threads);
    std::int64_t rows = kFirstWindowRows;
    for (std::int64_t lo = 0; lo < n; lo += rows, rows = std::min(2 * rows, kWindowRows)) {
        const MapResult r = walk.window(lo, std::min(rows, n - lo), out + lo);
        if (r.status != MapStatus::Ok) return r;
    }
    return MapResult{MapStatus::Ok, 0};
}

}  // namespace merovant::keyed
