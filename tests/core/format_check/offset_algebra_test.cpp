// Direct tests of the format check's offset algebra (format_offset.hpp):
// every composed or repeated Shift must move every offset exactly as taking
// its pads and alignments one at a time does, saturation included. Prints
// each failure and exits 1 if there was any.
#include <cstddef>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/format/format_offset.hpp"

namespace {

using merovant::format::kMaxOffset;
using merovant::format::Shift;

constexpr std::size_t K = kMaxOffset;
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// One pad (align == 0) or one alignment, taken on its own.
struct Step {
    std::size_t pad;
    std::size_t align;
};

std::size_t step(std::size_t o, const Step& s) {
    if (s.align == 0) return s.pad >= K - o ? K : o + s.pad;
    const std::size_t up = (o + s.align - 1) / s.align * s.align;
    return up > K ? K : up;
}

std::size_t walk(std::size_t o, const std::vector<Step>& steps, std::size_t times = 1) {
    for (std::size_t t = 0; t < times; ++t) {
        for (const Step& s : steps) o = step(o, s);
    }
    return o;
}

Shift shift_of(const Step& s) { return s.align ? Shift::align_to(s.align) : Shift::pad(s.pad); }

const Step kSteps[] = {
    {0, 0},      {1, 0},     {2, 0}, {3, 0},     {7, 0}, {9, 0}, {15, 0}, {16, 0}, {17, 0},
    {K - 17, 0}, {K - 1, 0}, {K, 0}, {kHuge, 0}, {0, 1}, {0, 2}, {0, 4},  {0, 8},  {0, 16},
};

std::vector<std::size_t> offsets() {
    std::vector<std::size_t> out;
    for (std::size_t o = 0; o <= 40; ++o) out.push_back(o);
    for (std::size_t o = K - 40; o <= K; ++o) out.push_back(o);
    return out;
}

int failures = 0;
long checks = 0;

void report(const char* what, const std::vector<Step>& steps, std::size_t extra, std::size_t o, std::size_t got,
            std::size_t want) {
    if (++failures > 20) return;
    std::printf("%s (x%zu) at offset %zu: got %zu, want %zu; steps:", what, extra, o, got, want);
    for (const Step& s : steps) std::printf(s.align ? " align %zu" : " pad %zu", s.align ? s.align : s.pad);
    std::printf("\n");
}

// The representation every operation keeps: a power-of-two alignment up to
// 16, a lead below it, an addend within the saturation bound.
void check_form(const Shift& s, const std::vector<Step>& steps) {
    ++checks;
    const bool ok = s.align >= 1 && s.align <= 16 && (s.align & (s.align - 1)) == 0 && s.pre < s.align && s.add <= K;
    if (!ok) report("malformed shift", steps, 0, 0, s.add, 0);
}

void check_moves(const char* what, const Shift& s, const std::vector<Step>& steps, std::size_t times,
                 const std::vector<std::size_t>& at) {
    check_form(s, steps);
    for (std::size_t o : at) {
        ++checks;
        const std::size_t want = walk(o, steps, times), got = s.apply(o);
        if (got != want) report(what, steps, times, o, got, want);
    }
}

// Calls visit(steps) for every run of up to max_steps steps of kSteps.
template <typename Visit>
void each_run(std::size_t max_steps, Visit&& visit) {
    std::vector<Step> steps;
    auto rec = [&](auto&& self) -> void {
        visit(steps);
        if (steps.size() == max_steps) return;
        for (const Step& s : kSteps) {
            steps.push_back(s);
            self(self);
            steps.pop_back();
        }
    };
    rec(rec);
}

// Every run of up to four steps, composed from the left and from the right.
void compositions(const std::vector<std::size_t>& at) {
    each_run(4, [&](const std::vector<Step>& steps) {
        Shift left;
        for (const Step& s : steps) left = left.then(shift_of(s));
        Shift right;
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) right = shift_of(*it).then(right);
        check_moves("left-composed", left, steps, 1, at);
        check_moves("right-composed", right, steps, 1, at);
    });
}

// Powers of every run of up to three steps: small ones against walking the
// run that many times, large ones against splitting the exponent.
void powers(const std::vector<std::size_t>& at) {
    each_run(3, [&](const std::vector<Step>& steps) {
        Shift body;
        for (const Step& s : steps) body = body.then(shift_of(s));
        for (std::size_t n = 0; n <= 20; ++n) check_moves("power", body.power(n), steps, n, at);
        for (std::size_t n : {std::size_t{1} << 40, (std::size_t{1} << 62) + 3, K, kHuge}) {
            const Shift whole = body.power(n);
            const Shift split = body.power(n / 3).then(body.power(n - n / 3));
            check_form(whole, steps);
            for (std::size_t o : at) {
                ++checks;
                if (whole.apply(o) != split.apply(o))
                    report("split power", steps, n, o, whole.apply(o), split.apply(o));
            }
        }
    });
}

// Exact figures where the walk itself would take too long.
void known_values() {
    struct Case {
        Shift shift;
        std::size_t offset, want;
    };
    const Shift x3_align8 = Shift::pad(3).then(Shift::align_to(8));
    const Case cases[] = {
        {Shift::pad(1).power(1000), 5, 1005},
        {Shift::pad(1).power(kHuge), 0, K},
        {x3_align8.power(1000000), 0, 8000000},
        {x3_align8.power(1000000), 1, 8000000},
        {Shift::pad(9).then(Shift::align_to(16)).power(std::size_t{1} << 58), 0, std::size_t{1} << 62},
        {Shift::pad(9).then(Shift::align_to(16)).power(std::size_t{1} << 59), 0, K},
        {Shift::align_to(16).then(Shift::pad(K - 1)), 1, K},
        {Shift::align_to(16).then(Shift::pad(K - 17)), 1, K - 1},
    };
    for (const Case& c : cases) {
        ++checks;
        if (c.shift.apply(c.offset) != c.want) report("known value", {}, 0, c.offset, c.shift.apply(c.offset), c.want);
    }
}

}  // namespace

int main() {
    const std::vector<std::size_t> at = offsets();
    compositions(at);
    powers(at);
    known_values();
    std::printf("%ld checks, %d failures\n", checks, failures);
    return failures ? 1 : 0;
}
