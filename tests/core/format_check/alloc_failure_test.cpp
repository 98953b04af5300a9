// The format check under failing allocations: each allocation it makes is
// failed in turn, by std::bad_alloc and by std::length_error (what a
// container throws when it would outgrow its limit), and the check must then
// throw std::bad_alloc, nothing else, and leave nothing behind (a leak shows
// in the sanitizer build). Afterwards the same check answers as before. Prints
// each failure and exits 1 if there was any.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/format/format_check.hpp"

namespace {

enum class Inject { Nothing, BadAlloc, LengthError };

Inject g_inject = Inject::Nothing;
long g_countdown = 0;  // allocations left before the one that fails
bool g_fired = false;

void* allocate(std::size_t n) {
    if (g_inject != Inject::Nothing && g_countdown-- == 0) {
        g_fired = true;
        const Inject how = std::exchange(g_inject, Inject::Nothing);
        if (how == Inject::LengthError) throw std::length_error("injected");
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using merovant::ElemKind;

std::string repeat(const char* piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

int main() {
    // Deep enough to take the frame and context stacks into several chunks;
    // refusals whose messages are built on the heap.
    const std::string formats[] = {
        repeat("T{", 3000) + "d" + repeat("}", 3000),
        repeat("T{", 3000),
        repeat("2T{", 700) + "=x" + repeat("}", 700) + "d",
        repeat("2T{T{0h", 300) + repeat("}}", 300) + "^d",
        "f",
        "(2, 3)d",
        "dd",
        "xd",
    };
    int failures = 0;
    long points = 0;
    for (const std::string& fmt : formats) {
        for (ElemKind kind : {ElemKind::Double, ElemKind::Int64}) {
            std::string want_message;
            const bool want = merovant::check_format(fmt.data(), fmt.size(), kind, &want_message);
            for (Inject how : {Inject::BadAlloc, Inject::LengthError}) {
                for (long k = 0;; ++k) {
                    g_inject = how;
                    g_countdown = k;
                    g_fired = false;
                    const char* outcome = "an answer";
                    try {
                        std::string message;
                        merovant::check_format(fmt.data(), fmt.size(), kind, &message);
                    } catch (const std::bad_alloc&) {
                        outcome = "std::bad_alloc";
                    } catch (const std::exception&) {
                        outcome = "another exception";
                    }
                    g_inject = Inject::Nothing;
                    if (!g_fired) break;  // every allocation has been failed once
                    ++points;
                    if (std::string(outcome) != "std::bad_alloc") {
                        ++failures;
                        std::printf("allocation %ld failed (%s) in a %zu-byte format: %s escaped\n", k,
                                    how == Inject::BadAlloc ? "bad_alloc" : "length_error", fmt.size(), outcome);
                    }
                }
            }
            std::string again;
            if (merovant::check_format(fmt.data(), fmt.size(), kind, &again) != want || again != want_message) {
                ++failures;
                std::printf("a %zu-byte format answers differently after failed allocations\n", fmt.size());
            }
        }
    }
    std::printf("%ld failed allocations, %d failures\n", points, failures);
    return failures || points == 0 ? 1 : 0;
}
